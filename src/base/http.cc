#include "base/http.h"

#include <algorithm>
#include <cstring>

#include "base/websocket.h"

namespace tarvel::base {

namespace {

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; plus_is_space for query components.
std::string Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%' && i + 2 < s.size()) {
      int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_is_space && c == '+' ? ' ' : c);
  }
  return out;
}

// Calls fn(key, value) for each "k=v" pair of a query, decoded.
template <typename Fn>
bool ForEachQuery(std::string_view q, Fn fn) {
  while (!q.empty()) {
    std::size_t amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (part.empty()) continue;
    std::size_t eq = part.find('=');
    std::string key = Unescape(part.substr(0, eq), true);
    std::string value = eq == std::string_view::npos ? "" : Unescape(part.substr(eq + 1), true);
    if (fn(key, value)) return true;
  }
  return false;
}

}  // namespace

bool AsciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

std::string Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_)
    if (AsciiEqualFold(k, name)) return v;
  return "";
}

bool Headers::Has(std::string_view name) const {
  for (const auto& f : fields_)
    if (AsciiEqualFold(f.first, name)) return true;
  return false;
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_)
    if (AsciiEqualFold(k, name)) out.push_back(v);
  return out;
}

void Headers::Set(std::string_view name, std::string_view value) {
  Del(name);
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::Del(std::string_view name) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(),
                               [&](const auto& f) { return AsciiEqualFold(f.first, name); }),
                fields_.end());
}

std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 426: return "Upgrade Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 507: return "Insufficient Storage";
    default: return "";
  }
}

Result<std::size_t> StringBody::Read(char* buf, std::size_t n) {
  std::size_t k = std::min(n, data_.size() - pos_);
  std::memcpy(buf, data_.data() + pos_, k);
  pos_ += k;
  return k;
}

std::string Request::PathValue(std::string_view name) const {
  auto it = path_values.find(name);
  return it == path_values.end() ? "" : it->second;
}

std::string Request::Query(std::string_view name) const {
  std::string found;
  ForEachQuery(raw_query, [&](const std::string& k, const std::string& v) {
    if (k != name) return false;
    found = v;
    return true;
  });
  return found;
}

bool Request::HasQuery(std::string_view name) const {
  return ForEachQuery(raw_query, [&](const std::string& k, const std::string&) { return k == name; });
}

Result<std::string> Request::ReadBody(std::size_t limit) {
  std::string out;
  if (!body) return out;
  char buf[16384];
  while (out.size() < limit) {
    std::size_t want = std::min(sizeof buf, limit - out.size());
    TRY(std::size_t n, body->Read(buf, want));
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

Request NewRequest(std::string_view method, std::string_view target, std::string body) {
  Request r;
  r.method = std::string(method);
  r.target = std::string(target);
  std::size_t q = target.find('?');
  r.raw_path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) r.raw_query = std::string(target.substr(q + 1));
  r.path = Unescape(r.raw_path, false);
  r.content_length = static_cast<std::int64_t>(body.size());
  if (!body.empty()) r.body = std::make_shared<StringBody>(std::move(body));
  return r;
}

Result<std::unique_ptr<WebSocket>> ResponseWriter::Upgrade(const Request&, const WebSocketOptions&) {
  header().Set("Content-Type", "text/plain; charset=utf-8");
  WriteHeader(501);
  (void)Write("websocket: this connection cannot be upgraded\n");
  return Error::Code("not_upgradable", "websocket: this connection cannot be upgraded");
}

void ResponseRecorder::WriteHeader(int status) {
  if (sent_) return;
  sent_ = true;
  code_ = status;
  snapshot_ = header_;
}

Status ResponseRecorder::Write(std::string_view data) {
  if (!sent_) WriteHeader(200);
  body_.append(data);
  return Ok();
}

}  // namespace tarvel::base
