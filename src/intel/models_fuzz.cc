// Fuzz target for the intelligence's model files as a restored backup brings them back:
// any bytes as every model file at once (anomalies, environment, relations, rollups,
// routines, suggestions, usage, zones and an episode day file). The intelligence opens
// over them (a file it cannot use is set aside), answers its views and runs one tick,
// which writes its models; it opens again over what it wrote. Built as a libFuzzer
// binary with TARVEL_FUZZ=ON, and as the plain test models_fuzz_replay.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/fuzz_files.h"
#include "intel/intel.h"
#include "intel/test_support.h"

using namespace tarvel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  intel::testing::FakeLive live;  // outlives both intelligences below
  intel::Flags flags;
  flags.Enabled = true;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  base::FuzzFiles& files = base::FuzzFiles::Fresh();
  for (const char* name : {intel::kAnomaliesFile, intel::kEnvironmentFile, intel::kRelationsFile, intel::kRollupsFile,
                           intel::kRoutinesFile, intel::kSuggestionsFile, intel::kUsageFile, intel::kZonesFile})
    files.Put(std::string("intel/") + name, bytes);
  files.Put("intel/episodes/2024-05-31.jsonl", bytes);
  const std::string dir = files.dir() + "/intel";
  {
    std::shared_ptr<intel::Intel> in = intel::Intel::New(live, dir, base::TimeZone::UTC(), flags,
                                                         base::Logger(base::DiscardSink()));
    (void)in->Anomalies(true);
    (void)in->Routines();
    (void)in->Suggestions(true);
    (void)in->Zones();
    (void)in->Relations("", "", "");
    (void)in->Usage(7);
    (void)in->Context();
    (void)in->Daily("2024-05-31");
    intel::EpisodeQuery q;
    q.Limit = 100;
    (void)in->Episodes(q);
    in->Tick();
  }
  std::shared_ptr<intel::Intel> again =
      intel::Intel::New(live, dir, base::TimeZone::UTC(), flags, base::Logger(base::DiscardSink()));
  (void)again->Anomalies(true);
  return 0;
}
