// RegistryAdd and summaryOf (declared in pack.h).
#include <algorithm>

#include "base/crypto.h"
#include "base/files.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "plugins/package.h"
#include "pluginkit/pack.h"

namespace tarvel::pluginkit {

namespace {

// The registry's files are public (0644 in directories of 0755) and written durably: a
// crash leaves the old or the new index and package, never a cut one.
constexpr base::DurableWriteOptions kRegistryFile{.mode = 0644, .dir_mode = 0755};

bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isSpace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && isSpace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Code points of UTF-8 text: every byte that does not continue a sequence starts one.
std::size_t runeCount(std::string_view s) {
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The byte length of the first n code points of s.
std::size_t runePrefix(std::string_view s, std::size_t n) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (seen == n) return i;
      ++seen;
    }
  }
  return s.size();
}

std::string summarize(std::string_view text, std::size_t limit) {
  static constexpr std::string_view kEnds[] = {"。", ". ", "！", "？", "? ", "! "};
  std::size_t cut = 0;
  while (cut < text.size() && runeCount(trimSpace(text.substr(0, cut))) < limit) {
    std::size_t next = text.size();
    for (std::string_view end : kEnds) {
      std::size_t at = text.find(end, cut);
      if (at != std::string_view::npos) next = std::min(next, at + end.size());
    }
    cut = next;
  }
  std::string_view result = trimSpace(text.substr(0, cut));
  if (runeCount(result) > 120) return std::string(result.substr(0, runePrefix(result, 119))) + "…";
  return std::string(result);
}

base::Time nowSeconds() {
  base::Time now = base::Time::Now();
  return base::Time::Unix(now.sec);
}

}  // namespace

plugins::Text summaryOf(const plugins::Manifest& m) {
  plugins::Text out;
  for (const auto& [lang, text] : m.Description.entries) {
    std::size_t limit = (lang == "zh" || lang == "ja" || lang == "ko") ? 16 : 32;
    out.entries[lang] = summarize(text, limit);
  }
  return out;
}

base::Result<plugins::PluginRelease> RegistryAdd(const std::string& registryDir, std::string_view bytes,
                                                 bool featured, const plugins::Distribution& dist) {
  TRY(plugins::Package pkg, plugins::Open(bytes));
  if (!pkg.Signature) return base::Error("only signed packages go into a registry");
  const plugins::Manifest& m = pkg.Manifest;

  // The index is read before anything is written, so that an index this tool cannot
  // read leaves the registry exactly as it was.
  plugins::RegistryIndex idx;
  idx.Format = 1;
  idx.Name = "Tarvel local registry";
  const std::string indexPath = base::JoinPath(registryDir, "index.json");
  base::Result<std::string> existing = base::ReadFile(indexPath);
  if (existing.ok()) {
    base::JsonDecodeOptions opts;
    opts.first_value_only = false;
    base::Status decoded = base::DecodeJson(*existing, idx, opts);
    if (!decoded.ok()) return decoded.error().Wrap("index.json");
  } else if (!base::IsNotExist(existing.error())) {
    return existing.error();
  }

  const std::string fileName = m.ID + "-" + m.Version + ".tvx";
  const std::string rel = "packages/" + m.ID + "/" + fileName;
  RETURN_IF_ERROR(base::MkdirAll(base::JoinPath(registryDir, "packages/" + m.ID), 0755));
  RETURN_IF_ERROR(base::WriteFileDurable(base::JoinPath(registryDir, rel), bytes, kRegistryFile));

  plugins::PluginRelease release;
  release.Version = m.Version;
  release.Channel = m.Version.find('-') != std::string::npos ? "preview" : "stable";
  release.PublishedAt = nowSeconds();
  release.ReleaseNotes = m.ReleaseNotes;
  release.Manifest = m;
  release.Artifact.File = rel;
  release.Artifact.SHA256 = base::Sha256Hex(bytes);
  release.Artifact.Size = static_cast<std::int64_t>(bytes.size());
  release.Artifact.KeyID = pkg.Signature->KeyID;
  release.Distribution = dist;

  if (!idx.Listings) idx.Listings.emplace();
  std::vector<plugins::PluginListing>& listings = *idx.Listings;
  auto found = std::find_if(listings.begin(), listings.end(),
                            [&](const plugins::PluginListing& l) { return l.ID == m.ID; });
  if (found != listings.end()) {
    found->Name = m.Name;
    found->Summary = summaryOf(m);
    found->Category = m.Category;
    found->Icon = m.Icon;
    found->Publisher = m.Publisher;
    if (featured) found->Featured = true;
    std::erase_if(found->Releases, [&](const plugins::PluginRelease& r) { return r.Version == m.Version; });
    found->Releases.insert(found->Releases.begin(), release);
    plugins::SortReleases(found->Releases);
  } else {
    plugins::PluginListing l;
    l.ID = m.ID;
    l.Name = m.Name;
    l.Summary = summaryOf(m);
    l.Publisher = m.Publisher;
    l.Category = m.Category;
    l.Icon = m.Icon;
    l.Featured = featured;
    l.Releases.push_back(release);
    listings.push_back(std::move(l));
  }
  std::stable_sort(listings.begin(), listings.end(),
                   [](const plugins::PluginListing& a, const plugins::PluginListing& b) { return a.ID < b.ID; });

  // A new index names the publisher of its first package. A local registry vouches for
  // nobody, so the publisher is not verified; the manifest gives no display name, so the
  // publisher's id stands in for one.
  if (!idx.Publishers || idx.Publishers->empty()) {
    plugins::Publisher p;
    p.ID = m.Publisher;
    p.Name.entries = {{"en", m.Publisher}, {"zh", m.Publisher}};
    p.Verified = false;
    idx.Publishers = std::vector<plugins::Publisher>{p};
  }
  idx.UpdatedAt = nowSeconds();

  TRY(std::string text, base::ToJson(idx, base::JsonWriteOptions{1, true, false}));
  RETURN_IF_ERROR(base::WriteFileDurable(indexPath, text, kRegistryFile));
  return release;
}

}  // namespace tarvel::pluginkit
