// The guardian's cabinet tests' fixture: a cabinet over a fake home, identities the test
// sets and a usage source that records what it was asked.
#pragma once

#include <sys/stat.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "guardian/cabinet.h"
#include "guardian/test_support.h"

namespace tarvel::guardian::testing {

inline constexpr base::Duration kDay = std::chrono::hours(24);

// A cabinet over a fake home, identities the test sets and an optional usage source.
class CabinetTest : public ::testing::Test {
 protected:
  FakeHome home;
  std::map<std::string, Identity> identities;  // by every id that leads to it
  std::vector<UsageFigure> usage;
  std::vector<int> usageAsked;  // the days of each usage call
  bool withUsage = true;
  base::TempDir dir = base::TempDir::Make().value();
  std::unique_ptr<Cabinet> cab;

  void SetUp() override {
    know(Identity{"d_lamp", "Bedroom lamp", "Acme ", "L1 ", {"light.bedroom", "sensor.lamp_power"}},
         {"light.bedroom", "ha-lamp"});
    know(Identity{"d_fan", "Fan", "", "", {"fan.hall"}}, {"fan.hall"});
    start();
  }
  void know(const Identity& id, std::vector<std::string> aliases) {
    identities[id.ID] = id;
    for (const std::string& a : aliases) identities[a] = id;
  }
  // The cabinet over root (the test's directory when none is given).
  void start(std::optional<std::string> root = std::nullopt) {
    UsageSource src;
    if (withUsage)
      src = [this](int days) {
        usageAsked.push_back(days);
        return usage;
      };
    cab = std::make_unique<Cabinet>(
        home,
        [this](std::string_view ref) -> std::optional<Identity> {
          auto it = identities.find(std::string(ref));
          return it == identities.end() ? std::nullopt : std::optional<Identity>(it->second);
        },
        src, root.value_or(dir.path()), base::Logger(base::DiscardSink()));
  }
  std::string file(const std::string& rel) { return dir.Join(rel); }
  static int mode(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
  }
  // Every regular file below the data directory, relative to it.
  std::vector<std::string> filesBelow() {
    std::vector<std::string> out;
    (void)base::Walk(dir.path(), [&](const base::WalkEntry& e) -> base::Result<base::WalkAction> {
      if (e.info.kind == base::FileKind::kFile) out.push_back(e.path);
      return base::WalkAction::kContinue;
    });
    return out;
  }
};

inline std::string errorOf(const base::Status& st) { return st.ok() ? "(ok)" : st.error().message(); }
template <typename T>
std::string errorOf(const base::Result<T>& r) {
  return r.ok() ? "(ok)" : r.error().message();
}

}  // namespace tarvel::guardian::testing
