// Home Assistant's own REST and WebSocket APIs for paired companion apps with the
// administrator scope, under /api/v1/ha/api/. The hub signs what it forwards with its own
// Home Assistant token, so the app never sees that token and needs no Home Assistant
// account.
//
// REST (haREST): only the methods and paths of haPathAllowed pass, with three request
// headers each way; the reply is streamed back as it arrives, the whole exchange cut
// off after HAProxyTimings::exchange. WebSocket (haWebSocket): the hub plays Home
// Assistant's sign-in towards the app and checks the app's hub token; it then opens a
// signed-in connection of its own to Home Assistant and relays every message both ways
// as it is, except the app's commands that haCommandRefused names, which are answered
// with Home Assistant's own error reply and never forwarded. The app's token is checked
// again every Server::sessionWatch.
//
// Both routes check their callers themselves (outside Server::need): a caller that is no
// paired administrator app gets Home Assistant's own 401 (haUnauthorized), every other
// refusal is a hub error object. At most 64 WebSocket sessions wait for their app's
// sign-in at once, over the whole process.
#pragma once

#include <string>
#include <string_view>

#include "base/http.h"
#include "base/websocket.h"

namespace tarvel::api {

class Router;
class Server;

// True when the request's Authorization is "Bearer " (exactly so) and a token that
// pairedApp accepts, or when another node of the home forwarded it and vouched for a
// paired client with the administrator scope.
bool haAppAllowed(Server& s, const base::Request& req);

// The REST allow-list over Home Assistant's path (beginning "/api/") as sent, still
// escaped: a path holding "..", "//", "%2e" or "%2f" (any case) is refused; then GET of
// "/api/", "/api/config" and "/api/states", GET or POST under "/api/states/", POST under
// "/api/services/", GET under "/api/history/period" and "/api/camera_proxy/", and POST
// of exactly "/api/conversation/process". Methods compare exactly.
bool haPathAllowed(std::string_view method, std::string_view path);

// Whether a command type never reaches Home Assistant from an app: those beginning with
// "auth" (among them the one that mints long-lived tokens) or "config/auth", letter case
// ignored.
bool haCommandRefused(std::string_view type);

// What the WebSocket relay does with one message of a signed-in app.
struct AppMessageVerdict {
  enum Kind {
    kPass,    // forwarded as it is (binary messages always)
    kRefuse,  // answered with `reply`, nothing forwarded
    kEnd,     // text that is no JSON: the session ends, as Home Assistant ends it
  } kind = kPass;
  std::string reply;
};
// A command (an object, or each object of a list) whose type haCommandRefused names is
// refused: the reply is Home Assistant's error result {"id","type":"result","success":
// false,"error":{"code":"unauthorized","message":"not available through Tarvel"}} for
// an object, and a list of those, one per member, for a list that holds one.
AppMessageVerdict screenAppMessage(const base::WsMessage& m);

// The two handlers and their registration, the WebSocket pattern first.
void haREST(Server& s, base::ResponseWriter& w, base::Request& req);
void haWebSocket(Server& s, base::ResponseWriter& w, base::Request& req);
void routeHAProxy(Router& r, Server& s);

}  // namespace tarvel::api
