// Registry sources over python's http.server on a loopback port it picks, layered over a
// local directory, read through a Registry.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "../cli/run_tool.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "plugins/registry.h"

namespace tarvel {
namespace {

using testing::TempDir;

// python3 serving dir on 127.0.0.1 at a port chosen by the system; stopped on destruction.
class PyServer {
 public:
  // The child's stdout becomes the write end of a pipe, and Python binds port 0 and prints the
  // port it got; the parent reads that first integer. If pipe or fork fails, port_ stays 0, which
  // the tests check before use.
  explicit PyServer(const std::filesystem::path& dir) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      ::close(fds[0]);
      ::close(fds[1]);
      // The string is kept in a local so that its c_str() stays valid as an argument to execl.
      std::string d = dir.string();
      ::execl("/usr/bin/python3", "python3", "-c",
              "import functools,http.server,sys\n"
              "h=functools.partial(http.server.SimpleHTTPRequestHandler,directory=sys.argv[1])\n"
              "h.log_message=lambda *a: None\n"
              "s=http.server.ThreadingHTTPServer(('127.0.0.1',0),h)\n"
              "print(s.server_address[1],flush=True)\n"
              "s.serve_forever()\n",
              d.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    FILE* f = ::fdopen(fds[0], "r");
    int port = 0;
    if (f && std::fscanf(f, "%d", &port) == 1) port_ = port;
    if (f) std::fclose(f);
  }
  // The pid_ > 0 guard skips a failed fork; waitpid reaps the child so that no zombie is left
  // behind.
  ~PyServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// The checksum and size are taken from bytes, so bytes must equal what is written at file, or
// Download reports tampering.
plugins::PluginListing listing(const std::string& id, const std::string& name, const std::string& file,
                               const std::string& bytes) {
  plugins::PluginListing l;
  l.ID = id;
  l.Name.entries["en"] = name;
  plugins::PluginRelease r;
  r.Version = "1.0.0";
  r.Artifact.File = file;
  r.Artifact.SHA256 = base::Sha256Hex(bytes);
  r.Artifact.Size = static_cast<std::int64_t>(bytes.size());
  l.Releases.push_back(r);
  return l;
}

// Each file name is relative to dir, for example "packages/a.tvx", and matches the artifact paths
// in the listings.
void writeRegistry(const std::filesystem::path& dir, std::vector<plugins::PluginListing> ls,
                   std::vector<std::pair<std::string, std::string>> files) {
  plugins::RegistryIndex idx;
  idx.Format = 1;
  idx.Listings = std::move(ls);
  std::filesystem::create_directories(dir / "packages");
  testing::WriteFile(dir / "index.json", plugins::EncodeIndex(idx));
  for (auto& [name, bytes] : files) testing::WriteFile(dir / name, bytes);
}

TEST(RegistrySources, HttpLayeredOverLocalThroughRegistry) {
  TempDir t;
  auto web = t.path() / "web";
  auto local = t.path() / "local";
  // a.shared appears in both registries with different names and contents, so the result shows
  // which layer wins.
  writeRegistry(web, {listing("a.shared", "From web", "packages/a.tvx", "web a"), listing("b.web", "Web only", "packages/b.tvx", "web b")},
                {{"packages/a.tvx", "web a"}, {"packages/b.tvx", "web b"}});
  writeRegistry(local, {listing("a.shared", "From local", "packages/a.tvx", "local a"), listing("c.local", "Local only", "packages/c.tvx", "local c")},
                {{"packages/a.tvx", "local a"}, {"packages/c.tvx", "local c"}});
  PyServer server(web);
  ASSERT_GT(server.port(), 0);

  auto http = std::make_shared<plugins::HTTPSource>(server.base());
  auto ctx = base::Context::Background();
  auto raw = http->Index(ctx);
  ASSERT_TRUE(raw.ok()) << raw.error().message();
  // Index returns the served bytes unchanged.
  EXPECT_EQ(*raw, testing::ReadFile(web / "index.json"));
  auto pkg = http->Package(ctx, "packages/b.tvx");
  ASSERT_TRUE(pkg.ok()) << pkg.error().message();
  EXPECT_EQ(*pkg, "web b");
  auto gone = http->Package(ctx, "packages/none.tvx");
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().message(), "registry answered 404");
  // A path that leaves the registry is refused by safeRel before any fetch.
  auto unsafe = http->Package(ctx, "../index.json");
  ASSERT_FALSE(unsafe.ok());
  EXPECT_EQ(unsafe.error().message(), "unsafe artifact path \"../index.json\"");

  // The sources are in order, web first and then local. The expected names show that the first
  // source wins for a shared id and that each artifact path is prefixed with "@<position>/" of the
  // source that listed it.
  auto layered = std::make_shared<plugins::LayeredSource>(
      std::vector<plugins::SourcePtr>{http, std::make_shared<plugins::DirSource>(local.string())});
  plugins::Registry reg(layered, "");
  ASSERT_TRUE(reg.Refresh(ctx).ok());
  auto idx = reg.Index();
  ASSERT_TRUE(idx && idx->Listings);
  std::vector<std::string> names;
  for (const auto& l : *idx->Listings) names.push_back(l.ID + "=" + l.Name.In("en") + "@" + l.Releases[0].Artifact.File);
  EXPECT_EQ(names, (std::vector<std::string>{"a.shared=From web@@0/packages/a.tvx", "b.web=Web only@@0/packages/b.tvx",
                                             "c.local=Local only@@1/packages/c.tvx"}));
  for (const auto& [id, want] : std::vector<std::pair<std::string, std::string>>{
           {"a.shared", "web a"}, {"b.web", "web b"}, {"c.local", "local c"}}) {
    // Download follows the "@n/" prefix back to its source, so a.shared comes from the web copy.
    auto got = reg.Download(ctx, reg.Listing(id)->Releases[0]);
    ASSERT_TRUE(got.ok()) << id << ": " << got.error().message();
    EXPECT_EQ(*got, want);
  }
  // A package changed on the server after listing is refused.
  testing::WriteFile(web / "packages/b.tvx", "web B");
  auto tampered = reg.Download(ctx, reg.Listing("b.web")->Releases[0]);
  ASSERT_FALSE(tampered.ok());
  EXPECT_EQ(tampered.error().message(), "tampered: the downloaded package does not match the registry's checksum");
}

TEST(RegistrySources, CommunityIndexMustVerifyWithTheCommunityKey) {
  TempDir t;
  plugins::PluginListing l = listing("acme.lamp", "Lamp", "packages/l.tvx", "lamp");
  l.Publisher = "acme";
  l.Releases[0].Manifest.ID = "acme.lamp";
  l.Releases[0].Manifest.Publisher = "acme";
  l.Releases[0].Artifact.KeyID = "test-community";
  writeRegistry(t.path(), {l}, {});
  std::string index = testing::ReadFile(t.path() / "index.json");
  auto pair = base::Ed25519Generate();
  ASSERT_TRUE(pair.ok());
  // The signature covers the exact bytes of index.json, so any change to that file breaks it.
  auto sig = base::Ed25519Sign(pair->private_key, index);
  ASSERT_TRUE(sig.ok());
  auto writeSig = [&](const std::string& keyId) {
    plugins::IndexSignature s{keyId, base::Base64Encode(*sig)};
    testing::WriteFile(t.path() / "index.sig", *base::ToJson(s));
  };
  writeSig("test-community");
  plugins::KeyTables keys;
  // The key table maps a key id to a Base64 public key; the id must match the keyId in index.sig.
  keys.community["test-community"] = base::Base64Encode(pair->public_key);
  auto dir = std::make_shared<plugins::DirSource>(t.path().string());
  plugins::CommunitySource src(dir, [] { return true; }, keys);
  auto ctx = base::Context::Background();

  auto got = src.Index(ctx);
  ASSERT_TRUE(got.ok()) << got.error().message();
  auto idx = plugins::DecodeIndex(*got);
  ASSERT_TRUE(idx.ok() && idx->Listings && idx->Listings->size() == 1u);
  // Listings read through CommunitySource are marked with the source "community".
  EXPECT_EQ((*idx->Listings)[0].Source, "community");

  std::string changed = index;
  // One character changes and the length stays the same, so only the signature check catches the
  // edit.
  changed[changed.find("Lamp")] = 'D';
  testing::WriteFile(t.path() / "index.json", changed);
  got = src.Index(ctx);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "the community index signature does not verify");

  testing::WriteFile(t.path() / "index.json", index);
  // The index is restored, but the signature now names a key id that is missing from the table.
  writeSig("someone-else");
  got = src.Index(ctx);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "the community index is signed with an unknown key (someone-else)");
}

}  // namespace
}  // namespace tarvel
