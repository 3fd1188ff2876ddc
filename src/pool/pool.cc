/*
 * Finds model files and names them, picks the pool members and their shares, and builds the two
 * command lines. ggufModels lists a directory and names each file through modelName, which checks
 * the result with validModel. chooseMembers fills each Member's Share, and shareText turns shares
 * into the text a caller joins into serverArgs' "-ts" list. No state is kept apart from the regex,
 * compiled once.
 */
#include "pool/pool.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <regex>

#include "base/text.h"

namespace tarvel::pool {

namespace {

// Only peers reporting 1 to 1023 MB are left out; a figure of 0 or less means none was reported
// and does not exclude.
constexpr std::int64_t kLowMemoryMB = 1024;

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  // A comma goes before every part but the first, so an empty list gives "" and {"a","b"} gives
  // "a,b".
  for (const std::string& p : parts) out += (out.empty() ? "" : ",") + p;
  return out;
}

}  // namespace

std::string envPath(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return "";
  std::string path(base::TrimSpace(v));
  std::error_code ec;
  // The error_code overload makes an unreadable path count as absent instead of throwing.
  if (path.empty() || !std::filesystem::exists(path, ec)) return "";
  return path;
}

bool validModel(std::string_view name) {
  // Each part must start with a lower-case letter or digit; only the tag after ':' may hold upper
  // case.
  static const std::regex re("^[a-z0-9][a-z0-9._-]{0,63}(/[a-z0-9][a-z0-9._-]{0,63})?(:[a-zA-Z0-9._-]{1,64})?$");
  return std::regex_match(name.begin(), name.end(), re);
}

std::string modelName(std::string_view fileName) {
  // With no '/', rfind gives npos and npos + 1 wraps to 0, so the whole name is kept.
  std::string_view base = fileName.substr(fileName.rfind('/') + 1);
  if (base.ends_with(".gguf")) base.remove_suffix(5);
  std::string name = lower(base);
  return validModel(name) ? name : "";
}

std::map<std::string, std::string> ggufModels(const std::string& dir) {
  std::map<std::string, std::string> out;
  if (dir.empty()) return out;
  std::error_code ec;
  std::vector<std::filesystem::path> files;
  // Iteration stops at the first error, and any error, including a missing dir, then returns an
  // empty map rather than a partial one.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().ends_with(".gguf")) files.push_back(it->path());
  if (ec) return {};
  // Sorting fixes which file wins a name clash: "A.gguf" and "a.gguf" both name "a", and the path
  // sorting later overwrites the earlier.
  std::sort(files.begin(), files.end());
  for (const auto& f : files)
    if (std::string name = modelName(f.filename().string()); !name.empty()) out[name] = f.string();
  return out;
}

void jsonFields(base::JsonRecord& r, Member& v) {
  r.Name("pool.member")
      .Field("node", v.Node)
      .Field("name", v.Name)
      .Field("memoryFreeMB", v.MemoryFreeMB, base::kJsonOmitEmpty)
      .Field("share", v.Share);
}

std::vector<Member> chooseMembers(const Member& self, const std::vector<Candidate>& peers) {
  std::vector<Member> out{self};
  for (const Candidate& c : peers) {
    // self is counted, so at most kMaxMembers - 1 peers are taken, in the order given.
    if (out.size() >= kMaxMembers) break;
    if (c.Status != "ACTIVE" || !c.HasRecord || !c.OffersRPC) continue;
    if (c.MemoryFreeMB > 0 && c.MemoryFreeMB < kLowMemoryMB) continue;
    out.push_back(Member{c.Node, c.Name, c.MemoryFreeMB, 0});
  }
  std::int64_t sum = 0, reporting = 0;
  for (const Member& m : out)
    if (m.MemoryFreeMB > 0) sum += m.MemoryFreeMB, ++reporting;
  // Members without a figure weigh the mean of those with one; when none report, each weighs 1,
  // giving equal shares.
  const std::int64_t avg = reporting > 0 ? sum / reporting : 1;
  auto weight = [avg](const Member& m) { return m.MemoryFreeMB > 0 ? m.MemoryFreeMB : avg; };
  std::int64_t total = 0;
  for (const Member& m : out) total += weight(m);
  // Integer division cuts each share down to thousandths, so the shares may sum below 1. With
  // weights 8192, 6144 and 4096 (total 18432), the shares are 444, 333 and 222 thousandths.
  for (Member& m : out) m.Share = static_cast<double>(weight(m) * 1000 / total) / 1000;
  return out;
}

std::string shareText(double share) {
  // Rounding to the nearest thousandth undoes the binary error of doubles, so 0.333 gives 333 and
  // not 332.
  auto k = static_cast<std::int64_t>(share * 1000 + 0.5);
  std::string out = std::to_string(k / 1000);
  if (std::int64_t frac = k % 1000; frac != 0) {
    // Adding 1000 pads the fraction to three digits: 50 becomes "1050", then "050", trimmed to
    // "05", giving "0.05".
    std::string digits = std::to_string(1000 + frac).substr(1);
    while (digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out;
}

std::vector<std::string> serverArgs(const std::string& file, int port, const std::vector<std::string>& workers,
                                    const std::vector<std::string>& shares) {
  std::string devices;
  // One device per worker, RPC0 to RPCn-1, in the same order as the --rpc list.
  for (std::size_t i = 0; i < workers.size(); ++i) devices += (i ? ",RPC" : "RPC") + std::to_string(i);
  return {"-m",      file,          "--host",   "127.0.0.1",   "--port", std::to_string(port),
          "-ngl",    "999",         "-c",       "4096",        "--jinja", "--rpc",
          joined(workers), "--device", devices, "-ts",         joined(shares)};
}

std::vector<std::string> workerArgs(int port) { return {"-H", "127.0.0.1", "-p", std::to_string(port)}; }

}  // namespace tarvel::pool
