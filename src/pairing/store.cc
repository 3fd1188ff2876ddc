/*
 * Keeps the hub's paired clients and the short-lived pairing exchanges. The server identity and
 * client list persist as one JSON file through save_, while the active code, the pending requests
 * and the last-seen marks live only in memory. One lock, mu_, guards all of it. A client pairs
 * either by Claim with a six-digit code from NewCode, or by NewRequest, then Decide with approval,
 * then Poll, which hands over the token once. Lookup checks a token against its stored hash, and
 * Flush later writes the marks and any save a failed Revoke left pending.
 */
#include "pairing/store.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <thread>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/text.h"

namespace tarvel::pairing {

namespace {

// A code and a request each live five minutes. expire keeps a request for two more minutes, so a
// late Poll still gets its status rather than "not found".
constexpr auto kCodeLife = std::chrono::minutes(5);
constexpr auto kRequestLife = std::chrono::minutes(5);
constexpr auto kRequestGrace = std::chrono::minutes(2);
// The fifth wrong code clears the code. At most five requests may be pending at once. Names keep
// at most 64 runes, and the pairing file is read up to 16 MiB.
constexpr int kMaxTries = 5;
constexpr std::size_t kMaxPending = 5;
constexpr std::size_t kMaxNameRunes = 64;
constexpr std::size_t kFileLimit = 16 << 20;

base::Error errNoCode() {
  return base::Error::Code(std::string(api::kPairNoCode), "no pairing code is active; create one in Tarvel Web");
}
base::Error errWrongCode() { return base::Error::Code(std::string(api::kPairWrongCode), "wrong pairing code"); }
base::Error errTooManyWrong() {
  return base::Error::Code(std::string(api::kPairTooManyWrong), "too many wrong codes; create a new one in Tarvel Web");
}
base::Error errTooManyRequests() {
  return base::Error::Code(std::string(api::kPairTooManyRequests),
                           "too many pairing requests are waiting; try again in a few minutes");
}
base::Error errNotFound() { return base::Error::Code(std::string(api::kPairNotFound), "no such pairing request"); }

// n random bytes as unpadded URL-safe Base64. The system's random source does not fail
// on this platform; should it, the hub cannot make secrets at all.
std::string randomID(std::size_t n) {
  // Unpadded Base64 of n bytes is ceil(4n/3) characters: 8 bytes give 11, 24 give 32 and 32 give
  // 43.
  base::Result<std::string> bytes = base::RandomBytes(n);
  if (!bytes.ok()) std::abort();
  return base::Base64RawURLEncode(*bytes);
}

// A number drawn uniformly in 0..n-1 (by rejection, so no value is favoured).
std::uint32_t uniform(std::uint32_t n) {
  // limit is the largest multiple of n that fits, and draws at or above it are retried. For n =
  // 1000000, UINT32_MAX % n is 967295, so limit is 4294000000.
  const std::uint32_t limit = UINT32_MAX - UINT32_MAX % n;
  for (;;) {
    base::Result<std::string> b = base::RandomBytes(4);
    if (!b.ok()) std::abort();
    std::uint32_t v = 0;
    // The four bytes are assembled big-endian.
    for (unsigned char c : *b) v = v << 8 | c;
    if (v < limit) return v % n;
  }
}

// Equal lengths and every byte visited.
bool sameSecret(std::string_view a, std::string_view b) { return base::ConstantTimeEqual(a, b); }

// The public view leaves out TokenHash. LastSeen is copied only when set, so a never-seen client
// leaves it at PairedClient's default.
PairedClient publicOf(const Client& c) {
  PairedClient p;
  p.ID = c.ID;
  p.Name = c.Name;
  p.PairedAt = c.PairedAt;
  if (!c.LastSeen.IsZero()) p.LastSeen = c.LastSeen;
  p.Platform = c.Platform;
  p.PairedBy = c.PairedBy;
  p.Member = c.Member;
  return p;
}

base::Status writeFile(const std::string& path, std::string_view data) {
  return base::WriteFileDurable(path, data);
}

}  // namespace

// Only the token's hash is stored; the token itself is never written.
void jsonFields(base::JsonRecord& r, Client& c) {
  r.Name("pairing.Client")
      .Field("id", c.ID)
      .Field("name", c.Name)
      .Field("platform", c.Platform, base::kJsonOmitEmpty)
      .Field("tokenHash", c.TokenHash)
      .Field("pairedAt", c.PairedAt)
      .Field("pairedBy", c.PairedBy)
      .Field("member", c.Member, base::kJsonOmitEmpty)
      .Field("lastSeen", c.LastSeen);
}

void jsonFields(base::JsonRecord& r, Store::FileState& f) {
  r.Name("pairing.fileState").Field("server", f.server).Field("clients", f.clients);
}

// SHA-256 in hex. Tokens and request secrets are stored and compared only in this form.
std::string hashHex(std::string_view text) { return base::Sha256Hex(text); }

// Trims the text, then drops C0 control characters and DEL without counting them toward the
// 64-rune cap. For example, "  Ann\tPhone " becomes "AnnPhone".
std::string cleanName(std::string_view text) {
  std::string_view s = base::TrimSpace(text);
  std::string out;
  std::size_t runes = 0;
  while (!s.empty() && runes < kMaxNameRunes) {
    base::DecodedRune d = base::DecodeRune(s);
    s.remove_prefix(d.size);
    if (d.rune < 32 || d.rune == 127) continue;
    base::AppendRune(out, d.rune);
    runes++;
  }
  return out;
}

// For "tvc_c_ab.xyz" this returns "c_ab". A missing dot or an empty ID gives "". IDs are "c_" plus
// URL-safe Base64, which has no '.', so the first dot always ends the ID.
std::string tokenClientID(std::string_view token) {
  if (!token.starts_with("tvc_")) return "";
  token.remove_prefix(4);
  std::size_t dot = token.find('.');
  if (dot == std::string_view::npos || dot == 0) return "";
  return std::string(token.substr(0, dot));
}

Store::Store(std::string path, const base::Clock* clock, bool readOnly, SaveFn save)
    : path_(std::move(path)), clock_(clock), readOnly_(readOnly), save_(save ? std::move(save) : writeFile) {}

// A decoded file with a server ID is used as it is. A file that does not decode, or lacks that ID,
// is set aside, and Open fails rather than overwrite it when that is not possible. A missing file
// starts a fresh state, and any other read error is returned.
base::Result<std::shared_ptr<Store>> Store::Open(std::string path, const base::Clock* clock, bool readOnly,
                                                 SaveFn save) {
  std::shared_ptr<Store> s(new Store(std::move(path), clock, readOnly, std::move(save)));
  base::Result<std::string> bytes = base::ReadFileLimited(s->path_, kFileLimit);
  if (bytes.ok()) {
    FileState f;
    if (base::JsonDecoder().Decode(*bytes, f).ok() && !f.server.ID.empty()) {
      s->state_ = std::move(f);
      return s;
    }
    if (!base::KeepDamaged(s->path_)) return base::Error("the pairing file cannot be read or set aside");
  } else if (!base::IsNotExist(bytes.error())) {
    return bytes.error().Wrap("reading the pairing file");
  }
  // The fresh state gets a new server ID and the current time. It is saved under the lock, and
  // Open fails if that write fails.
  s->state_.server = {"srv_" + randomID(8), s->now()};
  std::lock_guard<std::mutex> lock(s->mu_);
  RETURN_IF_ERROR(s->save());
  return s;
}

// Uses the injected clock when given, otherwise the system clock, and always returns UTC.
base::Time Store::now() const {
  return base::Time::FromSys(clock_ ? clock_->Now() : std::chrono::system_clock::now()).UTC();
}

// Callers hold mu_. The whole state is serialised with two-space indents and written through
// save_, which defaults to writeFile.
base::Status Store::save() {
  base::JsonWriter w(base::JsonWriteOptions{2, true, false});
  toJson(state_, w);
  TRY(std::string text, w.Finish());
  return save_(path_, text);
}

// Called while mu_ is held. Running a copy of Changed on a detached thread keeps the callback out
// of the lock, and the caller does not wait for it.
void Store::notify() {
  if (!Changed) return;
  std::thread([fn = Changed] { fn(); }).detach();
}

// Drops requests of any status once two minutes past ExpiresAt. This also drops an approved token
// that was never polled.
void Store::expire() {
  const base::Time t = now();
  for (auto it = requests_.begin(); it != requests_.end();) {
    if (it->second.pub.ExpiresAt.Add(kRequestGrace) < t)
      it = requests_.erase(it);
    else
      ++it;
  }
}

PairingServer Store::ServerInfo() const {
  std::lock_guard<std::mutex> lock(mu_);
  return state_.server;
}

Snapshot Store::Export() const {
  std::lock_guard<std::mutex> lock(mu_);
  return {state_.server, state_.clients};
}

// Copies under the lock and serialises outside it. A serialisation error returns nullopt.
std::optional<std::string> Store::ExportJSON() const {
  FileState f;
  {
    std::lock_guard<std::mutex> lock(mu_);
    f.server = state_.server;
    f.clients = state_.clients;
  }
  base::Result<std::string> text = base::ToJson(f);
  if (!text.ok()) return std::nullopt;
  return *text;
}

std::pair<std::string, base::Time> Store::NewCode() {
  std::lock_guard<std::mutex> lock(mu_);
  // Replaces any active code and resets the tries. Zero padding turns 4217 into "004217".
  code_ = fmt::format("{:06d}", uniform(1000000));
  codeUntil_ = now().Add(kCodeLife);
  codeTries_ = 0;
  return {code_, codeUntil_};
}

void Store::CancelCode() {
  std::lock_guard<std::mutex> lock(mu_);
  code_.clear();
}

base::Result<std::pair<PairedClient, std::string>> Store::Claim(std::string_view code, std::string_view name,
                                                                std::string_view platform) {
  std::lock_guard<std::mutex> lock(mu_);
  // A code is usable up to and including codeUntil_. An expired code is cleared here.
  if (code_.empty() || codeUntil_ < now()) {
    code_.clear();
    return errNoCode();
  }
  // The code is trimmed before comparing and is spent on success, so it works only once.
  if (sameSecret(base::TrimSpace(code), code_)) {
    code_.clear();
    return addClientAs(name, platform, "code", "");
  }
  // Tries 1 through 4 return wrong-code. The fifth clears the code and returns too-many-wrong.
  if (++codeTries_ < kMaxTries) return errWrongCode();
  code_.clear();
  return errTooManyWrong();
}

// Callers hold mu_. The token is "tvc_", the ID, a dot and 43 random characters, and only its hash
// is kept. A failed save pops the client again so memory matches the file.
base::Result<std::pair<PairedClient, std::string>> Store::addClientAs(std::string_view name,
                                                                      std::string_view platform,
                                                                      std::string_view pairedBy,
                                                                      std::string_view member) {
  Client c;
  c.ID = "c_" + randomID(8);
  std::string token = "tvc_" + c.ID + "." + randomID(32);
  c.Name = cleanName(name);
  c.Platform = cleanName(platform);
  c.TokenHash = hashHex(token);
  c.PairedAt = now();
  c.PairedBy = std::string(pairedBy);
  c.Member = std::string(member);
  state_.clients.push_back(c);
  if (base::Status st = save(); !st.ok()) {
    state_.clients.pop_back();
    return st.error();
  }
  // A successful write of the whole file also carries any earlier Revoke that failed to save.
  unsaved_ = false;
  notify();
  // The raw token leaves the store only here.
  return std::make_pair(publicOf(c), std::move(token));
}

base::Result<std::pair<PairedClient, std::string>> Store::AddClient(std::string_view name, std::string_view platform,
                                                                    std::string_view pairedBy,
                                                                    std::string_view member) {
  std::lock_guard<std::mutex> lock(mu_);
  return addClientAs(name, platform, pairedBy, member);
}

base::Result<std::pair<PairingRequest, std::string>> Store::NewRequest(std::string_view name,
                                                                       std::string_view platform,
                                                                       std::string_view remoteAddr) {
  std::lock_guard<std::mutex> lock(mu_);
  // Expiring first keeps stale requests from counting toward the five pending.
  expire();
  std::size_t pending = std::count_if(requests_.begin(), requests_.end(),
                                      [](const auto& r) { return r.second.pub.Status == "pending"; });
  if (pending >= kMaxPending) return errTooManyRequests();
  Request r;
  // The four-digit check code is shown on both sides. The secret goes only to the requester; the
  // store keeps its hash.
  r.pub.CheckCode = fmt::format("{:04d}", uniform(10000));
  std::string secret = randomID(24);
  r.pub.ID = "pr_" + randomID(8);
  r.pub.Name = cleanName(name);
  r.pub.Platform = cleanName(platform);
  r.pub.RemoteAddr = std::string(remoteAddr);
  r.pub.CreatedAt = now();
  r.pub.ExpiresAt = r.pub.CreatedAt.Add(kRequestLife);
  r.pub.Status = "pending";
  r.secretHash = hashHex(secret);
  PairingRequest copy = r.pub;
  requests_[copy.ID] = std::move(r);
  return std::make_pair(std::move(copy), std::move(secret));
}

std::vector<PairingRequest> Store::Pending() {
  std::lock_guard<std::mutex> lock(mu_);
  expire();
  std::vector<PairingRequest> out;
  for (const auto& [id, r] : requests_)
    if (r.pub.Status == "pending") out.push_back(r.pub);
  // requests_ is ordered by ID, so the list is re-sorted oldest first.
  std::stable_sort(out.begin(), out.end(),
                   [](const PairingRequest& a, const PairingRequest& b) { return a.CreatedAt < b.CreatedAt; });
  return out;
}

base::Result<std::optional<PairedClient>> Store::Decide(std::string_view id, bool approve) {
  std::lock_guard<std::mutex> lock(mu_);
  expire();
  auto it = requests_.find(std::string(id));
  if (it == requests_.end() || it->second.pub.Status != "pending") return errNotFound();
  Request& r = it->second;
  // A denial only marks the request; Poll reports it and removes it.
  if (!approve) {
    r.pub.Status = "denied";
    return std::optional<PairedClient>();
  }
  // If saving the new client fails, TRY returns the error and the request stays pending.
  TRY(auto added, addClientAs(r.pub.Name, r.pub.Platform, "approval", ""));
  r.pub.Status = "approved";
  // The token is held until Poll takes it.
  r.token = std::move(added.second);
  return std::optional<PairedClient>(std::move(added.first));
}

base::Result<PollResult> Store::Poll(std::string_view id, std::string_view secret) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = requests_.find(std::string(id));
  // The hash is compared whether or not the id exists, so both failures take alike.
  const std::string given = hashHex(secret);
  if (it == requests_.end() || !sameSecret(given, it->second.secretHash)) return errNotFound();
  PollResult out{it->second.pub.Status, ""};
  if (out.Status == "pending") {
    // Still pending up to and including ExpiresAt, and kept. Poll does not call expire, so a
    // request past that point is reported as expired once and then erased.
    if (!(now() > it->second.pub.ExpiresAt)) return out;
    out.Status = "expired";
  } else if (out.Status == "approved") {
    // The token is moved out and the request erased, so only the first Poll gets it.
    out.Token = std::move(it->second.token);
  }
  requests_.erase(it);
  return out;
}

std::vector<PairedClient> Store::Clients() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<PairedClient> out;
  for (const Client& c : state_.clients) out.push_back(publicOf(c));
  // A stable sort keeps clients with equal PairedAt in file order.
  std::stable_sort(out.begin(), out.end(),
                   [](const PairedClient& a, const PairedClient& b) { return a.PairedAt < b.PairedAt; });
  return out;
}

base::Status Store::Revoke(std::string_view id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = std::find_if(state_.clients.begin(), state_.clients.end(), [&](const Client& c) { return c.ID == id; });
  if (it == state_.clients.end()) return errNotFound();
  // The client is removed from memory whether or not the write succeeds, and Changed is run either
  // way.
  state_.clients.erase(it);
  base::Status st = save();
  // A failed write keeps the client refused here; the next write of the file saves it.
  unsaved_ = !st.ok();
  notify();
  return st;
}

std::optional<PairedClient> Store::Lookup(std::string_view token) {
  // The prefix is parsed before any hashing, and the hash is computed outside the lock.
  const std::string id = tokenClientID(token);
  if (id.empty()) return std::nullopt;
  const std::string hash = hashHex(token);
  std::lock_guard<std::mutex> lock(mu_);
  for (Client& c : state_.clients) {
    if (c.ID != id || !sameSecret(hash, c.TokenHash)) continue;
    // The mark lives only in memory until Flush writes it.
    c.LastSeen = now();
    seenDirty_ = true;
    return publicOf(c);
  }
  return std::nullopt;
}

void Store::Flush() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!seenDirty_ && !unsaved_) return;
  // seenDirty_ is cleared whatever the write's result; unsaved_ is cleared only when it succeeds.
  seenDirty_ = false;
  if (save().ok()) unsaved_ = false;
}

}  // namespace tarvel::pairing
