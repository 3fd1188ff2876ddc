/*
 * Reads registry indexes and packages from a local directory, over HTTP, from the community store,
 * and from an ordered stack of sources. CommunitySource checks index.sig against the raw index
 * bytes before decoding them. It then drops any listing, release, publisher flag or revocation
 * that a community registry may not offer, and re-encodes the result. LayeredSource decodes each
 * source's index and prefixes every artifact file with "@<position>/", so that Package can send a
 * later fetch back to the source that listed it. It merges the indexes with earlier sources
 * winning.
 */
#include "plugins/source.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <charconv>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/gofmt.h"
#include "plugins/index.h"
#include "plugins/version.h"

namespace tarvel::plugins {

namespace {

// The path is shown through base::Quote, so any odd characters appear escaped in the message.
base::Error unsafePath(std::string_view file) {
  return base::Error(fmt::format("unsafe artifact path {}", base::Quote(file)));
}

// Served when the community store is off: a valid format-1 index with no entries, so a layered
// stack merges it without recording a failure.
std::string emptyCommunityIndex() {
  RegistryIndex idx;
  idx.Format = 1;
  idx.Name = "community";
  return EncodeIndex(idx);
}

// Layered release order: a version that does not parse is equal to every other.
bool layeredNewer(const PluginRelease& a, const PluginRelease& b) {
  // Used as "comes first": 2.0.0 sorts before 1.9.9, and a plain release sorts before a
  // pre-release of the same numbers. Pre-releases are then compared by their own > operator.
  base::Result<Version> va = ParseVersion(a.Version), vb = ParseVersion(b.Version);
  if (!va.ok() || !vb.ok()) return false;
  if (va->Major != vb->Major) return va->Major > vb->Major;
  if (va->Minor != vb->Minor) return va->Minor > vb->Minor;
  if (va->Patch != vb->Patch) return va->Patch > vb->Patch;
  if (va->Pre.empty() != vb->Pre.empty()) return va->Pre.empty();
  return va->Pre > vb->Pre;
}

}  // namespace

// DirSource

std::string DirSource::Describe() const { return "local:" + Dir; }

base::Result<std::string> DirSource::Index(const base::Context&) const {
  // The context is not used; the whole file <Dir>/index.json is read into memory.
  return base::ReadFile(base::JoinPath(Dir, "index.json"));
}

base::Result<std::string> DirSource::Package(const base::Context&, std::string_view file) const {
  // Only a file name that safeRel accepts is ever joined to Dir.
  if (!safeRel(file)) return unsafePath(file);
  return base::ReadFile(base::JoinPath(Dir, file));
}

// HTTPSource

bool registryAddressAllowed(std::string_view base) {
  boost::system::result<boost::urls::url_view> u = boost::urls::parse_uri(base);
  if (!u) return false;
  // An https address needs an authority with a non-empty host; anything else is refused.
  if (u->scheme() == "https") return u->has_authority() && !u->host().empty();
  if (u->scheme() != "http") return false;
  // The authority is cut from the text itself and compared whole, not taken from the
  // parsed host: "127.0.0.1.example.net" and "127.0.0.1@example.net" are other machines.
  if (!base.starts_with("http://")) return false;
  std::string_view rest = base.substr(std::string_view("http://").size());
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (!authority.starts_with("127.0.0.1")) return false;
  std::string_view port = authority.substr(9);
  if (port.empty()) return true;
  if (port.front() != ':') return false;
  port.remove_prefix(1);
  return std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

base::Result<std::string> HTTPSource::Index(const base::Context& ctx) const {
  return get(ctx, "index.json", kMaxIndexBytes);
}

base::Result<std::string> HTTPSource::Package(const base::Context& ctx, std::string_view file) const {
  return get(ctx, file, kMaxFetchedPackage);
}

base::Result<std::string> HTTPSource::get(const base::Context& ctx, std::string_view path, std::int64_t limit) const {
  // Base is a public field, so it is checked again on every request.
  if (!registryAddressAllowed(Base)) return base::Error("registries are reached over https");
  if (!safeRel(path)) return unsafePath(path);
  base::HttpClientPtr client = Client;
  if (!client) {
    base::HttpClientOptions opts;
    opts.timeout = std::chrono::seconds(60);
    // Allowing limit+1 bytes lets a body of exactly limit bytes arrive whole, while one more byte
    // marks the response as too large.
    opts.max_body = static_cast<std::size_t>(limit) + 1;
    client = base::NewHttpClient(opts);
  }
  std::string url = Base;
  if (!url.empty() && url.back() == '/') url.pop_back();
  url += "/";
  url += path;
  base::HttpRequest req;
  req.url = url;
  base::Result<base::HttpResponse> resp = client->Do(ctx, req);
  if (!resp.ok()) {
    // The client's too_large code is given the same message as the size check below.
    if (resp.error().code() == "too_large") return base::Error("registry response too large");
    return resp.error();
  }
  if (resp->status != 200) return base::Error(fmt::format("registry answered {}", resp->status));
  // The size is checked again because a Client supplied by the caller has its own body cap.
  if (static_cast<std::int64_t>(resp->body.size()) > limit) return base::Error("registry response too large");
  return std::move(resp->body);
}

// CommunitySource

base::Status VerifyCommunityIndex(std::string_view index, std::string_view sig, const KeyTables& keys) {
  IndexSignature s;
  base::JsonDecodeOptions opts;
  opts.first_value_only = false;
  if (!base::DecodeJson(sig, s, opts).ok()) return base::Error("the community index signature is malformed");
  auto it = keys.community.find(s.KeyID);
  // An unknown key id and a stored key that does not decode to 32 bytes both produce the same
  // unknown-key error.
  base::Result<std::string> key = it == keys.community.end() ? base::Result<std::string>(base::Error("unknown"))
                                                             : base::Base64Decode(it->second);
  if (!key.ok() || key->size() != 32)
    return base::Error(fmt::format("the community index is signed with an unknown key ({})", s.KeyID));
  base::Result<std::string> raw = base::Base64Decode(s.Sig);
  // The signature is checked over the exact bytes received, before DecodeIndex runs.
  if (!raw.ok() || raw->size() != 64 || !base::Ed25519Verify(*key, index, *raw))
    return base::Error("the community index signature does not verify");
  return base::Ok();
}

std::string CommunitySource::Describe() const { return "community:" + Src->Describe(); }

base::Result<std::string> CommunitySource::Index(const base::Context& ctx) const {
  // When off, the result is an empty index rather than an error. Enabled is asked on every call,
  // so switching it takes effect at once.
  if (!on()) return emptyCommunityIndex();
  TRY(std::string bytes, Src->Index(ctx));
  base::Result<std::string> sig = Src->Package(ctx, "index.sig");
  // A missing or unreadable index.sig fails the whole index, wrapping the source's own error.
  if (!sig.ok()) return sig.error().Wrap("the community index has no signature");
  RETURN_IF_ERROR(VerifyCommunityIndex(bytes, *sig, Keys));
  TRY(RegistryIndex idx, DecodeIndex(bytes));

  // This is the same usable-key test that decodeKey applies: the id is in the table and its value
  // decodes to 32 bytes.
  auto hasCommunityKey = [&](const std::string& id) {
    auto it = Keys.community.find(id);
    if (it == Keys.community.end()) return false;
    base::Result<std::string> raw = base::Base64Decode(it->second);
    return raw.ok() && raw->size() == 32;
  };
  if (idx.Listings) {
    std::vector<PluginListing> kept;
    for (PluginListing& l : *idx.Listings) {
      // A listing is dropped when its publisher is com.tarvel, when its id is in the com.tarvel.
      // namespace, or when its id does not start with its own publisher and a dot. For example,
      // publisher "acme" may only list ids such as "acme.x".
      if (l.Publisher == "com.tarvel" || l.ID.starts_with("com.tarvel.") || !l.ID.starts_with(l.Publisher + "."))
        continue;
      std::vector<PluginRelease> releases;
      for (PluginRelease& r : l.Releases) {
        // A release is kept only when its artifact's key is a usable community key and its
        // manifest's id and publisher match the listing.
        if (!hasCommunityKey(r.Artifact.KeyID) || r.Manifest.ID != l.ID || r.Manifest.Publisher != l.Publisher)
          continue;
        r.Distribution.Channel = "community";
        releases.push_back(std::move(r));
      }
      // A listing left with no releases is dropped entirely.
      if (releases.empty()) continue;
      l.Releases = std::move(releases);
      l.Source = "community";
      // Source, each release's channel and Featured are forced, so the index cannot claim official
      // or featured standing.
      l.Featured = false;
      kept.push_back(std::move(l));
    }
    idx.Listings = std::move(kept);
  }
  if (idx.Publishers)
    for (Publisher& p : *idx.Publishers) p.Verified = false;
  // Revocations of com.tarvel. ids are dropped, so the community index cannot revoke official
  // plugins.
  std::erase_if(idx.Revoked, [](const Revocation& r) { return r.ID.starts_with("com.tarvel."); });
  return EncodeIndex(idx);
}

base::Result<std::string> CommunitySource::Package(const base::Context& ctx, std::string_view file) const {
  if (!on()) return base::Error("community plugins are turned off");
  return Src->Package(ctx, file);
}

// LayeredSource

std::string LayeredSource::Describe() const {
  std::string out;
  for (std::size_t i = 0; i < Sources.size(); ++i) {
    if (i > 0) out += " + ";
    out += Sources[i]->Describe();
  }
  return out;
}

base::Result<std::string> LayeredSource::Index(const base::Context& ctx) const {
  // The failures are only reported when no source yields an index at all.
  std::vector<std::string> failures;
  std::optional<RegistryIndex> merged;
  for (std::size_t pos = 0; pos < Sources.size(); ++pos) {
    const Source& src = *Sources[pos];
    base::Result<RegistryIndex> read = [&]() -> base::Result<RegistryIndex> {
      TRY(std::string bytes, src.Index(ctx));
      TRY(RegistryIndex idx, DecodeIndex(bytes));
      // An index format other than 1 counts as that source's failure, like a read or decode error.
      if (idx.Format != 1) return base::Error(fmt::format("registry format {} is not supported", idx.Format));
      return idx;
    }();
    if (!read.ok()) {
      failures.push_back(src.Describe() + ": " + read.error().message());
      continue;
    }
    RegistryIndex idx = std::move(read).value();
    // The prefix uses the source's place in Sources, not its place among the sources that
    // answered, so a failing source does not shift routing. For example, "x.tvx" from position 1
    // becomes "@1/x.tvx".
    if (idx.Listings)
      for (PluginListing& l : *idx.Listings)
        for (PluginRelease& r : l.Releases) r.Artifact.File = fmt::format("@{}/{}", pos, r.Artifact.File);
    if (!merged) {
      // The first index that reads cleanly is taken whole and becomes the base for the merge.
      merged = std::move(idx);
      continue;
    }
    RegistryIndex& m = *merged;
    // The later of the two update times wins.
    if (idx.UpdatedAt > m.UpdatedAt) m.UpdatedAt = idx.UpdatedAt;
    // Revocations are appended from every source, with no removal of duplicates.
    m.Revoked.insert(m.Revoked.end(), idx.Revoked.begin(), idx.Revoked.end());
    if (idx.Publishers) {
      if (!m.Publishers) m.Publishers.emplace();
      // Publishers, and categories below, are matched by ID, and the first source's entry is kept.
      for (Publisher& p : *idx.Publishers)
        if (std::none_of(m.Publishers->begin(), m.Publishers->end(), [&](const Publisher& q) { return q.ID == p.ID; }))
          m.Publishers->push_back(std::move(p));
    }
    if (idx.Categories) {
      if (!m.Categories) m.Categories.emplace();
      for (CategoryInfo& c : *idx.Categories)
        if (std::none_of(m.Categories->begin(), m.Categories->end(), [&](const CategoryInfo& q) { return q.ID == c.ID; }))
          m.Categories->push_back(std::move(c));
    }
    if (idx.Listings) {
      if (!m.Listings) m.Listings.emplace();
      for (PluginListing& l : *idx.Listings) {
        auto present = std::find_if(m.Listings->begin(), m.Listings->end(),
                                    [&](const PluginListing& q) { return q.ID == l.ID; });
        // A plugin that no earlier source lists is appended whole.
        if (present == m.Listings->end()) {
          m.Listings->push_back(std::move(l));
          continue;
        }
        // The existing listing keeps its own details; only releases with versions it does not
        // already hold are added. For example, if 1.0.0 and 1.1.0 are held and a later source
        // offers 1.1.0 and 2.0.0, only 2.0.0 is added, still marked with its own "@pos/".
        std::vector<std::string> held;
        for (const PluginRelease& r : present->Releases) held.push_back(r.Version);
        for (PluginRelease& r : l.Releases)
          if (std::find(held.begin(), held.end(), r.Version) == held.end()) present->Releases.push_back(std::move(r));
      }
    }
  }
  if (!merged) {
    // Every failure is reported, as "<description>: <error>" joined by "; ".
    if (!failures.empty()) return base::Error(fmt::format("{}", fmt::join(failures, "; ")));
    return base::Error("no registry configured");
  }
  if (merged->Listings)
    for (PluginListing& l : *merged->Listings) std::stable_sort(l.Releases.begin(), l.Releases.end(), layeredNewer);
  return EncodeIndex(*merged);
}

base::Result<std::string> LayeredSource::Package(const base::Context& ctx, std::string_view file) const {
  std::size_t slash = file.find('/');
  if (!file.starts_with("@") || slash == std::string_view::npos)
    return base::Error(fmt::format("artifact {} has no source", base::Quote(file)));
  // The position must be plain decimal digits and name an existing source, so "@/x", "@1a/x" and
  // "@9/x" with fewer sources are all refused.
  std::string_view num = file.substr(1, slash - 1);
  std::size_t pos = 0;
  auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), pos);
  if (num.empty() || ec != std::errc() || end != num.data() + num.size() || pos >= Sources.size())
    return base::Error(fmt::format("artifact {} has an unknown source", base::Quote(file)));
  // Everything after the first slash goes to the chosen source: "@0/pkgs/a.tvx" asks source 0 for
  // "pkgs/a.tvx".
  return Sources[pos]->Package(ctx, file.substr(slash + 1));
}

}  // namespace tarvel::plugins
