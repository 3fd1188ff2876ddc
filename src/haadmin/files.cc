/*
 * Classifies paths, runs the text checks made before a write and keeps the key file under the
 * setup directory. FileService::Do reads the key under a lock, sends one HTTP request carrying it
 * and keeps at most 4 MiB of the answer. Do calls FilesKey on every request, so the key sent is
 * the one on disk at that moment.
 */
#include "haadmin/files.h"

#include <yaml-cpp/yaml.h>

#include <cstdlib>

#include "base/crypto.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"

namespace tarvel::haadmin {

namespace {

// 4 << 20 is 4,194,304 bytes, the 4 MiB a FileReply holds.
constexpr std::size_t kReplyLimit = 4 << 20;
constexpr auto kServiceTimeout = std::chrono::seconds(20);
constexpr std::size_t kMinKey = 32;
constexpr const char* kTabProblem = "a tab in the indentation (YAML wants spaces)";

std::string lower(std::string_view s) { return base::ToLower(s); }

// The first line whose first byte after leading blanks is a tab; 0 for none.
int firstTabIndentedLine(std::string_view text) {
  int line = 1;
  // start may equal size, so the text after a final newline is looked at too; it is empty and
  // never matches. Only spaces are skipped, so "   \t- 1" finds its tab. The tab inside "a:
  // \"x\ty\"" comes after 'a' and does not count.
  for (std::size_t start = 0; start <= text.size(); ++line) {
    std::size_t end = text.find('\n', start);
    std::string_view l = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    std::size_t first = l.find_first_not_of(' ');
    if (first != std::string_view::npos && l[first] == '\t') return line;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return 0;
}

}  // namespace

void jsonFields(base::JsonRecord& r, yamlProblem& p) {
  r.Name("haadmin.yamlProblem").Field("line", p.Line, base::kJsonOmitEmpty).Field("message", p.Message);
}

bool isYAML(std::string_view path) {
  std::size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string_view ext = path.substr(dot + 1);
  // A dot followed by a slash lies in a directory name, so "dir.yaml/file" has no extension, while
  // ".yaml" alone counts.
  if (ext.find('/') != std::string_view::npos) return false;
  std::string e = lower(ext);
  return e == "yaml" || e == "yml";
}

bool isJSON(std::string_view path) { return path.size() > 4 && lower(path).ends_with(".json"); }

std::vector<yamlProblem> checkYAML(std::string_view text) {
  std::vector<yamlProblem> problems;
  // LoadAll reads every "---" document, and parsing stops at the first error, so at most one parse
  // problem is reported.
  try {
    (void)YAML::LoadAll(std::string(text));
  } catch (const YAML::Exception& e) {
    // The parser's mark counts lines from 0; a mark of -1 has no position.
    problems.push_back({e.mark.line >= 0 && e.mark.pos >= 0 ? e.mark.line + 1 : 0, e.msg});
  }
  // The tab scan runs whether or not parsing failed, so one line can be reported twice: once by
  // the parser and once with kTabProblem.
  if (text.find('\t') != std::string_view::npos)
    if (int line = firstTabIndentedLine(text); line > 0) problems.push_back({line, kTabProblem});
  return problems;
}

std::vector<yamlProblem> Problems(std::string_view path, std::string_view text) {
  if (isYAML(path)) return checkYAML(text);
  if (isJSON(path) && !base::ParseJson(text).ok()) return {{0, "not valid JSON"}};
  return {};
}

std::string filesUnavailableText() {
  return "Home Assistant's configuration folder is not on this computer (or " + std::string(kFilesServiceName) +
         " is not running)";
}

std::string FilesKey(const std::string& setupDir) {
  const std::string dir = base::JoinPath(setupDir, "files");
  const std::string path = base::JoinPath(dir, "key");
  if (base::Result<std::string> got = base::ReadFileLimited(path, 64 << 10); got.ok()) {
    std::string_view key = base::TrimSpace(*got);
    if (key.size() >= kMinKey) return std::string(key);
  }
  // 32 random bytes hex-encode to the 64 characters of a fresh key. The write's result is dropped,
  // so a key that cannot be stored is still returned and made again on the next call.
  base::Result<std::string> raw = base::RandomBytes(32);
  std::string key = base::HexEncode(raw.ok() ? *raw : std::string());
  base::DurableWriteOptions o;
  o.mode = 0600;
  o.dir_mode = 0750;
  (void)base::WriteFileDurable(path, key + "\n", o);
  return key;
}

FileService::FileService(base::HttpClientPtr client) : client_(std::move(client)) {
  if (!client_) {
    base::HttpClientOptions o;
    o.timeout = kServiceTimeout;
    // The default transport ignores proxy settings from the environment.
    o.env_proxy = false;
    client_ = base::NewHttpClient(o);
  }
}

std::string FileService::Address() {
  const char* env = std::getenv("TARVEL_FILES_URL");
  return env != nullptr && *env != '\0' ? std::string(env) : std::string(kDefaultFilesURL);
}

base::Result<FileReply> FileService::Do(const base::Context& ctx, const std::string& setupDir,
                                        std::string_view method, std::string_view op, const base::UrlValues& query,
                                        std::string body) {
  if (setupDir.empty()) return base::Error::Code("files_unavailable", "no setup directory holds the file-service key");
  std::string key;
  {
    std::lock_guard<std::mutex> lock(keyMu_);
    key = FilesKey(setupDir);
  }
  base::HttpRequest req;
  req.method = std::string(method);
  req.url = Address() + std::string(op) + "?" + base::EncodeQuery(query);
  req.headers.Set("X-Tarvel-Files", key);
  req.body = std::move(body);

  FileReply reply;
  base::Status st = client_->DoStream(
      ctx, req,
      [&](const base::HttpResponse& head) {
        reply.status = head.status;
        return base::Ok();
      },
      [&](std::string_view chunk) -> base::Status {
        // substr caps each chunk at the room left, so body never grows past kReplyLimit. Filling
        // it exactly ends the stream with reply_cut, which is told apart from real failures below
        // and yields a reply holding the first 4 MiB.
        reply.body.append(chunk.substr(0, kReplyLimit - reply.body.size()));
        if (reply.body.size() >= kReplyLimit) return base::Error::Code("reply_cut", "the answer's first 4 MiB are read");
        return base::Ok();
      });
  // Any status the service sends, error statuses included, comes back as a FileReply; only
  // failures of the transport become files_unavailable.
  if (!st.ok() && st.error().code() != "reply_cut")
    return base::Error::Code("files_unavailable", st.error().message());
  return reply;
}

}  // namespace tarvel::haadmin
