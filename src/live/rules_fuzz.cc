// Fuzz target for the spatial rule file (spatial_rules.json) as a restored backup brings
// it back: any bytes as the file. The rule store opens it (a file it cannot use is set
// aside), lists and explains every rule, and stores one more; a new store over the file
// it wrote reads the same rules and revision. The rules never run (the engine is off).
// Built as a libFuzzer binary with TARVEL_FUZZ=ON, and as the plain test
// rules_fuzz_replay.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <tuple>

#include "base/fuzz_files.h"
#include "live/spatial_auto.h"
#include "live/spatial_test_home.h"

using namespace tarvel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static std::shared_ptr<live::testing::FakeHome> home = std::make_shared<live::testing::FakeHome>();
  base::FuzzFiles& files = base::FuzzFiles::Fresh();
  const std::string path =
      files.Put(live::kSpatialRulesFile, std::string_view(reinterpret_cast<const char*>(data), size));
  std::size_t rules = 0;
  std::int64_t revision = 0;
  {
    live::AutomationsPtr a = live::NewAutomations(home, path, nullptr, base::TimeZone::UTC(), false);
    for (const live::SpatialRule& r : a->List().first) (void)a->Explain(r);
    live::SpatialRule r;
    r.ID = "fuzz-lights";
    r.Name = "Lights";
    r.Enabled = true;
    r.Trigger.Kind = "room_occupied";
    r.Trigger.RoomID = "living";
    live::RuleAction act;
    act.Target.RoomID = "living";
    act.Target.DeviceType = "light";
    act.Action = "turnOn";
    r.Actions.push_back(act);
    (void)a->Put(r);
    std::tie(std::ignore, revision) = a->List();
    rules = a->List().first.size();
  }
  live::AutomationsPtr again = live::NewAutomations(home, path, nullptr, base::TimeZone::UTC(), false);
  auto [list, rev] = again->List();
  // A store that could not set a damaged file aside writes nothing and reads nothing new.
  if (base::Exists(path) && (list.size() != rules || rev != revision)) __builtin_trap();
  return 0;
}
