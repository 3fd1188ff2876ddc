// Fuzz target for what the components read from outside: any bytes as a plan request
// with its presence sets and host facts (one JSON object), as a catalog document, as the
// host agent's component report and status, and as a component's settings file. The
// planner's result keeps its rules (final sorted and unique, every install in it, no
// component both installed and removed, OK only without blocking problems or choices),
// and a settings file read, written and read again gives the same settings. Built as a
// libFuzzer binary with TARVEL_FUZZ=ON, and as the plain test plan_fuzz_replay.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/fuzz_files.h"
#include "modules/host.h"
#include "modules/plan.h"

using namespace tarvel;

namespace {

struct Input {
  modules::Request Req;
  std::vector<std::string> Present, Elsewhere, External;
  modules::Host Host;
};
void jsonFields(base::JsonRecord& r, Input& in) {
  r.Name("fuzz.Input")
      .Field("request", in.Req)
      .Field("present", in.Present)
      .Field("elsewhere", in.Elsewhere)
      .Field("external", in.External)
      .Field("host", in.Host);
}

void check(const modules::Plan& p) {
  if (!std::is_sorted(p.Final.begin(), p.Final.end())) __builtin_trap();
  if (std::adjacent_find(p.Final.begin(), p.Final.end()) != p.Final.end()) __builtin_trap();
  for (const modules::Change& ch : p.Install) {
    if (!std::binary_search(p.Final.begin(), p.Final.end(), ch.ID)) __builtin_trap();
    for (const modules::Change& r : p.Remove)
      if (r.ID == ch.ID) __builtin_trap();
  }
  const bool blocked =
      std::any_of(p.Problems.begin(), p.Problems.end(), [](const modules::Problem& pr) { return pr.Blocking; });
  if (p.OK && (blocked || !p.Choices.empty())) __builtin_trap();
  if (!base::ToJson(p).ok()) __builtin_trap();
}

void plan(const modules::Catalog& c, const Input& in) {
  modules::Presence sets;
  for (const std::string& id : in.Present) sets.Present[id] = true;
  for (const std::string& id : in.Elsewhere) sets.Elsewhere[id] = true;
  for (const std::string& key : in.External) sets.External[key] = true;
  check(c.Plan(sets, in.Host, in.Req));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  Input in;
  if (base::DecodeJson(bytes, in).ok()) plan(modules::Default(), in);
  if (base::Result<modules::Catalog> c = modules::Load(bytes); c.ok()) {
    plan(*c, Input{});
    for (const modules::Module& m : c->Modules) {
      Input one;
      one.Req.Add = {m.ID};
      plan(*c, one);
    }
  }
  if (base::Result<base::Json> status = base::ParseJson(bytes); status.ok()) (void)modules::HostFacts(&*status);

  base::FuzzFiles& files = base::FuzzFiles::Fresh();
  files.Put("apply/modules.json", bytes);
  (void)modules::ReadHostModules(files.dir());
  // The settings round trip syncs to disk, so it runs for inputs that look like one.
  if (bytes.find('=') == std::string_view::npos || bytes.find('{') != std::string_view::npos) return 0;
  files.Put("modules/x.env", bytes);
  const std::map<std::string, std::string> env = modules::ReadEnv(files.dir(), "x");
  std::vector<std::string> keys;
  for (const auto& [k, _] : env) keys.push_back(k);
  if (!modules::WriteEnv(files.dir(), "x", env, keys).ok()) __builtin_trap();
  std::map<std::string, std::string> kept;
  for (const auto& [k, v] : env)
    if (!v.empty()) kept[k] = v;
  if (modules::ReadEnv(files.dir(), "x") != kept) __builtin_trap();
  return 0;
}
