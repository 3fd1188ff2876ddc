// Fuzz target for inspect and the package report: any bytes inspected (with and without
// the key they may be signed with) give the inspection or an error, and the report never
// fails; what inspect and the report print for a person holds no control character but
// its line ends, whatever the package holds. Built as a libFuzzer binary with
// TARVEL_FUZZ=ON, and as the plain test inspect_fuzz_replay.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>

#include "plugins/report.h"
#include "pluginkit/inspect.h"
#include "pluginkit/pluginkit.h"

namespace {

bool printable(const std::string& text) {
  return std::none_of(text.begin(), text.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\n') || b == 0x7F;
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvel;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // The key of the seed packages (seed 32 bytes of 0x01), under the id they use.
  const plugins::KeyTable keys = {{"fuzz", "iojj3XQJ8ZX9UtstPLpdcspnCb8dlBIb83SIAbQPb1w="}};
  for (const plugins::KeyTable& trusted : {plugins::KeyTable{}, keys}) {
    auto info = pluginkit::Inspect(bytes, trusted);
    if (info.ok()) {
      auto pkg = plugins::Open(bytes);
      if (!pkg.ok()) __builtin_trap();  // Inspect opened the same bytes
      std::ostringstream out;
      pluginkit::inspectText(out, *info, *pkg);
      if (!printable(out.str())) __builtin_trap();
    }
    plugins::Report report = plugins::ReportPackage(bytes, trusted);
    std::ostringstream out;
    pluginkit::printReport(out, report.ID, report.Version, report.OK, report.Checks);
    if (!printable(out.str())) __builtin_trap();
  }
  return 0;
}
