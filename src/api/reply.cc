/*
 * Builds each JSON reply whole in memory before writing the content type, the status, the document
 * and one newline. Errors share a single object shape. Request bodies are read only after their
 * content type is checked. The caller's public base address is rebuilt from TLS, the forwarding
 * headers and Host.
 */
#include "api/reply.h"

#include "ha/client.h"


namespace tarvel::api {

using base::Error;

void writeJSONText(base::ResponseWriter& w, int status, std::string_view document) {
  w.header().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(status);
  (void)w.Write(document);
  (void)w.Write("\n");
}

void writeJSONWith(base::ResponseWriter& w, int status, const std::function<void(base::JsonWriter&)>& encode) {
  // The whole document is encoded into jw before anything is sent, so a failed Finish can still
  // answer 500 instead of a half-written 200.
  base::JsonWriter jw(base::JsonWriteOptions{0, false, false});
  encode(jw);
  auto doc = jw.Finish();
  if (!doc.ok()) {
    writeError(w, 500, "internal", "internal error");
    return;
  }
  writeJSONText(w, status, *doc);
}

void writeTrue(base::ResponseWriter& w, int status, std::string_view key) {
  writeJSONWith(w, status, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field(key, true);
    jw.EndObject();
  });
}

void writeError(base::ResponseWriter& w, int status, std::string_view code, std::string_view message) {
  std::string doc = "{\"error\":{\"code\":";
  base::AppendJsonString(doc, code, false);
  doc += ",\"message\":";
  base::AppendJsonString(doc, message, false);
  doc += "}}";
  writeJSONText(w, status, doc);
}

base::Status checkJSONContentType(const base::Request& req) {
  std::string ct = req.headers.Get("Content-Type");
  // This is a byte-exact, case-sensitive prefix test: "application/json; charset=utf-8" passes,
  // while "Application/JSON" and the 15-byte "application/jso" fail.
  if (ct.size() < 16 || ct.compare(0, 16, "application/json") != 0)
    return Error::Code("bad_request", "Content-Type must be application/json");
  return base::Ok();
}

base::Result<std::string> readJSONBytes(base::Request& req, std::size_t limit) {
  RETURN_IF_ERROR(checkJSONContentType(req));
  return req.ReadBody(limit);
}

bool notReady(base::ResponseWriter& w, const base::Status& st) {
  if (st.ok()) return false;
  writeError(w, 503, "backend_unavailable", "Home Assistant data is not available yet: " + st.error().message());
  return true;
}

void backendErr(base::ResponseWriter& w, const base::Error& err) {
  // The cause chain is walked from the outermost error. A REST error whose cause is also a REST
  // error is skipped, so the one used is the first REST error with no REST error beneath it.
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->code() != kRESTErrorCode || (e->cause() && e->cause()->code() == kRESTErrorCode)) continue;
    // The client's own REST errors read "home assistant answered N: BODY".
    const std::optional<ha::RESTError> rest = ha::RESTErrorOf(*e);
    const std::string body = rest ? rest->Body : e->message();
    std::string message = body;
    // A JSON object body with a non-empty string "message" supplies the text, e.g.
    // {"message":"Entity not found."} gives "Entity not found."; any other body is sent whole.
    auto v = base::ParseJson(body);
    if (v.ok() && v->is_object()) {
      const base::Json* m = v->Find("message");
      if (m && m->is_string() && !m->string_value().empty()) message = m->string_value();
    }
    // Only 404 and 400 pass through; any other status, such as 500 or 503, becomes 502.
    int status = e->status() == 404 ? 404 : e->status() == 400 ? 400 : 502;
    writeError(w, status, "home_assistant", message);
    return;
  }
  writeError(w, 502, "backend_error", err.message());
}

std::string forwardedPrefix(const base::Request& req) {
  std::string p = req.headers.Get("X-Forwarded-Prefix");
  while (!p.empty() && p.back() == '/') p.pop_back();
  // Trailing slashes are trimmed first, so "/hub//" becomes "/hub" and "/" becomes empty. An empty
  // value is rejected here, as is anything not starting with "/".
  if (p.empty() || p.front() != '/') return "";
  std::string_view rest(p);
  rest.remove_prefix(1);
  for (;;) {
    std::size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    // An empty segment, as in "/a//b", rejects the whole header.
    if (seg.empty()) return "";
    for (char c : seg) {
      bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                c == '_' || c == '~' || c == '-';
      if (!ok) return "";
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return p;
}

std::string publicURL(const base::Request& req) {
  bool https = req.tls || req.headers.Get("X-Forwarded-Proto") == "https";
  return std::string(https ? "https" : "http") + "://" + req.host + forwardedPrefix(req);
}

}  // namespace tarvel::api
