// The home's radio networks as Home Assistant runs them, for the administrator: which
// radio integrations are loaded, the Zigbee devices weakest link first, the Thread
// networks, the Bluetooth adapters, the Matter and Z-Wave device counts; opening the
// Zigbee network for new devices and adding a Matter device by its code. Everything goes
// through the hub's Home Assistant client; nothing is kept here.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "api/guard.h"
#include "api/haadmin.h"
#include "api/reply.h"
#include "api/server.h"
#include "base/json_record.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "ha/client.h"
#include "haadmin/json_read.h"
#include "store/store.h"

namespace tarvel::api {

namespace {

using haadmin::Member;

// One deadline covers every Home Assistant call the overview makes: components, ZHA devices,
// Thread datasets and config entries.
constexpr auto kOverviewLimit = std::chrono::seconds(20);
// Deadline for the permit service call.
constexpr auto kPermitLimit = std::chrono::seconds(15);
// Deadline for commissioning a Matter device.
constexpr auto kCommissionLimit = std::chrono::seconds(180);
// Join window in seconds when the body gives no duration, or one outside 1 to 254.
constexpr int kDefaultPermit = 60;

// Builds the smallest websocket command, an object holding only "type".
base::Json command(std::string_view type) {
  base::Json cmd = base::Json::Object();
  cmd.Set("type", type);
  return cmd;
}

// Fails with kNotConnected when the hub has no Home Assistant client.
base::Result<base::Json> ask(Server& s, const base::Context& ctx, base::Json cmd) {
  if (s.ha == nullptr) return base::Error(ha::kNotConnected);
  return s.ha->Command(ctx, std::move(cmd));
}

// A member passed through as Home Assistant gave it; null when absent.
const base::Json& same(const base::Json& obj, std::string_view key) { return Member(obj, key); }

// Empty when the member is absent or not a string.
std::string text(const base::Json& obj, std::string_view key) {
  const base::Json& v = Member(obj, key);
  return v.is_string() ? v.string_value() : "";
}

// A device's link quality for the order: the number's integer part, 0 when absent or not
// a number.
double lqiOf(const base::Json& device) {
  const base::Json& v = Member(device, "lqi");
  // Example: 87.9 gives 87, and a missing lqi gives 0, so such devices sort among the weakest.
  return v.is_number() ? std::trunc(v.Double().value_or(0)) : 0;
}

// raw points into the device array held by radio, which must outlive this entry.
struct ZhaDevice {
  const base::Json* raw = nullptr;
  std::string deviceID;
};

// Writes one device; most members pass through unchanged, and the name is the user-given one or,
// if that is empty, Home Assistant's name.
void writeZha(base::JsonWriter& jw, const ZhaDevice& d) {
  const base::Json& r = *d.raw;
  jw.BeginObject();
  auto pass = [&](std::string_view out, std::string_view in) {
    jw.Key(out);
    jw.Value(same(r, in), base::JsonStyle::kGeneric);
  };
  pass("ieee", "ieee");
  const std::string given = text(r, "user_given_name");
  jw.Field("name", given.empty() ? text(r, "name") : given);
  pass("manufacturer", "manufacturer");
  pass("model", "model");
  pass("lqi", "lqi");
  pass("rssi", "rssi");
  pass("lastSeen", "last_seen");
  pass("available", "available");
  pass("type", "device_type");
  pass("powerSource", "power_source");
  // deviceId appears only when the registry id maps to a hub device.
  if (!d.deviceID.empty()) jw.Field("deviceId", d.deviceID);
  jw.EndObject();
}

// Devices of Home Assistant's registry that belong to an entry of domain and are not
// service devices; each counted once.
std::int64_t devicesOf(Server& s, const std::set<std::string>& entries) {
  // No store or no entries counts 0.
  if (s.store == nullptr || entries.empty()) return 0;
  std::int64_t n = 0;
  for (const ha::Device& d : s.store->HADevices()) {
    // Service devices are skipped.
    if (d.entry_type && *d.entry_type == "service") continue;
    // The break counts a device once even if several of its entries are in the set.
    for (const std::string& e : d.config_entries)
      if (entries.count(e) != 0) {
        n++;
        break;
      }
  }
  return n;
}

// Builds the radio overview; each section appears only when its Home Assistant call succeeded,
// while the loaded flags come from the component list.
void radio(Server& s, base::ResponseWriter& w, base::Request& req) {
  auto [ctx, cancel] = base::Context::WithTimeout(req.ctx, kOverviewLimit);
  // If get_config fails this set is empty, so every loaded flag is false and the ZHA and Thread
  // sections are not fetched.
  const std::set<std::string> have = haComponents(s, ctx);
  auto loaded = [&](const char* name) { return have.count(name) != 0; };

  base::Json zha;
  std::vector<ZhaDevice> zhaDevices;
  bool zhaOK = false;
  if (loaded("zha")) {
    if (base::Result<base::Json> got = ask(s, ctx, command("zha/devices")); got.ok() && got->is_array()) {
      zha = std::move(*got);
      zhaOK = true;
      // zha is not moved after this, so the pointers kept in zhaDevices stay valid until the reply
      // is written.
      for (const base::Json& d : zha.items()) {
        // The coordinator is the network itself, not a joined device, so it is not listed.
        if (text(d, "device_type") == "Coordinator") continue;
        ZhaDevice z{&d, ""};
        if (const std::string reg = text(d, "device_reg_id"); !reg.empty() && s.store != nullptr)
          z.deviceID = s.store->DeviceOfHA(reg).value_or("");
        zhaDevices.push_back(std::move(z));
      }
      // Ascending link quality puts the weakest first; for lqi 40, 200 and none, the order is none
      // (0), 40, 200.
      std::stable_sort(zhaDevices.begin(), zhaDevices.end(),
                       [](const ZhaDevice& a, const ZhaDevice& b) { return lqiOf(*a.raw) < lqiOf(*b.raw); });
    }
  }
  base::Json datasets;
  bool threadOK = false;
  if (loaded("thread")) {
    // datasets may be null or not an array; the writer checks is_array before listing.
    if (base::Result<base::Json> got = ask(s, ctx, command("thread/list_datasets")); got.ok()) {
      datasets = Member(*got, "datasets");
      threadOK = true;
    }
  }
  base::Json entries;
  // Config entries come over REST, whatever components are loaded.
  const bool entriesOK = s.ha != nullptr &&
                         s.ha->REST(ctx, "GET", "/api/config/config_entries/entry", nullptr, &entries).ok() &&
                         entries.is_array();
  // This is the last Home Assistant call; the rest uses only the fetched JSON and the store.
  cancel();
  std::set<std::string> matter, zwave;
  if (entriesOK)
    for (const base::Json& e : entries.items()) {
      const std::string domain = text(e, "domain");
      if (domain == "matter") matter.insert(text(e, "entry_id"));
      if (domain == "zwave_js") zwave.insert(text(e, "entry_id"));
    }

  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("zha", loaded("zha"));
    jw.Field("matter", loaded("matter"));
    jw.Field("thread", loaded("thread"));
    jw.Field("bluetooth", loaded("bluetooth"));
    jw.Field("zwave", loaded("zwave_js"));
    jw.Field("mqtt", loaded("mqtt"));
    // Without zhaOK the key is left out; an empty array would mean ZHA answered with no devices.
    if (zhaOK) {
      jw.Key("zhaDevices");
      jw.BeginArray();
      for (const ZhaDevice& d : zhaDevices) writeZha(jw, d);
      jw.EndArray();
    }
    if (threadOK) {
      jw.Key("threadNetworks");
      jw.BeginArray();
      if (datasets.is_array())
        for (const base::Json& d : datasets.items()) {
          jw.BeginObject();
          jw.Key("name");
          jw.Value(same(d, "network_name"), base::JsonStyle::kGeneric);
          jw.Key("channel");
          jw.Value(same(d, "channel"), base::JsonStyle::kGeneric);
          jw.Key("panId");
          jw.Value(same(d, "pan_id"), base::JsonStyle::kGeneric);
          jw.Key("preferred");
          jw.Value(same(d, "preferred"), base::JsonStyle::kGeneric);
          jw.Key("source");
          jw.Value(same(d, "source"), base::JsonStyle::kGeneric);
          jw.EndObject();
        }
      jw.EndArray();
    }
    // Adapters and the Matter and Z-Wave counts all depend on the config entries, so they appear
    // together.
    if (entriesOK) {
      jw.Key("bluetoothAdapters");
      jw.BeginArray();
      for (const base::Json& e : entries.items()) {
        if (text(e, "domain") != "bluetooth") continue;
        jw.BeginObject();
        jw.Key("title");
        jw.Value(same(e, "title"), base::JsonStyle::kGeneric);
        jw.Key("state");
        jw.Value(same(e, "state"), base::JsonStyle::kGeneric);
        jw.Key("entryId");
        jw.Value(same(e, "entry_id"), base::JsonStyle::kGeneric);
        jw.EndObject();
      }
      jw.EndArray();
      jw.Field("matterDevices", devicesOf(s, matter));
      jw.Field("zwaveDevices", devicesOf(s, zwave));
    }
    jw.EndObject();
  });
}

struct PermitBody {
  std::int64_t Duration = 0;
};
void jsonFields(base::JsonRecord& r, PermitBody& b) { r.Name("api.zhaPermit").Field("duration", b.Duration); }

void zhaPermit(Server& s, base::ResponseWriter& w, base::Request& req) {
  PermitBody body;
  // An unreadable body falls back to the default duration.
  if (!readBody(req, body).ok()) body.Duration = 0;
  // Examples: 120 stays 120, while 0 and 300 both become 60.
  const std::int64_t seconds = body.Duration < 1 || body.Duration > 254 ? kDefaultPermit : body.Duration;
  base::Json data = base::Json::Object();
  data.Set("duration", base::Json(seconds));
  auto [ctx, cancel] = base::Context::WithTimeout(req.ctx, kPermitLimit);
  base::Status st = haServiceData(s, ctx, "zha", "permit", data);
  cancel();
  if (!st.ok()) {
    backendErr(w, st.error());
    return;
  }
  s.log.Info("zigbee join permitted", {{"seconds", std::to_string(seconds)}, {"by", callerName(req)}});
  // The end of the window is reckoned on the wall clock once the service call has returned.
  const base::Time until = s.wallNow().Add(std::chrono::seconds(seconds));
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("permitted", true);
    jw.Field("until", base::FormatRFC3339(until.UTC()));
    jw.EndObject();
  });
}

struct CommissionBody {
  std::string Code;
  bool OnNetwork = false;
};
void jsonFields(base::JsonRecord& r, CommissionBody& b) {
  r.Name("api.matterCommission").Field("code", b.Code).Field("onNetwork", b.OnNetwork);
}

// True for the empty string, so callers check length or emptiness separately.
bool allDigits(std::string_view t) {
  return std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Normalises the code, checks it as an on-network PIN or as a manual or QR pairing code, and sends
// the matching Matter command.
void matterCommission(Server& s, base::ResponseWriter& w, base::Request& req) {
  CommissionBody body;
  if (base::Status st = readBody(req, body); !st.ok()) {
    writeError(w, 400, "bad_request", st.error().message());
    return;
  }
  std::string code;
  // Spaces and dashes are dropped and letters uppercased: "1234-567-8901" becomes "12345678901",
  // "mt:y.k9" becomes "MT:Y.K9".
  for (char c : base::TrimSpace(body.Code)) {
    if (c == ' ' || c == '-') continue;
    code += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  base::Json cmd = base::Json::Object();
  if (body.OnNetwork) {
    // Leading zeros are stripped: "00012345" gives "12345"; an all-zero code gives an empty PIN
    // and is rejected.
    const std::size_t lead = code.find_first_not_of('0');
    const std::string pin = lead == std::string::npos ? "" : code.substr(lead);
    // At most 8 digits, so stoll below cannot overflow.
    if (pin.empty() || pin.size() > 8 || !allDigits(pin)) {
      writeError(w, 400, "bad_code", "the PIN is up to 8 digits");
      return;
    }
    cmd.Set("type", "matter/commission_on_network");
    cmd.Set("pin", base::Json(static_cast<std::int64_t>(std::stoll(pin))));
  } else {
    // A QR payload is "MT:" followed by at least 19 characters, each a digit, an uppercase letter,
    // '.' or '-'.
    const bool qr = code.size() >= 3 + 19 && code.rfind("MT:", 0) == 0 &&
                    std::all_of(code.begin() + 3, code.end(), [](char c) {
                      return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-';
                    });
    // A manual pairing code is 11 or 21 digits.
    const bool manual = (code.size() == 11 || code.size() == 21) && allDigits(code);
    if (!qr && !manual) {
      writeError(w, 400, "bad_code", "type the code under the QR code (11 digits) or scan the QR code's text (MT:…)");
      return;
    }
    cmd.Set("type", "matter/commission");
    cmd.Set("code", code);
  }
  auto [ctx, cancel] = base::Context::WithTimeout(req.ctx, kCommissionLimit);
  base::Result<base::Json> got = ask(s, ctx, std::move(cmd));
  cancel();
  if (!got.ok()) {
    backendErr(w, got.error());
    return;
  }
  s.log.Info("matter device added", {{"by", callerName(req)}});
  writeJSONWith(w, 200, [](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("added", true);
    jw.EndObject();
  });
}

}  // namespace

// Empty on any failure; non-string entries of the component list are skipped.
std::set<std::string> haComponents(Server& s, const base::Context& ctx) {
  std::set<std::string> out;
  base::Result<base::Json> config = ask(s, ctx, command("get_config"));
  if (!config.ok()) return out;
  if (const base::Json& components = Member(*config, "components"); components.is_array())
    for (const base::Json& c : components.items())
      if (c.is_string()) out.insert(c.string_value());
  return out;
}

// Every radio route needs the admin scope.
void routeRadio(Router& r, Server& s) {
  r.Handle("GET /api/v1/radio", guardedRoute(s, auth::kScopeAdmin, radio));
  r.Handle("POST /api/v1/radio/zha/permit", guardedRoute(s, auth::kScopeAdmin, zhaPermit));
  r.Handle("POST /api/v1/radio/matter/commission", guardedRoute(s, auth::kScopeAdmin, matterCommission));
}

}  // namespace tarvel::api
