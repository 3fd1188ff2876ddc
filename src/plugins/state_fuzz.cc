// Fuzz target for plugins/state.json with its journal, as a crash or a restored backup
// leaves it: any bytes as the file. The plugin manager opens over it (a damaged file is
// kept aside), lists its records and replays the journal (an interrupted install
// removed, an update rolled back, an uninstall finished); what it then saved opens again
// with the same records. No plugin code runs: the manager has no launcher. Built as a
// libFuzzer binary with TARVEL_FUZZ=ON, and as the plain test state_fuzz_replay.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/fuzz_files.h"
#include "base/platform.h"
#include "plugins/manager.h"

using namespace tarvel;

namespace {

base::Result<std::unique_ptr<plugins::Manager>> open(const std::string& dir) {
  plugins::Host host;
  host.TarvelVersion = "0.2.50";
  host.Platform = base::HostPlatform();
  host.Local = true;
  plugins::Flags flags;
  flags.LocalPluginDevelopment = true;
  return plugins::NewManager(dir, host, flags, plugins::Hooks{}, base::Logger(base::DiscardSink()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  base::FuzzFiles& files = base::FuzzFiles::Fresh();
  files.Put("plugins/state.json", std::string_view(reinterpret_cast<const char*>(data), size));
  const std::string dir = files.dir() + "/plugins";
  std::size_t records = 0;
  {
    base::Result<std::unique_ptr<plugins::Manager>> m = open(dir);
    if (!m.ok()) return 0;
    (void)(*m)->List();
    (void)(*m)->SafeMode();
    (void)(*m)->Recover(base::Context::Background());
    records = (*m)->List().size();
  }
  base::Result<std::unique_ptr<plugins::Manager>> again = open(dir);
  if (!again.ok() || (*again)->List().size() != records) __builtin_trap();
  return 0;
}
