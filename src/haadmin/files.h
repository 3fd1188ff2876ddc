// Configuration files through the configuration-file service: a separate component on
// the home computer that reads and writes Home Assistant's configuration folder. The hub
// never touches that folder; it sends the service each operation over plain HTTP with
// the file-service key in "X-Tarvel-Files", checks YAML and JSON texts before a write,
// and passes the service's JSON answers on unchanged.
//
// The key lives in "files/key" under the setup directory: 64 lower-case hex characters
// and a newline, mode 0600, in a folder of mode 0750, made the first time it is needed.
// A file holding at least 32 bytes once white space is trimmed is taken as it is; a
// shorter or unreadable one is replaced. It is read anew for every call, so a key that
// the owner replaces takes effect at once.
//
// Thread-safe: FileService may serve any number of requests at once; only the making
// of a key is serialised, so requests that find no key at the same moment share one.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/encoding.h"
#include "base/http_client.h"
#include "base/json.h"
#include "base/json_record.h"
#include "base/result.h"

namespace tarvel::haadmin {

// One problem found in a file's text.
struct yamlProblem {
  int Line = 0;  // 1-based; 0 when the problem has no line
  std::string Message;
};
void jsonFields(base::JsonRecord& r, yamlProblem& p);

// A YAML path: the part after the last "." (with no "/" after it), lower-cased, is
// "yaml" or "yml".
bool isYAML(std::string_view path);
// A JSON path: longer than four characters and ending ".json" in any case.
bool isJSON(std::string_view path);

// The problems of a YAML text: the first parse error of its documents (with its line),
// then the first line whose first byte after leading blanks is a tab. An empty text has
// none.
std::vector<yamlProblem> checkYAML(std::string_view text);

// The problems of a file's new text by its path: the YAML check, "not valid JSON" for a
// JSON path whose text is not one JSON value, none for any other path.
std::vector<yamlProblem> Problems(std::string_view path, std::string_view text);

// The service's name as the owner's pages name it, and its address when
// TARVEL_FILES_URL is not set.
inline constexpr std::string_view kFilesServiceName = "tarvel-files";
inline constexpr std::string_view kDefaultFilesURL = "http://tarvel-files:8097";
// The text of every "files_unavailable" answer.
std::string filesUnavailableText();

// The key of the file service in setupDir, made when missing or too short. Failures to
// write it are not reported: the new key serves this call all the same.
std::string FilesKey(const std::string& setupDir);

// The service's answer: its status and at most 4 MiB of its body.
struct FileReply {
  int status = 0;
  std::string body;
};

class FileService {
 public:
  // client: the transport (20-second time-out, no proxy); null builds the real one.
  explicit FileService(base::HttpClientPtr client = nullptr);

  // The service's address: TARVEL_FILES_URL when set and not empty, else the default.
  static std::string Address();

  // One operation: method, the operation's path ("/list"), its query (encoded with keys
  // in ascending order) and, for the write, the body. Fails with code
  // "files_unavailable" when setupDir is empty (no key can be kept) or the service cannot
  // be reached; any answer of the service is a FileReply.
  base::Result<FileReply> Do(const base::Context& ctx, const std::string& setupDir, std::string_view method,
                             std::string_view op, const base::UrlValues& query, std::string body = "");

 private:
  base::HttpClientPtr client_;
  std::mutex keyMu_;  // held while the key is read or made
};

}  // namespace tarvel::haadmin
