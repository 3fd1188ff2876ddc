/*
 * Implements version comparison and the two release caches. Every network read goes through fetch,
 * which streams the reply and stops at a byte cap, so the stable text, the Supervisor info and the
 * Core feed are never read past their limits. latestVersion fetches while holding hubMu_.
 * cachedLatest only copies the value, and when it is stale it hands a time-bounded latestVersion
 * to the start hook. haLatest stamps the attempt and hands refreshHA to the hook; refreshHA
 * fetches with no lock held and takes haMu_ only to store the result.
 */
#include "setup/versions.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <thread>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/text.h"

namespace tarvel::setup {

namespace {

constexpr auto kHubInterval = std::chrono::minutes(10);
constexpr auto kHAInterval = std::chrono::hours(6);
constexpr auto kRequestLimit = std::chrono::seconds(8);
constexpr auto kBackgroundLimit = std::chrono::seconds(15);
constexpr auto kHALimit = std::chrono::seconds(20);
// Cap on the hub's stable text. A reply of 70 spaces followed by "1.5.0" is cut to 64 spaces,
// which trim to "" and fail versionText.
constexpr std::size_t kStableMax = 64;
constexpr std::size_t kDocumentMax = 1 << 20;
// The body callback returns this code to stop the transfer once the cap is reached; fetch then
// treats the stop as success.
constexpr const char kEnough[] = "enough";

// One piece of a release: a whole decimal number, else 0.
std::int64_t piece(std::string_view p) {
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), n);
  // from_chars stops at the first non-digit, so pieces like " 2" or "0b1" leave end short of the
  // piece and count 0. An empty piece, or digits that overflow int64, also count 0.
  if (ec != std::errc() || end != p.data() + p.size() || p.empty()) return 0;
  return n;
}

std::vector<std::int64_t> pieces(std::string_view release) {
  std::vector<std::int64_t> out;
  // A text with no dot yields one piece, and "" yields [0]. A trailing dot adds a 0, so "1.2."
  // gives [1, 2, 0].
  while (true) {
    const std::size_t dot = release.find('.');
    out.push_back(piece(release.substr(0, dot)));
    if (dot == std::string_view::npos) return out;
    release.remove_prefix(dot + 1);
  }
}

// 1 to 40 ASCII letters, digits, ".", "_" or "-".
bool versionText(std::string_view v) {
  if (v.empty() || v.size() > 40) return false;
  return std::all_of(v.begin(), v.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

struct Fetched {
  int status = 0;
  std::string body;  // at most the limit asked for
};

// The reply's status and its first `limit` bytes; the transfer ends once they are in.
base::Result<Fetched> fetch(base::HttpClient& http, const base::Context& ctx, base::HttpRequest req,
                            std::size_t limit) {
  Fetched out;
  base::Status st = http.DoStream(
      ctx, req,
      [&out](const base::HttpResponse& head) {
        out.status = head.status;
        return base::Ok();
      },
      [&out, limit](std::string_view chunk) -> base::Status {
        // Only the bytes still missing up to the limit are kept. A 100-byte first chunk against a
        // limit of 64 keeps 64 bytes and then stops the stream.
        out.body.append(chunk.substr(0, limit - out.body.size()));
        if (out.body.size() >= limit) return base::Error::Code(kEnough, "read enough");
        return base::Ok();
      });
  // Stopping with kEnough is the normal end of a capped read, so only other errors fail. Otherwise
  // the status and the bytes read so far come back.
  if (!st.ok() && !st.error().Is(kEnough)) return st.error();
  return out;
}

}  // namespace

bool newerVersion(std::string_view current, std::string_view other) {
  // Everything from the first "-" onward is the suffix and takes no part in the numeric
  // comparison.
  const std::size_t ch = current.find('-'), oh = other.find('-');
  std::vector<std::int64_t> a = pieces(current.substr(0, ch)), b = pieces(other.substr(0, oh));
  const std::size_t n = std::max(a.size(), b.size());
  // Padding both sides with zeros makes "1.2" and "1.2.0" compare equal.
  a.resize(n, 0);
  b.resize(n, 0);
  for (std::size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return b[i] > a[i];
  // With equal releases, a suffixed current such as "1.3.0-rc1" is older than a plain other such
  // as "1.3.0". Two suffixes, or no suffix on either side, answer false.
  return ch != std::string_view::npos && oh == std::string_view::npos;
}

Releases::Releases(ReleaseOptions o) : o_(std::move(o)) {
  if (!o_.http) o_.http = base::NewHttpClient();
  if (!o_.supervisorToken)
    o_.supervisorToken = [] {
      const char* v = std::getenv("SUPERVISOR_TOKEN");
      return std::string(v == nullptr ? "" : v);
    };
  // The lambda handed to the hook captures this, so each detached thread needs the Releases object
  // to outlive it.
  if (!o_.start)
    o_.start = [](std::string, std::function<void()> fn) { std::thread(std::move(fn)).detach(); };
  if (!o_.downloads.empty() && o_.downloads.back() == '/') o_.downloads.pop_back();
}

base::Time Releases::now() const { return o_.now ? o_.now() : base::Time::Now(); }

std::string Releases::latestVersion(const base::Context& ctx) {
  std::lock_guard<std::mutex> lock(hubMu_);
  const base::Time t = now();
  // Within 10 minutes of the last attempt, successful or not, the cached value answers and no
  // request is made.
  if (!hubAt_.IsZero() && t.Sub(hubAt_) < kHubInterval) return hubLatest_;
  // The attempt is stamped before the request. A failing source is therefore retried only after
  // the next interval, and callers waiting on hubMu_ find the fresh stamp and get the cache.
  hubAt_ = t;
  if (o_.haMode == "supervisor") {
    // An empty Supervisor answer keeps the previous value.
    if (std::string v = supervisorLatest(ctx); !v.empty()) hubLatest_ = std::move(v);
    return hubLatest_;
  }
  // Without a downloads address the answer is "" rather than the cached value, and the attempt
  // stays stamped.
  if (o_.downloads.empty()) return "";
  base::HttpRequest req;
  req.url = o_.downloads + "/stable";
  req.timeout = kRequestLimit;
  base::Result<Fetched> got = fetch(*o_.http, ctx, req, kStableMax);
  if (!got.ok()) return hubLatest_;
  const std::string_view text = base::TrimSpace(got->body);
  // Both conditions must hold. A 404 or a text that fails versionText keeps the old value, and so
  // does a transport error above.
  if (got->status == 200 && versionText(text)) hubLatest_ = std::string(text);
  return hubLatest_;
}

std::string Releases::cachedLatest() {
  std::string value;
  bool stale = false;
  {
    std::lock_guard<std::mutex> lock(hubMu_);
    value = hubLatest_;
    // Staleness is judged under the lock, but the start hook is called only after the lock is
    // released.
    stale = hubAt_.IsZero() || now().Sub(hubAt_) >= kHubInterval;
  }
  // hubAt_ is stamped only inside latestVersion, so every stale call before the job runs hands
  // over a job. Each job re-checks the interval, so only the first to run fetches.
  if (stale)
    o_.start("hub release check", [this] {
      auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), kBackgroundLimit);
      (void)latestVersion(ctx);
      cancel();
    });
  return value;
}

std::string Releases::supervisorLatest(const base::Context& ctx) {
  const std::string token = o_.supervisorToken();
  // Without a token no request is made.
  if (token.empty()) return "";
  base::HttpRequest req;
  req.url = o_.supervisor + "/addons/self/info";
  req.headers.Set("Authorization", "Bearer " + token);
  req.timeout = kRequestLimit;
  // The HTTP status is not checked; only the body's data.version_latest decides.
  base::Result<Fetched> got = fetch(*o_.http, ctx, req, kDocumentMax);
  if (!got.ok()) return "";
  base::Result<base::Json> doc = base::ParseJson(got->body);
  if (!doc.ok()) return "";
  const base::Json& v = (*doc)["data"]["version_latest"];
  // The value must be a string that passes versionText; anything else answers "".
  return v.is_string() && versionText(v.string_value()) ? v.string_value() : "";
}

std::string Releases::haLatest() {
  std::lock_guard<std::mutex> lock(haMu_);
  const base::Time t = now();
  // Stamping under haMu_ before starting means later callers within 6 hours start nothing, even
  // while the first refresh is still running.
  if (haAt_.IsZero() || t.Sub(haAt_) >= kHAInterval) {
    haAt_ = t;
    // Without a feed address the attempt is still stamped, and nothing starts.
    if (!o_.haFeed.empty()) o_.start("home assistant release check", [this] { refreshHA(); });
  }
  return haLatest_;
}

void Releases::refreshHA() {
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), kHALimit);
  base::HttpRequest req;
  req.url = o_.haFeed + "/stable.json";
  req.headers.Set("User-Agent", "Tarvel");
  req.timeout = kHALimit;
  base::Result<Fetched> got = fetch(*o_.http, ctx, req, kDocumentMax);
  // The context is cancelled as soon as the fetch returns, because it bounds only the request.
  cancel();
  if (!got.ok()) return;
  base::Result<base::Json> doc = base::ParseJson(got->body);
  if (!doc.ok() || !doc->is_object()) return;
  const base::Json& v = (*doc)["homeassistant"]["default"];
  // An empty or non-string default keeps the previous release instead of clearing it.
  if (!v.is_string() || v.string_value().empty()) return;
  // haMu_ is taken only for the store, so haLatest never waits on the network.
  std::lock_guard<std::mutex> lock(haMu_);
  haLatest_ = v.string_value();
}

}  // namespace tarvel::setup
