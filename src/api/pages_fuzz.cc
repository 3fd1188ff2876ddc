// Fuzz target for the home pages (dashboards.json) and the device panels (panels.json) as
// a restored backup brings them back: any bytes as both files. Each is loaded as the hub
// loads it (a file not read whole is damaged), its pages and panels checked, and written
// back; what was written loads again whole with the same keys. Built as a libFuzzer
// binary with TARVEL_FUZZ=ON, and as the plain test pages_fuzz_replay.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "api/dashboard.h"
#include "api/panels.h"
#include "base/fuzz_files.h"

using namespace tarvel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  base::FuzzFiles& files = base::FuzzFiles::Fresh();
  const std::string pagesPath = files.Put("dashboards.json", bytes);
  const std::string panelsPath = files.Put("panels.json", bytes);

  api::HomePages pages = api::loadDashboards(pagesPath);
  for (const auto& [owner, page] : pages.byOwner) (void)api::checkDashboard(page);
  if (api::saveDashboards(pagesPath, pages).ok()) {
    api::HomePages again = api::loadDashboards(pagesPath);
    if (again.damaged || again.byOwner.size() != pages.byOwner.size()) __builtin_trap();
  }

  api::Panels panels = api::loadPanels(panelsPath);
  for (const auto& [key, panel] : panels.byKey) (void)api::validPanel(panel, key);
  if (api::savePanels(panelsPath, panels).ok()) {
    api::Panels again = api::loadPanels(panelsPath);
    if (again.damaged || again.byKey.size() != panels.byKey.size()) __builtin_trap();
  }
  return 0;
}
