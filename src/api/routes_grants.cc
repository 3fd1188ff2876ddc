// The administrator's routes for a family member's temporary grants and its usage
// against its daily limits.
#include <optional>

#include "api/access.h"
#include "api/guard.h"
#include "api/reply.h"
#include "api/server.h"
#include "auth/grants.h"
#include "store/store.h"

namespace tarvel::api {

namespace {

using RouteFn = void (*)(Server&, base::ResponseWriter&, base::Request&);

// The same message answers both a body that cannot be read and a body that names none of the three
// ways to end a grant.
constexpr const char* kNeedsEnd = "body needs minutes, until or once";

// The request body of grantAdd. Minutes of 0 or less counts as not given, and an empty Until
// counts as not given.
struct GrantBody {
  std::string Device;
  int Minutes = 0;
  std::string Until;
  bool Once = false;
};
// Maps the JSON keys to the fields, so readBody fills a GrantBody from "device", "minutes",
// "until" and "once".
void jsonFields(base::JsonRecord& r, GrantBody& b) {
  r.Name("api.grantBody")
      .Field("device", b.Device)
      .Field("minutes", b.Minutes)
      .Field("until", b.Until)
      .Field("once", b.Once);
}

// A whole number made of decimal digits only.
std::optional<int> decimal(std::string_view s) {
  // Nine digits at most keep v within int: the largest, 999999999, is below 2147483647. An empty
  // part, as in ":30", is refused.
  if (s.empty() || s.size() > 9) return std::nullopt;
  int v = 0;
  for (char c : s) {
    // Signs, spaces and any other character refuse the whole text, so "+7" and " 7" give none.
    if (c < '0' || c > '9') return std::nullopt;
    // Leading zeros are allowed: "07" goes 0 then 0*10+7 = 7.
    v = v * 10 + (c - '0');
  }
  return v;
}

// The next instant after now at which the home's clock shows "HH:MM" (today, or
// tomorrow when today's is not after now); none when the text is not such a time.
std::optional<base::Time> nextAt(std::string_view text, const base::Time& now, const base::TimeZone& zone) {
  std::size_t colon = text.find(':');
  // Exactly one colon is required, so "12:30:00" is refused by the second find.
  if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
  std::optional<int> hour = decimal(text.substr(0, colon));
  std::optional<int> minute = decimal(text.substr(colon + 1));
  // Only 00:00 to 23:59 pass, so "24:00" is refused. Single digits pass too: "7:5" means 07:05.
  if (!hour || !minute || *hour > 23 || *minute > 59) return std::nullopt;
  base::Time::Civil today = now.ToCivil();
  // Today's date fields from now are combined with the wanted hour and minute through the home
  // zone.
  base::Time end = zone.In(zone.FromLocal(today.year, today.month, today.day, *hour, *minute, 0));
  // A time equal to now also moves to tomorrow. For example, at 21:00 an "until" of "20:00" or of
  // "21:00" ends tomorrow at that time, and "22:00" ends today.
  if (!(now < end)) {
    // The calendar day after today, whatever its length in this zone.
    base::Time::Civil next =
        base::Time::FromCivil(today.year, today.month, today.day + 1, 12, 0, 0, 0, 0).ToCivil();
    // Tomorrow's date comes from the Time built at noon of day+1 and not from day+1 itself, so a
    // day number past the month's end is not passed to FromLocal as it stands.
    end = zone.In(zone.FromLocal(next.year, next.month, next.day, *hour, *minute, 0));
  }
  return end;
}

// Without a store, an "until" time is read on the UTC clock.
base::TimeZone homeZone(Server& s) { return s.store != nullptr ? s.store->TimeZone() : base::TimeZone::UTC(); }

// Lists the member's grants as of the home's current time. Unlike grantAdd, the member name is not
// checked against auth here.
void grantList(Server& s, base::ResponseWriter& w, base::Request& req) {
  std::vector<auth::Grant> list = s.grants().List(req.PathValue("name"), homeNow(s));
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("grants", list);
    jw.EndObject();
  });
}

// Builds a grant from the body, takes its end time from the first of once, minutes or until that
// is set, and lets the grant store accept or refuse it.
void grantAdd(Server& s, base::ResponseWriter& w, base::Request& req) {
  GrantBody body;
  if (!readBody(req, body).ok()) {
    writeError(w, 400, "bad_request", kNeedsEnd);
    return;
  }
  std::string name = req.PathValue("name");
  // A missing auth component also answers 404, the same as an unknown member.
  if (s.auth == nullptr || !s.auth->MemberAccess(name)) {
    writeError(w, 404, "no_member", "no such family member");
    return;
  }
  base::Time now = homeNow(s);
  auth::Grant g;
  g.Member = name;
  g.Device = body.Device;
  const auth::Principal* p = principal(req);
  // CreatedBy stays empty when the request carries no principal.
  g.CreatedBy = p != nullptr ? p->Name : std::string();
  // Once wins over the other two fields. For example, {"once":true,"minutes":30} gives a grant
  // that ends two hours from now and is marked Once.
  if (body.Once) {
    g.Until = now.Add(std::chrono::hours(2));
    g.Once = true;
  } else if (body.Minutes > 0) {
    g.Until = now.Add(std::chrono::minutes(body.Minutes));
  } else if (!body.Until.empty()) {
    std::optional<base::Time> end = nextAt(body.Until, now, homeZone(s));
    if (!end) {
      writeError(w, 400, "bad_until", "until is HH:MM");
      return;
    }
    g.Until = *end;
  } else {
    writeError(w, 400, "bad_request", kNeedsEnd);
    return;
  }
  // The store may still refuse the grant, and its error message goes back as bad_grant with a 400.
  base::Result<auth::Grant> added = s.grants().Add(g, now);
  if (!added.ok()) {
    writeError(w, 400, "bad_grant", added.error().message());
    return;
  }
  // The log and the reply use the grant that Add returned, not the one built above.
  s.log.Info("temporary grant", {{"member", added->Member},
                                 {"device", added->Device},
                                 {"until", base::FormatRFC3339Nano(added->Until)},
                                 {"once", added->Once},
                                 {"by", added->CreatedBy}});
  writeJSON(w, 200, *added);
}

void grantRevoke(Server& s, base::ResponseWriter& w, base::Request& req) {
  // Only the id from the path reaches Revoke; the {name} part of the path is not used.
  if (!s.grants().Revoke(req.PathValue("id"))) {
    writeError(w, 404, "not_found", "no such grant");
    return;
  }
  writeJSONText(w, 200, "{\"revoked\":true}");
}

// An unknown member, or a missing auth component, still answers 200 with an empty usage array.
void memberUsage(Server& s, base::ResponseWriter& w, base::Request& req) {
  std::optional<auth::Access> access;
  if (s.auth != nullptr) access = s.auth->MemberAccess(req.PathValue("name"));
  std::vector<auth::UsageLimit> limits = access ? access->Limits : std::vector<auth::UsageLimit>{};
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Key("usage");
    jw.BeginArray();
    for (const auth::UsageLimit& l : limits) {
      std::optional<std::pair<model::Device, model::Binding>> device;
      // A limit whose device the store does not know, or a missing store, gives an entry without
      // "name" and with usedMinutes 0.
      if (s.store != nullptr) device = s.store->Device(l.Device);
      // A map of the members, so its keys go in byte order.
      jw.BeginObject();
      jw.Field("dailyMinutes", l.DailyMinutes);
      jw.Field("device", l.Device);
      if (device) jw.Field("name", device->first.Name);
      jw.Field("offAtLimit", l.OffAtLimit);
      jw.Field("usedMinutes", device ? usageMinutes(s, device->first) : 0);
      jw.EndObject();
    }
    jw.EndArray();
    // The note follows the array, so the outer object's keys go "usage" and then "note".
    jw.Field("note", "minutes the device was on today; Tarvel cannot tell whether it was actually used");
    jw.EndObject();
  });
}

}  // namespace

// Every route here needs the admin scope. The admin lambda wraps a plain function in a handler
// that keeps s by reference, so the Server must outlive the router.
void routeGrants(Router& r, Server& s) {
  auto admin = [&](RouteFn fn) {
    return s.need(auth::kScopeAdmin, [&s, fn](base::ResponseWriter& w, base::Request& req) { fn(s, w, req); });
  };
  r.Handle("GET /api/v1/members/{name}/grants", admin(grantList));
  r.Handle("POST /api/v1/members/{name}/grants", admin(grantAdd));
  r.Handle("DELETE /api/v1/members/{name}/grants/{id}", admin(grantRevoke));
  r.Handle("GET /api/v1/members/{name}/usage", admin(memberUsage));
}

}  // namespace tarvel::api
