/*
 * Streams one picture from Home Assistant to the app through a shared client. The head callback
 * decides before anything is sent whether to refuse or to start a 200 reply. The chunk callback
 * copies data in flushed pieces until an optional byte cap. The refused and started flags make
 * sure at most one answer is written.
 */
#include "api/ha_picture.h"

#include <algorithm>

#include "api/reply.h"
#include "api/server.h"
#include "ha/client.h"

namespace tarvel::api {

namespace {

constexpr std::size_t kPiece = 32 * 1024;

// The client for pictures: connections that may last an hour, so no time-out of its
// own; proxies never apply to Home Assistant on the home network.
base::HttpClient& pictureClient() {
  // The client is built once, on first use, and shared by every picture request.
  static const base::HttpClientPtr client = [] {
    base::HttpClientOptions o;
    o.env_proxy = false;
    return base::NewHttpClient(o);
  }();
  return *client;
}

}  // namespace

std::string statusLine(const base::HttpResponse& head) {
  // Home Assistant's own status text wins. Otherwise the code gets its standard reason, so 404
  // becomes "404 Not Found", and a code with no known reason gives only the number.
  if (!head.status_text.empty()) return head.status_text;
  std::string_view reason = base::StatusText(head.status);
  return std::to_string(head.status) + (reason.empty() ? "" : " " + std::string(reason));
}

void passHAPicture(Server& s, base::ResponseWriter& w, base::Request& req, const PicturePass& p) {
  // A missing client and a failed token read both end in 502 with the caller's message.
  base::Result<std::string> token = s.ha != nullptr ? s.ha->Token() : base::Result<std::string>(base::Error("no client"));
  if (!token.ok()) return writeError(w, 502, "backend_error", p.noToken);
  base::HttpRequest out;
  out.url = s.ha->BaseURL() + p.path;
  out.headers.Set("Authorization", "Bearer " + *token);
  // The limit is derived from the request's context, so it also ends when the app disconnects.
  auto [ctx, cancel] = base::Context::WithTimeout(req.ctx, p.limit);
  bool refused = false, started = false;
  std::size_t sent = 0;
  base::Status st = pictureClient().DoStream(
      ctx, out,
      [&](const base::HttpResponse& head) -> base::Status {
        const std::string type = head.headers.Get("Content-Type");
        if (head.status != 200 || !p.accepts(type)) {
          refused = true;
          p.refuse(w, head);
          // Returning an error stops the stream; refused keeps the final 502 from being written
          // over the caller's refusal.
          return base::Error::Code("refused", "not a picture");
        }
        w.header().Set("Content-Type", type);
        for (const auto& [name, value] : p.headers) w.header().Set(name, value);
        w.WriteHeader(200);
        started = true;
        return w.Flush();
      },
      [&](std::string_view chunk) -> base::Status {
        while (!chunk.empty()) {
          std::size_t n = std::min(chunk.size(), kPiece);
          // For example, with a cap of 50000 and 40000 bytes sent, a 32768-byte chunk passes 10000
          // bytes. The next turn gets n = 0 and ends the stream with "cap".
          if (p.cap != 0) n = std::min(n, p.cap - sent);
          if (n == 0) return base::Error::Code("cap", "the picture is cut at its limit");
          RETURN_IF_ERROR(w.Write(chunk.substr(0, n)));
          RETURN_IF_ERROR(w.Flush());
          sent += n;
          chunk.remove_prefix(n);
        }
        return base::Ok();
      });
  cancel();
  // After a refusal or a started reply nothing more is written; only a failure before any header
  // becomes 502 with its message.
  if (refused || started || st.ok()) return;
  writeError(w, 502, "backend_error", st.error().message());
}

}  // namespace tarvel::api
