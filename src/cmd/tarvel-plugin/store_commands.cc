// The community store commands: login, publish and submissions. Their flags are parsed
// once, from the front: words after the first positional are all positionals.
//
// login runs the store's device-code sign-in and keeps the store's token in
// ~/.tarvel/store-login.json (mode 0600); publish and submissions send it back to the
// store the sign-in was made with, and only there.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <thread>

#include "base/archive.h"
#include "base/context.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/gofmt.h"
#include "base/http_client.h"
#include "base/json.h"
#include "base/platform.h"
#include "base/text.h"
#include "cmd/tarvel-plugin/commands.h"
#include "cmd/tarvel-plugin/flags.h"
#include "cmd/tarvel-plugin/store_login.h"

namespace tarvel::cmd {
namespace {

using base::Json;
using base::JsonDecoder;

// The public community store service.
constexpr std::string_view kDefaultStoreURL = "https://store.tarvel.dev/tarvel/store";

constexpr std::string_view kStoreHelp = "the community store (default: the one you signed in to)";
constexpr std::string_view kNotSignedIn = "not signed in to the community store: run `tarvel-plugin login`";

constexpr auto kStoreTimeout = std::chrono::seconds(120);
constexpr std::size_t kMaxStoreReply = 4 << 20;
constexpr auto kReviewPoll = std::chrono::seconds(3);

struct StoreLogin {
  std::string store;
  std::string token;
  std::string login;
  std::string publisher;
};

void jsonFields(base::JsonRecord& r, StoreLogin& l) {
  r.Name("main.storeLogin")
      .Field("store", l.store)
      .Field("token", l.token)
      .Field("login", l.login)
      .Field("publisher", l.publisher);
}

struct StoreCheck {
  std::string name;
  bool ok = false;
  std::string detail;
};

void jsonFields(base::JsonRecord& r, StoreCheck& c) {
  r.Name("main.storeCheck").Field("Name", c.name).Field("OK", c.ok).Field("Detail", c.detail);
}

struct StoreSubmission {
  std::string id;
  std::string status;
  std::string plugin_id;
  std::string version;
  std::vector<StoreCheck> checks;
};

void jsonFields(base::JsonRecord& r, StoreSubmission& s) {
  r.Name("main.storeSubmission")
      .Field("ID", s.id)
      .Field("Status", s.status)
      .Field("PluginID", s.plugin_id)
      .Field("Version", s.version)
      .Field("Checks", s.checks);
}

struct SubmissionList {
  std::vector<StoreSubmission> submissions;
};

void jsonFields(base::JsonRecord& r, SubmissionList& l) {
  r.Name("main.submissionList").Field("Submissions", l.submissions);
}

struct LoginStart {
  std::string device_code;
  std::string user_code;
  std::string verification_uri;
  std::int64_t interval = 0;
  std::int64_t expires_in = 0;
};

void jsonFields(base::JsonRecord& r, LoginStart& s) {
  r.Name("main.loginStart")
      .Field("DeviceCode", s.device_code)
      .Field("UserCode", s.user_code)
      .Field("VerificationURI", s.verification_uri)
      .Field("Interval", s.interval)
      .Field("ExpiresIn", s.expires_in);
}

struct LoginPoll {
  std::string token;
  std::string login;
  std::string publisher;
  bool slow_down = false;
};

void jsonFields(base::JsonRecord& r, LoginPoll& p) {
  r.Name("main.loginPoll")
      .Field("Token", p.token)
      .Field("Login", p.login)
      .Field("Publisher", p.publisher)
      .Field("SlowDown", p.slow_down);
}

// Decodes a reply into out; a reply that does not decode leaves out as it was.
template <typename T>
void decodeInto(std::string_view body, T& out) {
  T copy = out;
  JsonDecoder d;
  if (d.Decode(body, copy).ok()) out = std::move(copy);
}

struct StoreReply {
  int status = 0;
  std::string body;
};

// One request to the store. A status of 400 or more is an error whose text is the
// store's own message, or the status line when it gave none.
Result<StoreReply> storeCall(std::string_view method, const std::string& url, std::string_view token,
                             std::string_view content_type, std::string body) {
  base::HttpClientOptions options;
  options.timeout = kStoreTimeout;
  options.max_body = kMaxStoreReply;
  base::HttpRequest req;
  req.method = std::string(method);
  req.url = url;
  req.body = std::move(body);
  if (!token.empty()) req.headers.Set("Authorization", "Bearer " + std::string(token));
  if (!content_type.empty()) req.headers.Set("Content-Type", content_type);
  TRY(auto resp, base::NewHttpClient(options)->Do(base::Context::Background(), req));
  if (resp.status < 400) return StoreReply{resp.status, std::move(resp.body)};
  auto parsed = base::ParseJson(resp.body);
  std::string code, message;
  if (parsed.ok()) {
    code = (*parsed)["error"]["code"].string_value();
    message = (*parsed)["error"]["message"].string_value();
  }
  return base::Error::Http(resp.status, code, message.empty() ? resp.status_text : message);
}

std::string trimSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

Result<std::string> loginPath() {
  TRY(auto home, base::HomeDir());
  return base::JoinPath(base::JoinPath(home, ".tarvel"), "store-login.json");
}

Status saveStoreLogin(const StoreLogin& login) {
  TRY(auto path, loginPath());
  TRY(auto text, base::ToJson(login, base::JsonWriteOptions{2, true, false}));
  // Durable (0600 in a 0700 directory): a crash leaves the old sign-in or the new one.
  return base::WriteFileDurable(path, text);
}

// The saved sign-in; with a store address, it must be the one the sign-in was made with.
Result<StoreLogin> loadStoreLogin(std::string_view store) {
  auto path = loginPath();
  if (!path.ok()) return Error(std::string(kNotSignedIn));
  auto text = base::ReadFile(*path);
  if (!text.ok()) return Error(std::string(kNotSignedIn));
  StoreLogin login;
  JsonDecoder d;
  if (!d.Decode(*text, login).ok() || login.token.empty()) return Error(std::string(kNotSignedIn));
  if (!store.empty() && trimSlashes(store) != login.store) return Error(std::string(kNotSignedIn));
  return login;
}

// Build output and tool directories, left out without a word.
bool skipDir(const base::WalkEntry& e) {
  std::string name = base::BaseName(e.path);
  return name == ".git" || name == "node_modules" || name == "dist" || e.path == "runtime";
}

// Packages, modules, keys, certificates and desktop litter, left out without a word.
bool skipFile(const base::WalkEntry& e) {
  std::string name = base::BaseName(e.path);
  if (name == ".DS_Store" || name.starts_with("._")) return true;
  auto dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  std::string ext = base::ToLower(name.substr(dot));
  return ext == ".tvx" || ext == ".wasm" || ext == ".key" || ext == ".pem";
}

// Why a file or directory that may hold a secret stays home, or empty when it goes: any
// hidden name (.env, .npmrc, .netrc, .aws/) and SSH key files (id_rsa, id_ed25519.pub).
std::string_view privateReason(const base::WalkEntry& e) {
  std::string name = base::BaseName(e.path);
  if (name.starts_with(".")) return e.info.kind == base::FileKind::kDir ? "a hidden directory" : "a hidden file";
  if (e.info.kind != base::FileKind::kDir && name.starts_with("id_") &&
      (name.find('.') == std::string::npos || base::ToLower(name).ends_with(".pub")))
    return "an SSH key";
  return {};
}

// The plugin's sources as a gzip-compressed tar: every regular file that is not build
// output, a package, a key, a certificate or a hidden file, each with mode 0644. Each
// hidden file or directory and SSH key left out gets a line on standard error.
Result<std::string> bundleDir(const std::string& dir) {
  base::TarGzWriter tar;
  RETURN_IF_ERROR(base::Walk(dir, [&](const base::WalkEntry& e) -> Result<base::WalkAction> {
    if (e.path.empty()) return base::WalkAction::kContinue;
    const bool isDir = e.info.kind == base::FileKind::kDir;
    if (isDir && skipDir(e)) return base::WalkAction::kSkipDir;
    if (e.info.kind == base::FileKind::kFile && skipFile(e)) return base::WalkAction::kContinue;
    if (isDir || e.info.kind == base::FileKind::kFile) {
      if (std::string_view why = privateReason(e); !why.empty()) {
        std::cerr << "not sent: " << e.path << (isDir ? "/" : "") << " (" << why << ")\n";
        return isDir ? base::WalkAction::kSkipDir : base::WalkAction::kContinue;
      }
    }
    if (e.info.kind != base::FileKind::kFile) return base::WalkAction::kContinue;
    TRY(auto data, base::ReadFile(e.abs_path));
    auto mtime = std::chrono::duration_cast<std::chrono::seconds>(e.info.mtime.time_since_epoch()).count();
    RETURN_IF_ERROR(tar.Add({e.path, 0644, mtime}, data));
    return base::WalkAction::kContinue;
  }));
  return tar.Finish();
}

// The store's texts are printed with their control characters escaped.
std::string submissionLine(const StoreSubmission& s) {
  auto e = [](std::string_view text) { return base::EscapeControls(text); };
  return fmt::format("{}  {} {}  {}\n", e(s.id), e(s.plugin_id), e(s.version), e(s.status));
}

void printSubmission(const StoreSubmission& s) {
  std::cout << submissionLine(s);
  for (const StoreCheck& c : s.checks) {
    std::cout << "  " << (c.ok ? "✓" : "✗") << " " << base::EscapeControls(c.name);
    if (!c.detail.empty()) std::cout << " — " << base::EscapeControls(c.detail);
    std::cout << "\n";
  }
}

std::string submissionURL(const StoreLogin& login, std::string_view id) {
  return login.store + "/v1/submissions/" + base::PathEscape(id);
}

}  // namespace

base::Status cmdLogin(const Args& args) {
  FlagSet fs("login");
  std::string* store_flag = fs.String("store", kDefaultStoreURL, "the community store");
  RETURN_IF_ERROR(fs.ParseFront(args));
  const std::string store = trimSlashes(*store_flag);

  TRY(auto started, storeCall("POST", store + "/v1/login/start", "", "", ""));
  LoginStart start;
  decodeInto(started.body, start);
  std::cout << fmt::format("Open {} and enter the code {}\nWaiting for you to approve it on GitHub…\n",
                           base::EscapeControls(start.verification_uri), base::EscapeControls(start.user_code))
            << std::flush;

  Json poll_body = Json::Object();
  poll_body.Set("deviceCode", start.device_code);
  base::JsonWriter w;
  w.Value(poll_body);
  TRY(auto body, w.Finish());

  LoginPoll approved;
  DeviceSchedule schedule{[] { return std::chrono::steady_clock::now(); },
                          [](std::chrono::seconds d) { std::this_thread::sleep_for(d); }};
  RETURN_IF_ERROR(WaitForApproval(schedule, start.interval, start.expires_in, [&]() -> Result<DevicePoll> {
    TRY(auto reply, storeCall("POST", store + "/v1/login/poll", "", "application/json", body));
    LoginPoll poll;
    decodeInto(reply.body, poll);
    if (reply.status == 202) return DevicePoll{true, poll.slow_down};
    approved = std::move(poll);
    return DevicePoll{};
  }));
  RETURN_IF_ERROR(saveStoreLogin({store, approved.token, approved.login, approved.publisher}));
  std::cout << fmt::format("Signed in as {}. Your plugins' ids start with {}.\n", base::EscapeControls(approved.login),
                           base::EscapeControls(approved.publisher));
  return base::Ok();
}

base::Status cmdPublish(const Args& args) {
  FlagSet fs("publish");
  std::string* store_flag = fs.String("store", "", kStoreHelp);
  bool* no_wait = fs.Bool("no-wait", false, "do not wait for the review");
  RETURN_IF_ERROR(fs.ParseFront(args));
  const std::string dir = fs.Args().empty() ? "." : fs.Args()[0];

  TRY(auto login, loadStoreLogin(*store_flag));
  if (!base::Stat(base::JoinPath(dir, "manifest.json")).ok())
    return Error(dir + " is not a plugin directory (no manifest.json)");
  TRY(auto bundle, bundleDir(dir));

  TRY(auto reply, storeCall("POST", login.store + "/v1/submissions", login.token, "application/gzip", bundle));
  StoreSubmission sub;
  decodeInto(reply.body, sub);
  std::cout << fmt::format("Submitted {} ({} KB of sources). The store reviews it automatically.\n", sub.id,
                           bundle.size() / 1024 + 1)
            << std::flush;
  if (*no_wait) {
    std::cout << "Follow it with: tarvel-plugin submissions " << sub.id << "\n";
    return base::Ok();
  }

  for (int polls = 1;; ++polls) {
    std::this_thread::sleep_for(kReviewPoll);
    TRY(auto poll, storeCall("GET", submissionURL(login, sub.id), login.token, "", ""));
    decodeInto(poll.body, sub);
    if (sub.status != "queued" && sub.status != "reviewing") break;
    if (polls % 10 == 1) std::cout << "  " << base::EscapeControls(sub.status) << "…\n" << std::flush;
  }
  printSubmission(sub);
  if (sub.status == "approved") {
    std::cout << "Published: households that allow community plugins can install it from their Store.\n";
    return base::Ok();
  }
  if (sub.status == "rejected") return Error("rejected: fix what the review found and publish a new version");
  return Error("the store could not finish the review: publish again");
}

base::Status cmdSubmissions(const Args& args) {
  FlagSet fs("submissions");
  std::string* store_flag = fs.String("store", "", kStoreHelp);
  RETURN_IF_ERROR(fs.ParseFront(args));
  // An id of "." or ".." would reach the store's own routes with the saved token.
  if (!fs.Args().empty()) {
    const std::string& id = fs.Args()[0];
    if (id.empty() || id == "." || id == "..")
      return Error(fmt::format("{} is not a submission id (tarvel-plugin submissions lists them)", base::Quote(id)));
  }
  TRY(auto login, loadStoreLogin(*store_flag));
  if (!fs.Args().empty()) {
    TRY(auto reply, storeCall("GET", submissionURL(login, fs.Args()[0]), login.token, "", ""));
    StoreSubmission sub;
    decodeInto(reply.body, sub);
    printSubmission(sub);
    return base::Ok();
  }
  TRY(auto reply, storeCall("GET", login.store + "/v1/submissions", login.token, "", ""));
  SubmissionList list;
  decodeInto(reply.body, list);
  if (list.submissions.empty()) std::cout << "no submissions yet\n";
  for (const StoreSubmission& s : list.submissions) std::cout << submissionLine(s);
  return base::Ok();
}

}  // namespace tarvel::cmd
