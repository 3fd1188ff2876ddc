// Registry sources: where a hub reads a registry's index.json and its packages from. A
// local directory (DirSource), an HTTPS server (HTTPSource), the community store, whose
// index must carry a valid index.sig and is filtered to what a community registry may
// offer (CommunitySource), and an ordered stack of sources merged into one index
// (LayeredSource), whose artifact files read "@<position>/<file>".
//
// Sources hold no mutable state and may be used from several threads at once. Every
// result is read whole into memory; over HTTP an index is capped at 8 MiB and a package
// at 64 MiB before it is buffered.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/http_client.h"
#include "base/result.h"
#include "plugins/signature.h"

namespace tarvel::plugins {

class Source {
 public:
  virtual ~Source() = default;
  // One line naming where the source reads from.
  virtual std::string Describe() const = 0;
  // The bytes of the source's index.json.
  virtual base::Result<std::string> Index(const base::Context& ctx) const = 0;
  // The bytes of an artifact file the index names.
  virtual base::Result<std::string> Package(const base::Context& ctx, std::string_view file) const = 0;
};
using SourcePtr = std::shared_ptr<const Source>;

inline constexpr std::int64_t kMaxIndexBytes = 8388608;      // 8 MiB
inline constexpr std::int64_t kMaxFetchedPackage = 67108864;  // 64 MiB

// "local:<dir>". Artifact files that safeRel refuses fail with "unsafe artifact path %q".
class DirSource : public Source {
 public:
  explicit DirSource(std::string dir) : Dir(std::move(dir)) {}
  std::string Describe() const override;
  base::Result<std::string> Index(const base::Context& ctx) const override;
  base::Result<std::string> Package(const base::Context& ctx, std::string_view file) const override;

  std::string Dir;
};

// A registry over HTTPS; plain http only for the loopback address 127.0.0.1 (the scheme
// and host are parsed, not matched as text). Errors: "registries are reached over https",
// "unsafe artifact path %q", the client's transport errors, "registry answered %d",
// "registry response too large".
class HTTPSource : public Source {
 public:
  explicit HTTPSource(std::string base, base::HttpClientPtr client = nullptr)
      : Base(std::move(base)), Client(std::move(client)) {}
  std::string Describe() const override { return Base; }
  base::Result<std::string> Index(const base::Context& ctx) const override;
  base::Result<std::string> Package(const base::Context& ctx, std::string_view file) const override;

  std::string Base;
  base::HttpClientPtr Client;  // absent: a new client with a 60-second time-out per request

 private:
  base::Result<std::string> get(const base::Context& ctx, std::string_view path, std::int64_t limit) const;
};

// True when base is an https address, or a plain-http address of the host 127.0.0.1.
bool registryAddressAllowed(std::string_view base);

// Checks index.sig against the exact index bytes with a community key of keys. Errors:
// "the community index signature is malformed", "the community index is signed with an
// unknown key (%s)", "the community index signature does not verify".
base::Status VerifyCommunityIndex(std::string_view index, std::string_view sig,
                                  const KeyTables& keys = BuiltinKeys());

// The community registry. Enabled is asked at every call; absent counts as off.
class CommunitySource : public Source {
 public:
  CommunitySource(SourcePtr src, std::function<bool()> enabled, const KeyTables& keys = BuiltinKeys())
      : Src(std::move(src)), Enabled(std::move(enabled)), Keys(keys) {}
  std::string Describe() const override;
  base::Result<std::string> Index(const base::Context& ctx) const override;
  base::Result<std::string> Package(const base::Context& ctx, std::string_view file) const override;

  SourcePtr Src;
  std::function<bool()> Enabled;
  KeyTables Keys;  // the community table is the one consulted

 private:
  bool on() const { return Enabled && Enabled(); }
};

// Sources merged in order: the first source's listings, publishers and categories win.
// Errors of Index: "no registry configured", or every failing source's
// "<description>: <error>" joined by "; " when none answered. Errors of Package:
// "artifact %q has no source", "artifact %q has an unknown source".
class LayeredSource : public Source {
 public:
  explicit LayeredSource(std::vector<SourcePtr> sources) : Sources(std::move(sources)) {}
  std::string Describe() const override;
  base::Result<std::string> Index(const base::Context& ctx) const override;
  base::Result<std::string> Package(const base::Context& ctx, std::string_view file) const override;

  std::vector<SourcePtr> Sources;
};

}  // namespace tarvel::plugins
