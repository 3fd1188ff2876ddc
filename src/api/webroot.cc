// The web application handler and the small static file server under it.
#include <sys/stat.h>

#include <ctime>
#include <fstream>
#include <sstream>

#include "api/ranged.h"
#include "api/server.h"

namespace tarvel::api {

namespace {

// The extension is the text from the last '.', only when that dot comes after the last '/', with
// ASCII letters lowercased. For example, "/a/app.JS" becomes ".js" and text/javascript, while
// "/v1.2/readme" falls back to application/octet-stream, as any unlisted extension does.
std::string ContentTypeOf(const std::string& path) {
  static const std::pair<const char*, const char*> kTypes[] = {
      {".html", "text/html; charset=utf-8"},  {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},    {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".json", "application/json"},
      {".map", "application/json"},            {".webmanifest", "application/manifest+json"},
      {".svg", "image/svg+xml"},               {".png", "image/png"},
      {".jpg", "image/jpeg"},                  {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},                   {".webp", "image/webp"},
      {".ico", "image/vnd.microsoft.icon"},    {".woff", "font/woff"},
      {".woff2", "font/woff2"},                {".ttf", "font/ttf"},
      {".wasm", "application/wasm"},           {".txt", "text/plain; charset=utf-8"},
      {".xml", "text/xml; charset=utf-8"},     {".pdf", "application/pdf"},
  };
  std::size_t dot = path.rfind('.');
  std::size_t slash = path.rfind('/');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "application/octet-stream";
  std::string ext = path.substr(dot);
  for (auto& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const auto& [e, t] : kTypes)
    if (ext == e) return t;
  return "application/octet-stream";
}

std::string HttpTime(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// The whole string must match the format; trailing text or a parse failure gives -1.
std::time_t ParseHttpTime(const std::string& s) {
  std::tm tm{};
  const char* end = strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (end == nullptr || *end != '\0') return -1;
  return timegm(&tm);
}

void PlainError(base::ResponseWriter& w, int status, std::string_view text) {
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(status);
  (void)w.Write(std::string(text) + "\n");
}

// Serves one regular file with conditional and single-range requests. Several ranges
// are answered with the whole file, which the protocol allows.
void ServeFile(base::ResponseWriter& w, base::Request& req, const std::string& file, const struct stat& st) {
  // The whole file is read into memory on every request; if it can't be opened, the answer is 403.
  std::ifstream in(file, std::ios::binary);
  if (!in) return PlainError(w, 403, "403 Forbidden");
  std::ostringstream ss;
  ss << in.rdbuf();
  std::string data = ss.str();
  std::int64_t size = static_cast<std::int64_t>(data.size());
  std::time_t mtime = st.st_mtime;

  w.header().Set("Last-Modified", HttpTime(mtime));
  // A Content-Type the caller already set is kept.
  if (!w.header().Has("Content-Type")) w.header().Set("Content-Type", ContentTypeOf(file));

  std::string ims = req.headers.Get("If-Modified-Since");
  // Only GET and HEAD can get a 304, and only when the file is no newer than the sent time, at
  // one-second resolution. The 304 drops the content headers set before.
  if (!ims.empty() && (req.method == "GET" || req.method == "HEAD")) {
    std::time_t t = ParseHttpTime(ims);
    if (t >= 0 && mtime <= t) {
      w.header().Del("Content-Type");
      w.header().Del("Content-Length");
      w.WriteHeader(304);
      return;
    }
  }

  // A range is served only while If-Range, when sent, names the file's time.
  std::string ifr = req.headers.Get("If-Range");
  // If-Range must be a date equal to the file's time; anything else, such as an entity tag, parses
  // to -1 and turns ranges off, so the whole file is sent.
  bool ranges = ifr.empty() || ParseHttpTime(ifr) == mtime;
  // Ranges are sliced from the in-memory copy; writeRanged chooses the status and the body.
  writeRanged(w, req, size, ranges, [&data](std::int64_t offset, std::int64_t length) -> base::Result<std::string> {
    return data.substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(length));
  });
}

}  // namespace

void serveStaticFile(base::ResponseWriter& w, base::Request& req, const std::string& file) {
  struct stat st {};
  // A missing path or one that is not a regular file gets 404.
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return PlainError(w, 404, "404 page not found");
  ServeFile(w, req, file, st);
}

base::Handler webRootHandler(std::string root) {
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return [root](base::ResponseWriter& w, base::Request& req) {
    // These headers are set on every answer, 404s included.
    w.header().Set("X-Content-Type-Options", "nosniff");
    w.header().Set("X-Frame-Options", "DENY");
    w.header().Set("Referrer-Policy", "same-origin");
    w.header().Set("Content-Security-Policy",
                   "default-src 'self'; img-src 'self' data:; style-src 'self'; script-src 'self'; "
                   "connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'self'");
    std::string clean = CleanPath("/" + req.path);
    struct stat st {};
    std::string file = root + clean;
    bool exists = ::stat(file.c_str(), &st) == 0;
    // A path that does not exist, or a directory other than "/", falls back to the root. For
    // example, "/devices/5" with no such file is answered with root/index.html.
    if (!exists || (S_ISDIR(st.st_mode) && req.path != "/")) clean = "/";
    w.header().Set("Cache-Control", "no-cache");
    file = root + clean;
    // Only a missing root gets here.
    if (::stat(file.c_str(), &st) != 0) return PlainError(w, 404, "404 page not found");
    if (S_ISDIR(st.st_mode)) {
      // The start page of a directory.
      if (!file.empty() && file.back() != '/') file += '/';
      file += "index.html";
      if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return PlainError(w, 404, "404 page not found");
    }
    // Anything not a regular file, such as a device node, gets 404.
    if (!S_ISREG(st.st_mode)) return PlainError(w, 404, "404 page not found");
    ServeFile(w, req, file, st);
  };
}

}  // namespace tarvel::api
