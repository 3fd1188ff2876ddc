/*
 * Unit tests for the add-on store: repository slugs and address checks, archive extraction,
 * fetching through a fake HTTP client, YAML scalar resolution and parse limits, reading add-on
 * definitions and repositories, cookie stripping and MCP discovery entries. RawTar writes ustar
 * headers and a gzip wrapper itself, so tests control links, odd names and sizes. source turns a
 * string into the pull-style reader that extractRepo and TarGzReader take. Each test makes its own
 * temporary directory, so no files are shared between tests.
 */
#include <sys/stat.h>
#include <zlib.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "apps/cookie.h"
#include "apps/repo.h"
#include "apps/value.h"
#include "base/archive.h"
#include "base/deflate.h"
#include "base/files.h"

namespace tarvel::apps {
namespace {

using ::testing::ElementsAre;

// An expected "core" means that literal slug. Any other expected value only asks for eight
// lowercase hex digits. So case, surrounding spaces and one trailing slash must not change the
// listed address, while a ".git" suffix does.
TEST(RepoSlug, Table) {
  struct Case {
    std::string address, slug;
  } cases[] = {
      {"https://github.com/home-assistant/addons", "core"},
      {"  https://github.com/home-assistant/addons/ ", "core"},
      {"HTTPS://GITHUB.COM/HOME-ASSISTANT/ADDONS", "core"},
      {"https://github.com/home-assistant/addons.git", "hex"},
  };
  for (const Case& c : cases) {
    std::string slug = RepoSlug(c.address);
    if (c.slug == "core") {
      EXPECT_EQ(slug, "core") << c.address;
    } else {
      EXPECT_EQ(slug.size(), 8u);
      EXPECT_EQ(slug.find_first_not_of("0123456789abcdef"), std::string::npos);
    }
  }
  // A trailing slash is normalized away but ".git" is not, so these two forms of one repository
  // get different slugs.
  EXPECT_NE(RepoSlug("https://github.com/o/r"), RepoSlug("https://github.com/o/r.git"));
  EXPECT_EQ(RepoSlug("https://github.com/o/r"), RepoSlug("https://github.com/o/r/"));
}

// Only https on github.com with exactly an owner and a repository passes. Surrounding spaces, a
// ".git" suffix and a trailing slash are tolerated. Extra path segments, "." or "..", queries and
// fragments are refused.
TEST(ValidRepoURL, Table) {
  struct Case {
    const char* address;
    bool ok;
  } cases[] = {
      {"https://github.com/owner/repo", true},      {"https://github.com/owner/repo.git/", true},
      {" https://github.com/o-1/r_2.x ", true},     {"https://github.com/o/r/issues", false},
      {"http://github.com/o/r", false},             {"https://gitlab.com/o/r", false},
      {"https://github.com/o", false},              {"https://github.com/../r", false},
      {"https://github.com/o/..", false},           {"https://github.com/o/.", false},
      {"https://github.com/o/r?x=1", false},        {"https://github.com/o/r#frag", false},
      {"https://github.com/o/r/tree/main", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ValidRepoURL(c.address), c.ok) << c.address;
}

// A tar archive built by hand, so that links and odd names can be written.
struct RawTar {
  std::string bytes;
  // Writes one 512-byte ustar header. The name goes at 0 and the octal mode, uid and gid at 100,
  // 108 and 116. The size goes at 124 and is nonzero only for type '0'. Then come mtime at 136,
  // the type flag at 156, the link target at 157, and the "ustar" magic with version "00" at 257.
  // snprintf cuts a name longer than 99 bytes.
  void add(const std::string& name, char type, const std::string& data, const std::string& link = "") {
    char h[512] = {};
    std::snprintf(h, 100, "%s", name.c_str());
    std::snprintf(h + 100, 8, "%07o", 0644);
    std::snprintf(h + 108, 8, "%07o", 0);
    std::snprintf(h + 116, 8, "%07o", 0);
    std::snprintf(h + 124, 12, "%011lo", static_cast<unsigned long>(type == '0' ? data.size() : 0));
    std::snprintf(h + 136, 12, "%011o", 0);
    h[156] = type;
    std::snprintf(h + 157, 100, "%s", link.c_str());
    std::memcpy(h + 257, "ustar\0" "00", 8);
    // The checksum is summed with its own eight bytes set to spaces, as the format requires. It is
    // then stored as six octal digits and a NUL, which leaves its last byte a space.
    std::memset(h + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    std::snprintf(h + 148, 8, "%06o", sum);
    bytes.append(h, 512);
    if (type == '0') {
      bytes += data;
      // Pads the data to a whole block: 5 bytes get 507 zeros, while 512 bytes get none because of
      // the outer modulo.
      bytes.append((512 - data.size() % 512) % 512, '\0');
    }
  }
  std::string gzip() const {
    // Two zero blocks end the archive. The gzip member is written by hand: a 10-byte header
    // (magic, deflate method, no flags, zero mtime, unknown OS), the raw deflate stream, then
    // CRC-32 and the input length, each as four little-endian bytes.
    std::string all = bytes + std::string(1024, '\0');
    std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
    out += base::DeflateRaw(all).value();
    uLong crc = crc32(0, reinterpret_cast<const Bytef*>(all.data()), all.size());
    for (int i = 0; i < 4; ++i) out += static_cast<char>((crc >> (8 * i)) & 0xff);
    for (int i = 0; i < 4; ++i) out += static_cast<char>((all.size() >> (8 * i)) & 0xff);
    return out;
  }
};

// Returns a reader that copies up to n bytes per call and returns 0 once the data is used up. The
// position sits behind a shared_ptr, so every copy of the std::function advances the same offset.
// pos never passes data.size(), so the subtraction cannot wrap.
std::function<base::Result<std::size_t>(char*, std::size_t)> source(const std::string& data) {
  auto pos = std::make_shared<std::size_t>(0);
  return [data, pos](char* buf, std::size_t n) -> base::Result<std::size_t> {
    std::size_t take = std::min(n, data.size() - *pos);
    std::memcpy(buf, data.data() + *pos, take);
    *pos += take;
    return take;
  };
}

TEST(ExtractRepo, KeepsOnlyTheStoresFiles) {
  RawTar t;
  const std::string cfg = "slug: a\nname: A\nversion: '1'\n";
  t.add("top/", '5', "");
  t.add("top/repository.yaml", '0', "name: R\n");
  t.add("top/a/config.yaml", '0', cfg);
  t.add("top/a/icon.png", '0', "png");
  t.add("top/a/translations/en.yaml", '0', "x: y\n");
  t.add("top/a/translations/en.yml", '0', "x: y\n");
  t.add("top/a/b/translations/en.yaml", '0', "x: y\n");
  t.add("top/a/b/c/README.md", '0', "too deep\n");
  t.add("top/a/run.sh", '0', "#!/bin/sh\n");
  t.add("top/.github/config.yaml", '0', cfg);
  t.add("top/a/.hidden/config.yaml", '0', cfg);
  t.add("top/../../etc/config.yaml", '0', cfg);
  t.add("top/b/config.yaml", '2', "", "/etc/passwd");
  t.add("top/c/config.yaml", '1', "", "top/a/config.yaml");
  t.add("top/big/README.md", '0', std::string((4 << 20) + 1, 'x'));
  t.add("top/edge/README.md", '0', std::string(4 << 20, 'x'));
  base::TempDir dir = base::TempDir::Make().value();
  const std::string dest = dir.Join("copy");
  ASSERT_TRUE(base::MkdirAll(dest, 0755).ok());
  ASSERT_TRUE(extractRepo(source(t.gzip()), dest).ok());
  std::vector<std::string> files;
  // Collects every non-directory entry and marks anything other than a regular file with "@", so a
  // link that got through would fail the match.
  ASSERT_TRUE(base::Walk(dest, [&](const base::WalkEntry& e) -> base::Result<base::WalkAction> {
                if (!e.path.empty() && e.info.kind != base::FileKind::kDir) files.push_back(e.path + (e.info.kind == base::FileKind::kFile ? "" : "@"));
                return base::WalkAction::kContinue;
              }).ok());
  std::sort(files.begin(), files.end());
  EXPECT_THAT(files, ElementsAre("a/config.yaml", "a/icon.png", "a/translations/en.yaml", "edge/README.md",
                                 "etc/config.yaml", "repository.yaml"));
  EXPECT_EQ(base::ReadFile(dest + "/a/config.yaml").value(), cfg);
}

TEST(ExtractRepo, Failures) {
  base::TempDir dir = base::TempDir::Make().value();
  // Plain text, a bare tar, half a gzip stream and a stream with one flipped byte must each fail,
  // and the bare tar must leave nothing written.
  EXPECT_FALSE(extractRepo(source("not gzip at all"), dir.path()).ok());
  RawTar t;
  t.add("top/a/config.yaml", '0', "x");
  // A tar archive without gzip around it is refused too.
  base::Status plain = extractRepo(source(t.bytes + std::string(1024, '\0')), dir.path());
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error().message(), "gzip: invalid header");
  EXPECT_FALSE(base::Exists(dir.Join("a/config.yaml")));
  std::string gz = t.gzip();
  EXPECT_FALSE(extractRepo(source(gz.substr(0, gz.size() / 2)), dir.path()).ok());
  // XOR with 0x55 changes a byte in the middle of the compressed data, which the inflater or the
  // trailer's CRC-32 has to catch.
  gz[gz.size() / 2] ^= 0x55;
  EXPECT_FALSE(extractRepo(source(gz), dir.path()).ok());
}

// The 1 MiB limit counts bytes skipped past an unread entry. The first Next returns the 3 MiB
// entry, and moving past it to the next entry exceeds the limit.
TEST(TarGzReader, CountsSkippedBytes) {
  RawTar t;
  t.add("top/skipped", '0', std::string(3 << 20, '\0'));
  t.add("top/after", '0', "x");
  base::TarGzReader r(source(t.gzip()), 1 << 20);
  base::Result<std::optional<base::TarEntry>> first = r.Next();
  ASSERT_TRUE(first.ok());
  base::Result<std::optional<base::TarEntry>> second = r.Next();
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(), "archive too large");
}

// An archive host that hands its reply over in small pieces, as a slow network would.
class PiecesClient : public base::HttpClient {
 public:
  int status = 200;
  std::string text = "200 OK", body;
  std::vector<std::string> urls;
  // Records every requested URL and answers with the configured status, text and body, whatever
  // the request asks for.
  base::Result<base::HttpResponse> Do(const base::Context&, const base::HttpRequest& req) override {
    urls.push_back(req.url);
    base::HttpResponse r;
    r.status = status;
    r.status_text = text;
    r.body = body;
    return r;
  }
  // Delivers the head with an empty body first, then the body in 97-byte chunks, so chunk edges
  // fall at arbitrary points of the compressed stream.
  base::Status DoStream(const base::Context& ctx, const base::HttpRequest& req, const HeadFn& onHead,
                        const ChunkFn& onChunk) override {
    TRY(base::HttpResponse r, Do(ctx, req));
    std::string b = std::move(r.body);
    r.body.clear();
    RETURN_IF_ERROR(onHead(r));
    for (std::size_t i = 0; i < b.size(); i += 97) RETURN_IF_ERROR(onChunk(std::string_view(b).substr(i, 97)));
    return base::Ok();
  }
};

TEST(StoreFetch, ReplacesTheCopyOnlyWhenWhole) {
  base::TempDir dir = base::TempDir::Make().value();
  auto client = std::make_shared<PiecesClient>();
  Store store;
  store.Dir = dir.path();
  store.Client = client;
  store.ArchiveBase = "http://archive.test/";
  RawTar t;
  t.add("top/a/config.yaml", '0', "slug: a\nname: A\nversion: '1'\n");
  t.add("top/a/README.md", '0', std::string(300000, 'r'));
  // Trailing bytes after the gzip stream still have to be read for the transfer to end.
  client->body = t.gzip() + std::string(5000, '\0');
  // The address is trimmed and its trailing slash dropped. The archive path uses the owner and
  // repository without ".git", while Repo.URL keeps it. The copy lives under Dir in a folder named
  // by RepoSlug.
  Repo r = store.Fetch(base::Context::Background(), " https://github.com/o/r.git/ ").value();
  EXPECT_EQ(client->urls.back(), "http://archive.test/o/r/tar.gz/HEAD");
  EXPECT_EQ(r.URL, "https://github.com/o/r.git");
  ASSERT_EQ(r.Apps.size(), 1u);
  const std::string copy = dir.Join(RepoSlug("https://github.com/o/r.git"));
  EXPECT_EQ(base::ReadFile(copy + "/a/README.md").value().size(), 300000u);

  // A non-200 status becomes an error naming the address and the status text.
  client->status = 404;
  client->text = "404 Not Found";
  EXPECT_EQ(store.Fetch(base::Context::Background(), "https://github.com/o/r.git").error().message(),
            "https://github.com/o/r.git answered 404 Not Found");
  client->status = 200;
  std::string gz = t.gzip();
  // Dropping the last 40 bytes cuts off the trailer and the end of the stream, so the fetch fails.
  // It must leave the earlier copy in place and no leftover ".new" folder.
  client->body = gz.substr(0, gz.size() - 40);
  EXPECT_FALSE(store.Fetch(base::Context::Background(), "https://github.com/o/r.git").ok());
  EXPECT_TRUE(base::Exists(copy + "/a/config.yaml"));
  EXPECT_FALSE(base::Exists(copy + ".new"));
  EXPECT_EQ(store.Fetch(base::Context::Background(), "https://github.com/o/r/issues").error().message(),
            "only GitHub repositories (https://github.com/owner/repository) for now");
}

// A leading zero stays decimal ("010" is 10), while 0x and 0o mean hex and octal. One past the
// int64 maximum falls to a float. "yes", underscores and a bare "0x" stay text, and both "~" and
// the empty scalar are null. Floats print in shortest form, with +Inf, -Inf and NaN for the
// specials.
TEST(ResolveScalar, Table) {
  struct Case {
    std::string in;
    Value::Kind kind;
    std::string text;  // AsText of the result, or the bool
  } cases[] = {
      {"10", Value::Kind::kInt, "10"},          {"-7", Value::Kind::kInt, "-7"},
      {"0x1F", Value::Kind::kInt, "31"},        {"0o17", Value::Kind::kInt, "15"},
      {"010", Value::Kind::kInt, "10"},         {"9223372036854775807", Value::Kind::kInt, "9223372036854775807"},
      {"9223372036854775808", Value::Kind::kFloat, "9.223372036854776e+18"},
      {"1.10", Value::Kind::kFloat, "1.1"},      {"1e6", Value::Kind::kFloat, "1e+06"},
      {"123456.0", Value::Kind::kFloat, "123456"}, {".5", Value::Kind::kFloat, "0.5"},
      {"-.inf", Value::Kind::kFloat, "-Inf"},    {".inf", Value::Kind::kFloat, "+Inf"},
      {".NaN", Value::Kind::kFloat, "NaN"},      {"true", Value::Kind::kBool, ""},
      {"FALSE", Value::Kind::kBool, ""},         {"yes", Value::Kind::kText, "yes"},
      {"~", Value::Kind::kNull, ""},             {"", Value::Kind::kNull, ""},
      {"1.2.3", Value::Kind::kText, "1.2.3"},    {"0x", Value::Kind::kText, "0x"},
      {"1_000", Value::Kind::kText, "1_000"},    {"+12", Value::Kind::kInt, "12"},
  };
  for (const Case& c : cases) {
    Value v = ResolveScalar(c.in);
    EXPECT_EQ(v.kind, c.kind) << c.in;
    if (c.kind != Value::Kind::kBool && c.kind != Value::Kind::kNull) {
      EXPECT_EQ(AsText(&v), c.text) << c.in;
    }
  }
}

// Quoted scalars and the !!str tag keep text, and an unquoted 1.10 is a float printed as 1.1. A
// block scalar keeps its trailing newline and is not read as flow. AsTextList keeps only the text
// items of a list, and AsInt truncates 2.5 to 2.
TEST(ParseYAML, QuotedTextsAndNesting) {
  Value v = ParseYAML("a: '1.10'\nb: \"10\"\nc: 1.10\nd: !!str 5\ne: |\n  [[[ not flow\nf: [1, 2.5, x]\n").value();
  EXPECT_EQ(v.Find("a")->kind, Value::Kind::kText);
  EXPECT_EQ(v.Find("b")->text, "10");
  EXPECT_EQ(AsText(v.Find("c")), "1.1");
  EXPECT_EQ(v.Find("d")->kind, Value::Kind::kText);
  EXPECT_EQ(v.Find("e")->text, "[[[ not flow\n");
  EXPECT_EQ(AsTextList(v.Find("f")), std::vector<std::string>{"x"});
  EXPECT_EQ(AsInt(&v.Find("f")->list[1], 0), 2);
  // Deep nesting is refused before yaml-cpp's recursive parser sees it.
  EXPECT_FALSE(ParseYAML(std::string(100000, '[')).ok());
  // Seventy nested block mappings are refused and thirty accepted, so the depth limit lies between
  // them.
  std::string deep;
  for (int i = 0; i < 70; ++i) deep += std::string(i, ' ') + "k:\n";
  EXPECT_FALSE(ParseYAML(deep).ok());
  std::string fine;
  for (int i = 0; i < 30; ++i) fine += std::string(i, ' ') + "k:\n";
  EXPECT_TRUE(ParseYAML(fine).ok());
  // Aliases expanding without end are cut off.
  std::string laughs = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  // Each of b to k repeats the previous anchor six times, so k would expand to 10 times 6 to the
  // 10th, 604,661,760 scalars.
  for (char c = 'b'; c <= 'k'; ++c)
    laughs += std::string(1, c) + ": &" + c + " [" + std::string("*") + char(c - 1) + ", *" + char(c - 1) + ", *" +
              char(c - 1) + ", *" + char(c - 1) + ", *" + char(c - 1) + ", *" + char(c - 1) + "]\n";
  EXPECT_FALSE(ParseYAML(laughs).ok());
}

void put(const std::string& path, const std::string& text) { ASSERT_TRUE(base::WriteFileAtomic(path, text).ok()); }

TEST(ReadApp, Definitions) {
  base::TempDir dir = base::TempDir::Make().value();
  put(dir.Join("a/config.yaml"),
      "slug: alpha\nname: Alpha\nversion: 1.10\narch: [aarch64, 3]\n"
      "map: ['config:rw', ssl, {type: app_config}, 5]\n"
      "ports: {80/tcp: null, 8123/tcp: 8123}\nschema: false\ninit: false\n"
      "environment: {A: 1, B: true, C: x}\noptions: {level: info}\n");
  // Unquoted 1.10 becomes version "1.1", and arch keeps only text. map accepts "type:rw", a bare
  // type that defaults to read-only, and an object whose app_config type is renamed addon_config;
  // it drops the number 5. A null port stays unset, and environment values become text. Unset
  // ingress port, timeout and stage take 8099, 10 and stable.
  App a = ReadApp(dir.Join("a"), "r1").value();
  EXPECT_EQ(a.Slug, "r1_alpha");
  EXPECT_EQ(a.Version, "1.1");
  EXPECT_EQ(a.Arch, std::vector<std::string>{"aarch64"});
  ASSERT_EQ(a.Map.size(), 3u);
  EXPECT_EQ(a.Map[0].Type, "config");
  EXPECT_FALSE(a.Map[0].ReadOnly);
  EXPECT_TRUE(a.Map[1].ReadOnly);
  EXPECT_EQ(a.Map[2].Type, "addon_config");
  EXPECT_TRUE(a.Map[2].ReadOnly);
  EXPECT_FALSE(a.Ports["80/tcp"].has_value());
  EXPECT_EQ(a.Ports["8123/tcp"], 8123);
  EXPECT_TRUE(a.Schema.is_bool());
  EXPECT_EQ(a.Init, false);
  EXPECT_EQ(a.Environment["A"], "1");
  EXPECT_EQ(a.Environment["B"], "true");
  EXPECT_EQ(a.IngressPort, 8099);
  EXPECT_EQ(a.Timeout, 10);
  EXPECT_EQ(a.Stage, "stable");

  // In JSON a numeric slug and version become text, and 8099.9 and 1e6 are truncated to whole
  // numbers.
  put(dir.Join("j/config.json"), R"({"slug":123,"name":"J","version":2,"ingress_port":8099.9,"timeout":1e6})");
  App j = ReadApp(dir.Join("j"), "r1").value();
  EXPECT_EQ(j.AddonSlug, "123");
  EXPECT_EQ(j.Version, "2");
  EXPECT_EQ(j.IngressPort, 8099);
  EXPECT_EQ(j.Timeout, 1000000);

  // Not add-ons: a capital or hyphen in the slug, no version, a bad YAML file beside a
  // good JSON one, no configuration at all.
  put(dir.Join("b1/config.yaml"), "slug: Beta\nname: B\nversion: '1'\n");
  put(dir.Join("b2/config.yaml"), "slug: be-ta\nname: B\nversion: '1'\n");
  put(dir.Join("b3/config.yaml"), "slug: beta\nname: B\n");
  put(dir.Join("b4/config.yaml"), "slug: [beta\n");
  put(dir.Join("b4/config.json"), R"({"slug":"beta","name":"B","version":"1"})");
  for (const char* name : {"b1", "b2", "b3"}) EXPECT_EQ(ReadApp(dir.Join(name), "r").error().message(), "not an add-on");
  // b4 fails although its config.json is valid, so a config.yaml that does not parse is not passed
  // over for the JSON file.
  EXPECT_FALSE(ReadApp(dir.Join("b4"), "r").ok());
  EXPECT_EQ(ReadApp(dir.Join("none"), "r").error().message(), "file does not exist");
}

// The folder starting with a dot is skipped, and repository.json supplies the name and maintainer.
// Apps sort by lower-cased name, so "Alpha" precedes "beta". FetchedAt is 20 characters of text.
TEST(StoreRead, SortsByLowerCaseName) {
  base::TempDir dir = base::TempDir::Make().value();
  put(dir.Join("s/x/config.yaml"), "slug: b\nname: beta\nversion: '1'\n");
  put(dir.Join("s/y/config.yaml"), "slug: a\nname: Alpha\nversion: '1'\n");
  put(dir.Join("s/.z/config.yaml"), "slug: c\nname: Hidden\nversion: '1'\n");
  put(dir.Join("s/repository.json"), R"({"name":"Repo","maintainer":"me"})");
  Store store;
  store.Dir = dir.path();
  Repo r = store.Read("s").value();
  EXPECT_EQ(r.Name, "Repo");
  EXPECT_EQ(r.Maintainer, "me");
  ASSERT_EQ(r.Apps.size(), 2u);
  EXPECT_EQ(r.Apps[0].Name, "Alpha");
  EXPECT_EQ(r.FetchedAt.size(), 20u);
  EXPECT_FALSE(store.Read("missing").ok());
}

// A piece goes only when its text before "=" is exactly the name. So "tarvel_session =x" keeps its
// space and stays, while a bare "tarvel_session" goes. Empty pieces between ";;" vanish, pieces
// are trimmed, and the headers merge into one.
TEST(StripCookie, Table) {
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> out;
  } cases[] = {
      {{"a=1; tarvel_session=s", "b=2"}, {"a=1; b=2"}},
      {{"tarvel_session=s"}, {}},
      {{"tarvel_session =x;;  c=3 "}, {"tarvel_session =x; c=3"}},
      {{"tarvel_session"}, {}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    base::Headers h;
    for (const std::string& v : c.in) h.Add("Cookie", v);
    stripCookie(h, "tarvel_session");
    EXPECT_EQ(h.Values("Cookie"), c.out);
  }
}

// Of six entries three pass: the capitalized service name, the port text "x" and the empty add-on
// name each drop one. A URL supplies host, port and path, and a URL without a port gets 80 and the
// path "/mcp". access_token wins over token, and a file that is not valid JSON gives an empty
// list.
TEST(ReadMCPAnnouncements, Entries) {
  base::TempDir dir = base::TempDir::Make().value();
  put(dir.Join("discovery.json"), R"([
    {"service":"mcp","addon":"a","config":{"url":"http://192.168.1.20:9000/sse"}},
    {"service":"mcp_server","addon":"b","config":{"url":"https://192.168.1.20"}},
    {"service":"mcp","addon":"c","config":{"host":"h","port":"x"}},
    {"service":"model_context_protocol","addon":"d","config":{"host":"h","port":"7","path":"/p","token":"t1","access_token":"t2"}},
    {"service":"MCP","addon":"e","config":{"host":"h","port":7}},
    {"service":"mcp","addon":"","config":{"host":"h","port":7}}
  ])");
  std::vector<MCPAnnouncement> got = ReadMCPAnnouncements(dir.path());
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Host, "192.168.1.20");
  EXPECT_EQ(got[0].Port, 9000);
  EXPECT_EQ(got[0].Path, "/sse");
  EXPECT_EQ(got[1].Port, 80);
  EXPECT_EQ(got[1].Path, "/mcp");
  EXPECT_EQ(got[2].Addon, "d");
  EXPECT_EQ(got[2].Path, "/p");
  EXPECT_EQ(got[2].Token, "t2");
  put(dir.Join("discovery.json"), "{");
  EXPECT_TRUE(ReadMCPAnnouncements(dir.path()).empty());
}

}  // namespace
}  // namespace tarvel::apps
