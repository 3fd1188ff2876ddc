// The developers' permission table (docs/developers/permissions.md) against the catalog:
// one row per catalog entry, in catalog order, with its label, explanation, sensitivity,
// the tiers that may hold it and its notes, so the page never drifts from what Tarvel
// grants.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "base/files.h"
#include "plugins/permissions.h"

namespace tarvel::plugins {
namespace {

bool in(const std::vector<std::string>& ids, const std::string& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

std::string tiers(const std::string& id) {
  if (neverGrantedPermissions().contains(id)) return "never granted";
  if (in(officialOnlyPermissions(), id)) return "official only";
  if (communityClosedPermissions().contains(id)) return "official, local development";
  return "official, local development, community";
}

std::string notes(const Permission& p) {
  std::vector<std::string> n;
  if (p.Def.Acts) n.push_back("acts");
  if (p.Def.OptionalOnly) n.push_back("optional only");
  if (p.Def.Stability == "experimental") n.push_back("experimental");
  if (experimentalActionPermissions().contains(p.ID)) n.push_back("needs experimental plugin actions");
  std::string out;
  for (const std::string& s : n) out += (out.empty() ? "" : ", ") + s;
  return out;
}

TEST(PermissionsDoc, TableMatchesTheCatalog) {
  auto text = base::ReadFile(std::string(TARVEL_SOURCE_DIR) + "/docs/developers/permissions.md");
  ASSERT_TRUE(text.ok()) << text.error().message();
  std::vector<std::string> rows;
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with("| `")) rows.push_back(line);

  const std::vector<Permission>& catalog = permissionCatalog().Rows();
  ASSERT_EQ(rows.size(), catalog.size());
  for (std::size_t i = 0; i < catalog.size(); ++i) {
    const Permission& p = catalog[i];
    const std::string want = "| `" + p.ID + "` | **" + p.Def.Label.In("en") + "**: " + p.Def.Explain.In("en") +
                             " | " + p.Def.Sensitivity + " | " + tiers(p.ID) + " | " + notes(p) + " |";
    EXPECT_EQ(rows[i], want) << "row " << i;
  }
}

}  // namespace
}  // namespace tarvel::plugins
