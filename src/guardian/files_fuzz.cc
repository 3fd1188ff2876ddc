// Fuzz target for the guardian's files as a restored backup brings them back: any bytes
// as the device cabinet (guardian/cabinet.json), the outage recovery state
// (guardian/recovery.json) and the incident records at once. Each is read as its
// component reads it (a file that cannot be used is set aside) and listed: the cabinet's
// records, the recovery policy and reports, every incident and each by its id. Built as
// a libFuzzer binary with TARVEL_FUZZ=ON, and as the plain test guardian_files_fuzz_replay.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/fuzz_files.h"
#include "guardian/cabinet.h"
#include "guardian/incidents.h"
#include "guardian/recovery.h"
#include "guardian/test_support.h"

using namespace tarvel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  base::FuzzFiles& files = base::FuzzFiles::Fresh();
  files.Put(std::string("guardian/") + guardian::kCabinetFile, bytes);
  files.Put(std::string("guardian/") + guardian::kRecoveryFile, bytes);
  const std::string incidents = guardian::incidentsFile(files.dir());
  files.Put(incidents.substr(files.dir().size() + 1), bytes);

  guardian::testing::FakeHome home;
  const base::Logger log{base::DiscardSink()};
  guardian::Cabinet cabinet(home, nullptr, nullptr, files.dir(), log);
  for (const guardian::DeviceRecord& r : cabinet.Records()) (void)cabinet.Record(r.Device);

  guardian::Executor exec = [](const base::Context&, const std::string&, const std::string&) {
    return guardian::ExecResult{std::nullopt, base::Error("no devices here")};
  };
  guardian::Recovery recovery(home, files.dir() + "/guardian", exec, log);
  (void)recovery.Policy();
  (void)recovery.Reports();
  (void)recovery.HoldsPersonal();

  for (const guardian::Incident& i : guardian::loadIncidents(incidents)) (void)guardian::incident(incidents, i.ID);
  return 0;
}
