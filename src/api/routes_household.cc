// The household view (household.h).
#include "api/household.h"

#include <algorithm>
#include <cstdlib>

#include "api/family_board.h"
#include "api/guard.h"
#include "api/notify.h"
#include "api/presence.h"
#include "api/reply.h"
#include "api/server.h"
#include "base/json_record.h"
#include "base/text.h"
#include "notify/notify.h"
#include "store/store.h"

namespace tarvel::api {

namespace {

// Reads the people list, the presence auto mode and the family phone map, and writes them as one
// object under people, autoMode and familyPhones with status 200.
void householdGet(Server& s, base::ResponseWriter& w, base::Request&) {
  std::vector<HouseholdPerson> people = householdPeople(s);
  const bool autoMode = presenceDoc(s).AutoMode;
  const std::map<std::string, std::string> phones = famLoad(s).phones;
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("people", people);
    jw.Field("autoMode", autoMode);
    jw.Field("familyPhones", phones);
    jw.EndObject();
  });
}

}  // namespace

// Maps one paired app to JSON. Platform and state are left out when empty, so an app with no
// presence report carries no state key.
void jsonFields(base::JsonRecord& r, HouseholdApp& a) {
  r.Name("api.householdApp")
      .Field("id", a.ID)
      .Field("name", a.Name)
      .Field("platform", a.Platform, base::kJsonOmitEmpty)
      .Field("lastSeen", a.LastSeen)
      .Field("state", a.State, base::kJsonOmitEmpty)
      .Field("at", a.At);
}

// Maps one household person to JSON. The owner, noAccount, member and notifyPhone keys are left
// out when empty. Apps, home, homeFrom, homeAt and muted are always written.
void jsonFields(base::JsonRecord& r, HouseholdPerson& p) {
  r.Name("api.householdPerson")
      .Field("name", p.Name)
      .Field("owner", p.Owner, base::kJsonOmitEmpty)
      .Field("noAccount", p.NoAccount, base::kJsonOmitEmpty)
      .Field("member", p.Member, base::kJsonOmitEmpty)
      .Field("apps", p.Apps)
      .Field("home", p.Home)
      .Field("homeFrom", p.HomeFrom)
      .Field("homeAt", p.HomeAt)
      .Field("notifyPhone", p.NotifyPhone, base::kJsonOmitEmpty)
      .Field("muted", p.Muted);
}

// Builds a map from a lowercased person name to the state of the store's person.* entities, which
// householdPeople uses as the fallback home source. The result is empty when there is no store.
std::map<std::string, std::string> haPersonStates(Server& s) {
  std::map<std::string, std::string> out;
  if (s.store == nullptr) return out;
  for (const ha::State& st : s.store->StatesWithPrefix({"person."})) {
    const base::Json* name = st.attributes.Find("friendly_name");
    // The key is the friendly_name attribute when it is a non-empty string, otherwise the entity
    // id after its seven-character "person." prefix. For example, person.alice with no friendly
    // name gives "alice", and a friendly name of "Alice Smith" gives "alice smith".
    const std::string key = name != nullptr && name->is_string() && !name->string_value().empty()
                                ? name->string_value()
                                : st.entity_id.substr(7);
    // Lowercasing lets the lookup in householdPeople ignore case. Two entities that reduce to the
    // same key overwrite each other, and the later one wins.
    out[base::ToLower(key)] = st.state;
  }
  return out;
}

// Reduces the full household view to name and home pairs. It moves the strings out of the
// temporary list.
std::vector<Person> household(Server& s) {
  std::vector<Person> out;
  for (HouseholdPerson& p : householdPeople(s)) out.push_back({std::move(p.Name), std::move(p.Home)});
  return out;
}

// Builds the people list in a fixed order: the owner first, then each account member from auth,
// then each name that has a family phone but no account. It then attaches paired apps and
// presence, and resolves home or away for each person.
std::vector<HouseholdPerson> householdPeople(Server& s) {
  std::vector<HouseholdPerson> people;
  const char* env = std::getenv("TARVEL_ADMIN_USER");
  // The owner's name comes from TARVEL_ADMIN_USER. It falls back to "admin" when the variable is
  // unset or empty.
  const std::string owner = env != nullptr && *env != '\0' ? env : "admin";
  HouseholdPerson first;
  first.Name = owner;
  first.Owner = true;
  people.push_back(std::move(first));
  if (s.auth)
    for (auth::MemberInfo& m : s.auth->Members()) {
      HouseholdPerson p;
      p.Name = m.Name;
      p.Member = std::move(m);
      people.push_back(std::move(p));
    }
  std::map<std::string, std::size_t> index;
  // Maps each name to its position. If two entries share a name, the later index wins, so apps and
  // lookups go to the later entry.
  for (std::size_t i = 0; i < people.size(); i++) index[people[i].Name] = i;
  const std::map<std::string, std::string> phones = famLoad(s).phones;
  // Each phone holder with no account is appended as a NoAccount person and added to the index, so
  // paired apps can attach to them too.
  for (const auto& [name, _] : phones)
    if (!index.count(name)) {
      index[name] = people.size();
      HouseholdPerson p;
      p.Name = name;
      p.NoAccount = true;
      people.push_back(std::move(p));
    }

  const std::map<std::string, presence::Phone> reports = presenceDoc(s).Phones;
  if (s.Pairing)
    for (const PairedClient& c : s.Pairing->Clients()) {
      // A client with no member belongs to the owner. A client whose member is not in the index is
      // skipped entirely.
      auto at = index.find(c.Member.empty() ? owner : c.Member);
      if (at == index.end()) continue;
      // A client never seen gets the zero time. State and At stay empty until a presence report
      // with the same client id fills them.
      HouseholdApp app{c.ID, c.Name, c.Platform, c.LastSeen.value_or(base::Time{}), "", base::Time{}};
      if (auto r = reports.find(c.ID); r != reports.end()) {
        app.State = r->second.State;
        app.At = r->second.At;
      }
      people[at->second].Apps.push_back(std::move(app));
    }

  const notify::Policy policy = notify::ReadPolicy(s.setupDir);
  const std::map<std::string, std::string> persons = haPersonStates(s);
  for (HouseholdPerson& p : people) {
    // Sorts apps newest first. The stable sort keeps the pairing order among equal LastSeen
    // values.
    std::stable_sort(p.Apps.begin(), p.Apps.end(),
                     [](const HouseholdApp& a, const HouseholdApp& b) { return a.LastSeen > b.LastSeen; });
    if (auto m = policy.Muted.find(p.Name); m != policy.Muted.end()) p.Muted = m->second;
    if (auto ph = phones.find(p.Name); ph != phones.end()) p.NotifyPhone = ph->second;
    bool reported = false;
    bool home = false;
    // Any app with a non-empty state counts as a report. One "home" app makes the person home, and
    // HomeAt becomes the latest At among the reporting apps.
    for (const HouseholdApp& a : p.Apps) {
      if (a.State.empty()) continue;
      reported = true;
      home = home || a.State == "home";
      if (a.At > p.HomeAt) p.HomeAt = a.At;
    }
    // App reports take precedence over Home Assistant. A Home Assistant state other than exactly
    // "home" (for example "not_home" or a zone name) counts as away. With neither source, Home and
    // HomeFrom keep their defaults.
    if (reported) {
      p.HomeFrom = "app";
      p.Home = home ? "home" : "away";
    } else if (auto st = persons.find(base::ToLower(p.Name)); st != persons.end()) {
      p.HomeFrom = "ha";
      p.Home = st->second == "home" ? "home" : "away";
    }
  }
  return people;
}

void routeHousehold(Router& r, Server& s) {
  // Only the admin scope may read the household.
  r.Handle("GET /api/v1/household", guardedRoute(s, auth::kScopeAdmin, householdGet));
}

}  // namespace tarvel::api
