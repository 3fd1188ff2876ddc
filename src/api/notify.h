// The hub's one notification path and its smart-center feed, kept in memory: every
// feature that tells people something hands a NotifyMessage to notify, and every feature
// that leaves a line in the smart center's timeline hands a CenterNote to centerNoteAdd.
//
// This hub holds no phones and no family file, so notify resolves the message's level
// and title, hands it to the server's push hook (Server::pushHook; none means it counts
// as delivered) and keeps a record of it with the outcome; centerNoteAdd gives a note its
// id and time and keeps the newest 300. Both lists live in Notices on the server, for
// the hub's own readers and tests; nothing is written to a file.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "base/timefmt.h"

namespace tarvel::api {

class Server;

// One message for people. Passed by value; never stored as it is.
struct NotifyMessage {
  std::string Cat;    // the category: "plugin", "alert", "timer", ... (free text accepted)
  std::string Level;  // "" for the category's level
  bool HomeOnly = false;
  std::vector<std::string> Members;  // member names; "*" for every member
  std::vector<std::string> Targets;  // explicit notify targets
  std::string Title;                 // "" for the app's name in the home's language
  std::string Text;
};

// What became of one message: the message with its level and title resolved, when it
// was handed over, and "sent" or "failed" with the push error's text.
struct NotifyRecord {
  base::Time At;
  std::string Cat, Level;
  bool HomeOnly = false;
  std::vector<std::string> Members, Targets;
  std::string Title, Text;
  std::string Status;
  std::string Error;
};
void jsonFields(base::JsonRecord& r, NotifyRecord& x);

// One line of the smart center's timeline left by a feature. Undo is {kind "device",
// device, action}: the action that was done, which the smart center undoes with its
// inverse; or {kind "mode", to}.
struct CenterNote {
  std::string ID;
  base::Time At;
  std::string Who, Device, Action, Mode, Reason, Person, Text, WhyText, Entity;
  std::map<std::string, std::string> Undo;
  std::string Link;
};
void jsonFields(base::JsonRecord& r, CenterNote& x);

// The delivery records and the notes; thread-safe.
class Notices {
 public:
  static constexpr std::size_t kRecordsKept = 200;
  static constexpr std::size_t kNotesKept = 300;

  void Record(NotifyRecord r);
  // The note as stored: at set to now when zero, a fresh id "n-" + 16 hexadecimal
  // characters in place of any it had.
  CenterNote AddNote(CenterNote n, const base::Time& now);
  // Copies, oldest first.
  std::vector<NotifyRecord> Records() const;
  std::vector<CenterNote> Notes() const;

 private:
  mutable std::mutex mu_;
  std::vector<NotifyRecord> records_;  // guarded by mu_; the newest kRecordsKept
  std::vector<CenterNote> notes_;      // guarded by mu_; the newest kNotesKept
};

// The level of a category: "scheduled" for timer, reminder, brief, task and test;
// "important" for alert, mcp, update and plugin; "info" for laundry, tank, date and
// chore; "important" for any other.
std::string_view categoryLevel(std::string_view cat);

// Delivers m: its level is m.Level or the category's, its title m.Title or the app's
// name in the home's language; the push hook's error (none without a hook) is returned
// and recorded with it. The push runs under ctx, outside every lock.
base::Status notify(Server& s, const base::Context& ctx, NotifyMessage m);

// Stores the note in the smart center's feed (Notices::AddNote at the hub's wall time)
// and returns it as stored.
CenterNote centerNoteAdd(Server& s, CenterNote n);

// "turnOff" for "turnOn" and back, "close" for "open" and back; "" for any other action.
std::string_view inverseOf(std::string_view action);

// The home's language tag from Home Assistant's configured language ("zh-CN" when it is
// empty or Chinese, and without a store).
std::string homeLang(Server& s);

}  // namespace tarvel::api
