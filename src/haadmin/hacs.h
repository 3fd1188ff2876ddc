// HACS, the community store that runs as a custom integration inside Home Assistant,
// as the hub's pages show it: repositories read from "hacs/repositories/list" (kept ten
// minutes), filtered, ordered and paged; one repository's details; the check of a
// custom repository's name; and Home Assistant's sidebar panels other than its own.
// HACS and Home Assistant hold everything; the hub keeps only the list in memory.
//
// Thread-safe. The list cache's lock is held for the whole read, the wait for HACS
// included, so concurrent list requests queue behind one read.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/json.h"
#include "base/json_record.h"
#include "base/result.h"
#include "haadmin/integrations.h"

namespace tarvel::haadmin {

struct HACSRepo {
  std::string ID;
  std::string Name;
  std::string FullName;
  std::string Description;
  std::string Category;
  std::int64_t Stars = 0;
  std::int64_t Downloads = 0;
  bool Installed = false;
  std::string InstalledVersion;
  std::string AvailableVersion;
  bool PendingUpgrade = false;
  bool Custom = false;
  bool New = false;
  std::string Domain;
  std::vector<std::string> Topics;
  std::string LastUpdated;
};
void jsonFields(base::JsonRecord& r, HACSRepo& h);

// One entry of HACS's list read by the hub's rules (hide is not looked at here).
HACSRepo ReadHACSRepo(const base::Json& entry);

// The kept repositories of list in order: category exact, show "installed" or
// "updates", q (trimmed, lower-cased) in name, full name, description and topics;
// installed first unless show is "installed", then by sort ("name", "updated",
// "downloads", else stars), stable.
std::vector<HACSRepo> HACSFilter(const std::vector<HACSRepo>& list, std::string_view category, std::string_view q,
                                 std::string_view show, std::string_view sort);

class HACSCache {
 public:
  static constexpr std::chrono::seconds kFor{600};

  explicit HACSCache(const base::Clock* clock = nullptr) : clock_(clock) {}

  // The repository list (hidden entries removed): the cached one while younger than
  // ten minutes unless force, else read anew. A failed read is returned and leaves the
  // cache as it was.
  base::Result<std::vector<HACSRepo>> Repos(const base::Context& ctx, const CommandFn& command, bool force);
  void Forget();

 private:
  std::chrono::system_clock::time_point now() const;

  const base::Clock* clock_;
  std::mutex mu_;  // held during the whole read
  std::optional<std::vector<HACSRepo>> list_;       // guarded by mu_
  std::chrono::system_clock::time_point read_{};  // guarded by mu_
};

// The details reply of one repository from HACS's "hacs/repository/info" result.
base::Json HACSInfo(const std::string& id, const base::Json& result);

// Whether text is a repository id: 1 to 20 ASCII digits.
bool HACSIDOK(std::string_view text);

// The owner/name of a custom repository written as owner/name or as its https GitHub
// address (an optional trailing "/"); none when it is neither.
std::optional<std::string> HACSCustomRepository(std::string_view text);

// Whether category is one a custom repository may have.
bool HACSCategoryOK(std::string_view category);

// The panels of a "get_panels" result, Home Assistant's own left out, sorted by title.
base::Json ListPanels(const base::Json& result);

}  // namespace tarvel::haadmin
