// The household view: who belongs to the home and who is at home. It brings together
// the owner, the family-member accounts, the family's phones without an account, the
// paired phone apps with their last presence report, the notification mutes and Home
// Assistant's person entities; it stores nothing and makes no Home Assistant call.
//   GET /api/v1/household   admin
//
// A person's status comes from their apps' presence reports first ("app"), else from
// the Home Assistant person of the same name, in lower case ("ha"), else "unknown". The
// notification path uses the same list for the notices meant only for people at home.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "auth/members.h"
#include "base/timefmt.h"

namespace tarvel::base {
class JsonRecord;
}

namespace tarvel::api {

class Router;
class Server;

struct HouseholdApp {
  std::string ID;
  std::string Name;
  std::string Platform;  // left out when empty
  base::Time LastSeen;   // the zero time when never seen
  std::string State;     // the last presence report; left out when none
  base::Time At;         // when that report arrived; the zero time when none
};
void jsonFields(base::JsonRecord& r, HouseholdApp& a);

struct HouseholdPerson {
  std::string Name;
  bool Owner = false;                     // left out when false
  bool NoAccount = false;                 // only a family phone; left out when false
  std::optional<auth::MemberInfo> Member;  // left out for the owner and phone-only people
  std::vector<HouseholdApp> Apps;         // latest seen first
  std::string Home = "unknown";           // "home", "away" or "unknown"
  std::string HomeFrom;                   // "app", "ha" or ""
  base::Time HomeAt;                      // the latest app report; the zero time otherwise
  std::string NotifyPhone;                // left out when none
  std::vector<std::string> Muted;
};
void jsonFields(base::JsonRecord& r, HouseholdPerson& p);

// The people of the household: the owner (TARVEL_ADMIN_USER, read on every call, else
// "admin"), the members in file order, then the family phones' names without an account
// in byte order. The notification path reads the same list, reduced to each person's
// name and status, through household (notify.h).
std::vector<HouseholdPerson> householdPeople(Server& s);

// Home Assistant's persons: the lower-case friendly name (else the object id) to the
// state; empty without a store.
std::map<std::string, std::string> haPersonStates(Server& s);

void routeHousehold(Router& r, Server& s);

}  // namespace tarvel::api
