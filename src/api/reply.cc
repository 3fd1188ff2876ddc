#include "api/reply.h"

#include <boost/json/parse.hpp>
#include <boost/json/stream_parser.hpp>

namespace tarvel::api {

using base::Error;

std::string jsonQuote(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    if (c < 0x20) {
      out += "\\u00";
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
      continue;
    }
    // U+2028 and U+2029 are escaped so the text is also safe inside a script.
    if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
      continue;
    }
    out.push_back(static_cast<char>(c));
  }
  out.push_back('"');
  return out;
}

void writeJSONText(base::ResponseWriter& w, int status, std::string_view document) {
  w.header().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(status);
  std::string body(document);
  body.push_back('\n');
  (void)w.Write(body);
}

void writeJSON(base::ResponseWriter& w, int status, const std::function<base::Status(std::string&)>& encode) {
  std::string doc;
  base::Status st = encode(doc);
  if (!st.ok()) {
    writeError(w, 500, "internal", "internal error");
    return;
  }
  writeJSONText(w, status, doc);
}

void writeError(base::ResponseWriter& w, int status, std::string_view code, std::string_view message) {
  writeJSONText(w, status,
                "{\"error\":{\"code\":" + jsonQuote(code) + ",\"message\":" + jsonQuote(message) + "}}");
}

base::Status checkJSONContentType(const base::Request& req) {
  std::string ct = req.headers.Get("Content-Type");
  if (ct.size() < 16 || ct.compare(0, 16, "application/json") != 0)
    return Error::Code("bad_request", "Content-Type must be application/json");
  return base::Ok();
}

base::Result<boost::json::value> readBodyN(base::Request& req, std::size_t limit) {
  RETURN_IF_ERROR(checkJSONContentType(req));
  TRY(std::string body, req.ReadBody(limit));
  boost::json::parse_options opt;
  opt.allow_invalid_utf8 = true;
  boost::json::stream_parser p({}, opt);
  boost::system::error_code ec;
  p.write_some(body.data(), body.size(), ec);
  if (!ec && !p.done()) p.finish(ec);
  if (ec) {
    std::string what = ec.message();
    if (ec == boost::json::error::incomplete || body.empty())
      what = body.empty() ? "EOF" : "unexpected EOF";
    return Error::Code("bad_request", what);
  }
  return p.release();
}

bool decode(base::ResponseWriter& w, base::Request& req, boost::json::value& out) {
  auto v = readBodyN(req, kDecodeLimit);
  if (!v.ok()) {
    writeError(w, 400, "bad_request", v.error().message());
    return false;
  }
  out = std::move(v).value();
  return true;
}

bool notReady(base::ResponseWriter& w, const base::Status& st) {
  if (st.ok()) return false;
  writeError(w, 503, "backend_unavailable", "Home Assistant data is not available yet: " + st.error().message());
  return true;
}

void backendErr(base::ResponseWriter& w, const base::Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->code() != kRESTErrorCode || (e->cause() && e->cause()->code() == kRESTErrorCode)) continue;
    const std::string& body = e->message();
    std::string message = body;
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(body, ec);
    if (!ec && v.is_object()) {
      const auto* m = v.as_object().if_contains("message");
      if (m && m->is_string() && !m->as_string().empty()) message = std::string(m->as_string());
    }
    int status = e->status() == 404 ? 404 : e->status() == 400 ? 400 : 502;
    writeError(w, status, "home_assistant", message);
    return;
  }
  writeError(w, 502, "backend_error", err.message());
}

std::string forwardedPrefix(const base::Request& req) {
  std::string p = req.headers.Get("X-Forwarded-Prefix");
  while (!p.empty() && p.back() == '/') p.pop_back();
  if (p.empty() || p.front() != '/') return "";
  std::string_view rest(p);
  rest.remove_prefix(1);
  for (;;) {
    std::size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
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
