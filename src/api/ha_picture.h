// Pictures fetched from Home Assistant with its own token and passed to the app as they
// arrive: the camera snapshots and streams (routes_cameras.cc) and the media players'
// artwork (routes_media.cc). The app never sees Home Assistant's address or token.
//
// passHAPicture sends one GET of Home Assistant's base address followed by the path,
// with "Authorization: Bearer" and the client's current token, on a client of its own
// that has no overall time-out (only the given limit, counted from the request's own
// context, so the upstream request also ends when the app goes). A picture answer is
// copied in pieces of at most 32 KiB, each flushed to the app at once; anything else is
// answered by the caller's refusal before a byte is sent. Once the header is out, a
// failure simply ends the reply.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/http.h"
#include "base/http_client.h"

namespace tarvel::api {

class Server;

struct PicturePass {
  std::string path;  // Home Assistant's path, already escaped
  std::chrono::milliseconds limit{0};
  std::string noToken;  // the message of 502 "backend_error" when there is no token
  // Whether Home Assistant's Content-Type is a picture this route passes on.
  std::function<bool(std::string_view contentType)> accepts;
  // Answers an upstream reply that is not 200 or not a picture (nothing sent yet).
  std::function<void(base::ResponseWriter& w, const base::HttpResponse& head)> refuse;
  // Headers of the 200 reply besides Home Assistant's Content-Type.
  std::vector<std::pair<std::string, std::string>> headers;
  std::size_t cap = 0;  // the most bytes passed on; 0 for no cap
};

void passHAPicture(Server& s, base::ResponseWriter& w, base::Request& req, const PicturePass& p);

// Home Assistant's status line of a reply: "200 OK".
std::string statusLine(const base::HttpResponse& head);

class Router;
// The camera routes (routes_cameras.cc): GET /api/v1/cameras and each camera's snapshot
// and stream, all at read level; a family member sees the pictures of the cameras it may
// view.
void routeCameras(Router& r, Server& s);

}  // namespace tarvel::api
