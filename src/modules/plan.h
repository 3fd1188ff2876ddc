// The component planner: before anything is installed or removed on the home computer,
// the hub works out the whole change and shows it to the administrator — what is
// installed and why, what is removed and why, what is recommended, which questions are
// still open, what stands in the way, what it costs and what runs afterwards.
//
// Catalog::Plan is a pure function of the catalog, the state of the computer and a request: it
// does no input or output, keeps no state and takes no lock. The component routes
// gather its inputs and apply only a plan that is OK.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/json.h"
#include "modules/catalog.h"

namespace tarvel::modules {

// The facts about the home computer, derived from the host agent's status.
struct Host {
  bool Known = false;  // the facts could be read
  std::string Arch;    // in the host agent's words: "amd64", "arm64"
  std::int64_t RAMMB = 0;
  std::int64_t FreeGB = 0;
  std::int64_t DataDisks = 0;  // separate data disks
  std::int64_t NICs = 0;       // wired network ports
  bool Virtualization = false;
};
void jsonFields(base::JsonRecord& r, Host& h);

struct Request {
  std::vector<std::string> Add{};
  std::vector<std::string> Remove{};
  std::map<std::string, std::string> Choices{};  // choice key ("nvr:0") to the chosen member
  bool Cascade = false;  // also remove what depends on a removed component
};
void jsonFields(base::JsonRecord& r, Request& q);

struct Change {
  std::string ID;
  Text Name;
  std::string Reason;  // requested, required, chosen; requested, dependent; recommended
  std::vector<std::string> By;  // omitted when empty
};
void jsonFields(base::JsonRecord& r, Change& c);

struct Option {
  std::string ID;
  Text Name;
  bool Available = false;
  bool Present = false;
};
void jsonFields(base::JsonRecord& r, Option& o);

// A one-of group still to be answered.
struct Choice {
  std::string Key;  // "<component>:<group>"
  std::string For;
  Text Purpose;  // omitted when empty
  std::vector<Option> Options;
};
void jsonFields(base::JsonRecord& r, Choice& c);

struct Problem {
  std::string Module;  // "" for findings about the whole plan
  std::string Code;
  bool Blocking = false;
  modules::Text Text;
};
void jsonFields(base::JsonRecord& r, Problem& p);

struct Plan {
  bool OK = false;
  std::vector<Change> Install;  // dependency order
  std::vector<Change> Remove;
  std::vector<Change> Recommends;
  std::vector<Choice> Choices;
  std::vector<Problem> Problems;
  std::vector<Text> Notices;
  std::vector<std::string> Final;  // byte order
  std::int64_t DownloadMB = 0;
  std::int64_t RAMMB = 0;
  std::int64_t DiskGB = 0;
};
void jsonFields(base::JsonRecord& r, Plan& p);

// The presence sets the planner takes: present on this computer, provided by another
// one (Home Assistant run elsewhere), and outside providers found (by provider key).
struct Presence {
  std::map<std::string, bool> Present;
  std::map<std::string, bool> Elsewhere;
  std::map<std::string, bool> External;
};

// A size in MB as people read it: "%d MB" below 1024, else "%.1f GB".
std::string mb(std::int64_t megabytes);
// MB as whole GB rounded half to even, as "%.0f GB" prints megabytes / 1024.
std::string wholeGB(std::int64_t megabytes);

}  // namespace tarvel::modules
