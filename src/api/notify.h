// The hub's glue of the notification path, the smart center and the device command
// latency (the subsystem itself is notify/): what of the hub each of them reads, and the
// functions the rest of the hub calls.
//
// notify resolves a message into destinations (the phones of family.json's members and
// explicit targets), lets notify::Notifier decide on each under the owner's policy and
// pushes what it lets through with pushTo, outside every lock; held messages whose reason
// has ended go out at every notify and once a minute (startNotify). centerNoteAdd and
// autoPaused are the smart center's doors for other features; centerUndo puts a feed
// item back. verifyTimeout is the verified-action executor's learned wait.
//
// "Now" here is the live engine's clock when the hub has one (the plugin lab moves it),
// else the wall clock, shown in the home's time zone.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "auth/principal.h"
#include "base/context.h"
#include "base/result.h"
#include "base/timefmt.h"
#include "notify/center.h"
#include "notify/latency.h"
#include "notify/notify.h"

namespace tarvel::api {

class Server;

using NotifyMessage = notify::Message;
using CenterNote = notify::CenterNote;
using notify::inverseOf;

// The notification state, the smart center and the latency figures of one hub, made on
// first use over the server's setupDir (which must be set by then) and kept for its life.
class Notices {
 public:
  notify::Notifier& notifier(const std::string& dir);
  notify::Center& center(const std::string& dir);
  notify::Latency& latency() { return latency_; }

 private:
  void make(const std::string& dir);
  std::once_flag once_;
  std::unique_ptr<notify::Notifier> notifier_;  // set once under once_
  std::unique_ptr<notify::Center> center_;      // set once under once_
  notify::Latency latency_;
};

// The hub's now in the home's time zone (see above).
base::Time notifyNow(Server& s);

// Delivers m through the notification path; returns the first push error (muted,
// merged and held messages are no error). The pushes run under ctx.
base::Status notify(Server& s, const base::Context& ctx, NotifyMessage m);

// Sends title and text to each target, each within 10 s: through Server::pushHook when
// set, else Home Assistant's notify service named by the target (a leading "notify."
// dropped) with "title" and "message". Goes on after a failure; returns the first error.
base::Status pushTo(Server& s, const base::Context& ctx, const std::vector<std::string>& targets,
                    const std::string& title, const std::string& text);

// Pushes the held messages whose reason has ended, oldest first, and logs them.
void releaseHeld(Server& s, const base::Context& ctx);

// Loads the smart center (a stored pause reaches the automations), points the action
// executor at verifyTimeout, and starts the task "notify held" that releases held
// messages once a minute of the hub's clock until ctx ends. Called by StartLive.
void startNotify(Server& s, const base::Context& ctx);

// The family record's phones (member name to notify target) of family.json in the data
// directory; empty when there is none or it cannot be read.
std::map<std::string, std::string> famPhones(Server& s);

// One person of the household and whether they are "home", "away" or "unknown".
struct Person {
  std::string Name;
  std::string Home;
};
// The people of the household view (householdPeople, household.h), each with their name
// and status.
std::vector<Person> household(Server& s);

// True when the live engine's home mode is "away" or "vacation".
bool homeAway(Server& s);

// Stores the note in the smart center's feed and returns it as stored.
CenterNote centerNoteAdd(Server& s, CenterNote n);
// True while the smart center's pause lies in the future.
bool autoPaused(Server& s);

// The latency figures (cached for 10 minutes).
std::shared_ptr<const notify::LatencyMap> deviceLatency(Server& s);
// The learned verification time-out of a device; 0 when it has no figures.
base::Duration verifyTimeout(Server& s, const std::string& deviceID);
// Asks Home Assistant in the background to refresh the slow ones of the devices; does
// nothing without a Home Assistant client and service hook.
void prewarm(Server& s, const std::vector<std::string>& deviceIDs);

// The home's language tag from Home Assistant's configured language ("zh-CN" when it is
// empty or Chinese, and without a store).
std::string homeLang(Server& s);

}  // namespace tarvel::api
