// net.fetch: the one way a plugin reaches the network through the hub. The hub decides
// per request whether the destination is one the plugin may reach (an Internet domain
// its manifest declares, over https, with network.outbound; or its configured
// home-network host, with network.lan), adds the owner's credentials from the plugin's
// secret file without the plugin seeing them, checks every address the connection uses
// (devapi/addr.h: resolved, judged, pinned, and checked again when dialled, on every
// redirect hop) and hands back the response as data.
//
// Every refusal before the request is sent is an operation error (opErr); everything
// after it is reported inside the result ({"ok": false, "error": ...}).
//
// Thread-safe: each fetch uses its own client and connection; the only shared state is
// the plugin's hour bucket (under the plugin host's lock) and its secret file, which is
// only read.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/http.h"
#include "base/json.h"
#include "base/result.h"
#include "plugins/manager.h"

namespace tarvel::api {

class Server;

inline constexpr int kFetchesAnHour = 3600;
inline constexpr std::size_t kFetchBodyMax = 65536;
inline constexpr std::size_t kFetchHeaderValueMax = 512;
inline constexpr std::size_t kFetchReplyMax = 1 << 20;
inline constexpr int kFetchRedirectsMax = 3;
inline constexpr std::chrono::seconds kFetchDeadline{10};
inline constexpr std::chrono::seconds kFetchConnectTimeout{5};
inline constexpr std::chrono::seconds kFetchHeadersTimeout{8};

// The plugin's home-network host: the value of its first setting of type "host" whose
// value is a non-empty text; "" when there is none.
std::string lanHost(const plugins::Session& session);

// Adds a plugin's extra request header when it may be sent: its value is a text shorter
// than kFetchHeaderValueMax bytes without CR, LF or NUL, and its name is an HTTP token
// other than Authorization, Cookie, Host, X-Forwarded-*, and the framing headers
// Content-Length, Transfer-Encoding, Connection, Upgrade, Te and Trailer. The name is
// written in its canonical form ("x-api-key" becomes "X-Api-Key"). Anything else is
// dropped without an error; the return says whether it was added.
bool addPluginHeader(base::Headers& h, std::string_view name, const base::Json& value);

// "content-type" -> "Content-Type": the first letter and every letter after a hyphen
// in capitals, the others in small letters.
std::string canonicalHeaderName(std::string_view name);

// The operation net.fetch for a plugin's session, with arguments {url, method?,
// headers?, body?, secretHeader?}.
base::Result<base::Json> pluginFetch(Server& s, const base::Context& ctx, plugins::Session& session,
                                     const base::Json& args);

}  // namespace tarvel::api
