// Phone presence, the automatic home mode, the household view and the presence
// simulation's settings on a whole hub: the signed-in administrator and the member "kid"
// are the phones; the smart center's notes are read with hubdev's `notices`.
#include <string>

#include <gtest/gtest.h>

#include "base/files.h"
#include "hubdev_client.h"

namespace tarvel {
namespace {

using namespace hubdevtest;

// curl's body followed by " STATUS"; jar "" is the administrator's.
std::string send(Hubdev& hub, const std::string& method, const std::string& path, const std::string& body = "",
                 const std::string& jar = "") {
  // A body gets a JSON content type only when given; --data-binary sends it byte for byte, so the
  // malformed "not json" body reaches the hub unchanged.
  std::string data = body.empty() ? "" : " -H 'Content-Type: application/json' --data-binary " + shellQuote(body);
  // -w appends a space and the status code after the body, giving replies such as {"ok":true}, a
  // newline, then " 200", which the tests compare whole.
  std::string args = "-X " + method + " -w ' %{http_code}'" + data + " " + shellQuote(hub.url + path);
  // An empty jar means the administrator's session through hub.Curl; a member's request runs curl
  // directly, reading its cookies from the jar with -b.
  if (jar.empty()) return hub.Curl(args);
  return output("curl -s --max-time 30 -b " + shellQuote(jar) + " " + args);
}

// Cuts at the last space to drop the status that send appended, so {"ok":true} plus newline plus "
// 200" leaves {"ok":true} and its newline for pyCheck.
std::string bodyOf(const std::string& reply) { return reply.substr(0, reply.rfind(' ')); }

std::string err(const std::string& code, const std::string& message, int status) {
  // The message is spliced in unescaped, so it must hold no quote or backslash; err("bad_request",
  // "state is home or away", 400) yields the error object, a newline, then " 400".
  return R"({"error":{"code":")" + code + R"(","message":")" + message + R"("}})" "\n " + std::to_string(status);
}

// Adds a member and signs it in; its cookie jar.
std::string member(Hubdev& hub, const std::string& name, const std::string& extra = "") {
  // extra is spliced right after the password member, so it must start with a comma, as the
  // guest's options do.
  EXPECT_TRUE(hub.Post("/api/v1/members", R"({"name":")" + name + R"(","password":"member-pass")" + extra + "}")
                  .ends_with(" 201"));
  // One jar per member name, beside the data directory, so each member keeps a session of its own.
  const std::string jar = hub.data + "/../" + name + "-jar";
  // -c stores the session cookie in the jar; the login reply itself is not checked.
  output("curl -s -c " + shellQuote(jar) + " -X POST -H 'Content-Type: application/json' -d " +
         shellQuote(R"({"username":")" + name + R"(","password":"member-pass"})") + " " +
         shellQuote(hub.url + "/api/v1/auth/login"));
  return jar;
}

std::string report(Hubdev& hub, const std::string& state, const std::string& jar = "") {
  return send(hub, "POST", "/api/v1/presence/report", R"({"state":")" + state + R"("})", jar);
}

std::string mode(Hubdev& hub) { return hub.GetJSON("/api/v1/presence")["mode"]["mode"].string_value(); }

TEST(HubdevPresence, PhonesSwitchTheHomeModeWithANoteToUndo) {
  Hubdev hub({"--data", "DATA"});
  ASSERT_TRUE(hub.Serving());
  const std::string kid = member(hub, "kid");
  // A valid guest, unexpired and with a room, so only the route guard can refuse its report.
  const std::string guest = member(hub, "visitor", R"(,"guest":true,"expiresAt":"2999-01-01T00:00:00Z","rooms":["bedroom"])");

  EXPECT_EQ(report(hub, "maybe"), err("bad_request", "state is home or away", 400));
  // A body that is not JSON gets the same reply as an unknown state.
  EXPECT_EQ(send(hub, "POST", "/api/v1/presence/report", "not json"), err("bad_request", "state is home or away", 400));
  // A guest never gets past the route guard, so a guest's phone decides nothing.
  EXPECT_EQ(report(hub, "away", guest), err("guest", "guests can only see and control their own devices", 403));
  // Automatic mode is switched on and the mode set to home first, so the phones' switch to away
  // can be seen.
  EXPECT_EQ(send(hub, "PUT", "/api/v1/presence/settings", R"({"autoMode":true})"), R"({"autoMode":true})" "\n 200");
  EXPECT_EQ(hub.Command("mode home"), "ok");

  // Both phones leave: the last one out switches the home to away.
  EXPECT_EQ(pyCheck(bodyOf(report(hub, "home", kid)), "assert d == {'ok': True, 'state': 'home'}, d"), "ok\n");
  // The administrator leaves while the kid is still home, so the reply carries no mode; only the
  // kid's leaving below is the last one out.
  EXPECT_EQ(pyCheck(bodyOf(report(hub, "away")), "assert d == {'ok': True, 'state': 'away'}, d"), "ok\n");
  EXPECT_EQ(pyCheck(bodyOf(report(hub, "away", kid)), R"PY(
assert d["ok"] is True and d["mode"]["mode"] == "away" and d["mode"]["setBy"] == "automation", d
assert d["mode"]["reason"] == "phones: everyone's phone has left home", d
)PY"),
            "ok\n");
  EXPECT_EQ(mode(hub), "away");
  // The kid comes back: home again, the note names the kid.
  EXPECT_EQ(pyCheck(bodyOf(report(hub, "home", kid)), "assert d['mode']['mode'] == 'home', d"), "ok\n");
  // The first three characters of the command's reply are dropped so that pyCheck parses only the
  // JSON after them.
  EXPECT_EQ(pyCheck(hub.Command("notices").substr(3), R"PY(
notes = [n for n in d["notes"] if n["who"] == "presence"]
assert [(n["mode"], n["reason"], n.get("person")) for n in notes] == [("away", "phones_away", None), ("home", "phones_home", "kid")], notes
assert notes[0]["undo"] == {"kind": "mode", "to": "home"} and notes[1]["undo"] == {"kind": "mode", "to": "away"}, notes
assert all(n["link"] == "#/system/presence" for n in notes), notes
)PY"),
            "ok\n");

  // Sleep is never changed by phones.
  EXPECT_EQ(hub.Command("mode sleep"), "ok");
  // No mode in the reply shows the report left sleep alone.
  EXPECT_EQ(pyCheck(bodyOf(report(hub, "away", kid)), "assert 'mode' not in d, d"), "ok\n");
  EXPECT_EQ(mode(hub), "sleep");

  // The kid sees only its own phone and may forget only that one; the administrator
  // sees both, and the arrival was recorded.
  EXPECT_EQ(pyCheck(bodyOf(send(hub, "GET", "/api/v1/presence", "", kid)), R"PY(
assert [(p["name"], p["state"], p["me"]) for p in d["phones"]] == [("kid", "away", True)], d
assert d["autoMode"] is True and "home" in d, d
)PY"),
            "ok\n");
  EXPECT_EQ(pyCheck(hub.Curl(shellQuote(hub.url + "/api/v1/presence")), R"PY(
assert [(p["name"], p["me"]) for p in d["phones"]] == [("admin", True), ("kid", False)], d
)PY"),
            "ok\n");
  // sys.exit(0) ends the script before pyCheck's own "ok" line, so the output is the administrator
  // phone's id alone.
  const std::string adminPhone =
      pyCheck(hub.Curl(shellQuote(hub.url + "/api/v1/presence")), "print(d['phones'][0]['id'], end='')\nsys.exit(0)");
  EXPECT_EQ(send(hub, "DELETE", "/api/v1/presence/phones/" + adminPhone, "", kid),
            err("forbidden", "only your own phone, or the administrator", 403));
  // "me" stands for the caller's own phone, which a member may delete.
  EXPECT_EQ(send(hub, "DELETE", "/api/v1/presence/phones/me", "", kid), R"({"ok":true})" "\n 200");
  // presence.json keys phones by id; only the administrator's remains, and arrivals holds the
  // kid's single return home.
  EXPECT_EQ(pyCheck(base::ReadFile(hub.data + "/presence.json").value_or("{}"), R"PY(
assert [p["name"] for p in d["phones"].values()] == ["admin"] and len(d["arrivals"]) == 1, d
)PY"),
            "ok\n");
}

TEST(HubdevPresence, TheHouseholdAndTheSimulationSettings) {
  Hubdev hub({"--data", "DATA"});
  ASSERT_TRUE(hub.Serving());
  member(hub, "kid");
  member(hub, "Anna");
  // A person entity with no member of its own; the household reports it home, taken from "ha".
  EXPECT_EQ(hub.Command(R"(state person.anna home {"friendly_name":"anna"})"), "ok");
  // Oma has a notify phone but no member, so the household lists her last, with noAccount.
  EXPECT_TRUE(send(hub, "PUT", "/api/v1/family/phones", R"({"Oma":"notify.mobile_app_oma","kid":"notify.mobile_app_kid"})")
                  .ends_with(" 200"));
  EXPECT_EQ(pyCheck(hub.Curl(shellQuote(hub.url + "/api/v1/household")), R"PY(
p = d["people"]
assert [x["name"] for x in p] == ["admin", "kid", "Anna", "Oma"], p
assert {k: p[0][k] for k in ("name", "owner")} == {"name": "admin", "owner": True} and "member" not in p[0], p[0]
assert p[1]["member"]["name"] == "kid" and p[1]["notifyPhone"] == "notify.mobile_app_kid", p[1]
assert (p[1]["home"], p[1]["homeFrom"], p[1]["homeAt"]) == ("unknown", "", "0001-01-01T00:00:00Z"), p[1]
assert (p[2]["home"], p[2]["homeFrom"]) == ("home", "ha"), p[2]
assert p[3]["noAccount"] is True and "member" not in p[3] and p[3]["apps"] == [] and p[3]["muted"] == [], p[3]
assert d["autoMode"] is False and d["familyPhones"]["Oma"] == "notify.mobile_app_oma", d
)PY"),
            "ok\n");

  // The simulation's settings: at most 60 lights.
  std::string lights;
  // Builds 61 quoted ids, light.l0 to light.l60, one over the limit; only the first has no leading
  // comma.
  for (int i = 0; i < 61; i++) lights += (i ? ",\"light.l" : "\"light.l") + std::to_string(i) + "\"";
  EXPECT_EQ(send(hub, "PUT", "/api/v1/presence-sim", R"({"enabled":true,"lights":[)" + lights + "]}"),
            err("bad_request", "at most 60 lights", 400));
  // Cutting at the last comma drops light.l60, leaving exactly 60.
  lights = lights.substr(0, lights.rfind(','));
  EXPECT_EQ(pyCheck(bodyOf(send(hub, "PUT", "/api/v1/presence-sim", R"({"enabled":true,"lights":[)" + lights + "]}")),
                    R"PY(
assert d["settings"]["enabled"] is True and len(d["settings"]["lights"]) == 60, d["settings"]
assert (d["active"], d["steps"], d["source"]) == (False, 0, ""), d
)PY"),
            "ok\n");
  // With nothing to draw on, the preview has no steps and the source "none".
  EXPECT_EQ(pyCheck(hub.Curl(shellQuote(hub.url + "/api/v1/presence-sim/preview")), R"PY(
assert d["steps"] == [] and d["source"] == "none" and d["jitterMinutes"] == 15, d
)PY"),
            "ok\n");
}

}  // namespace
}  // namespace tarvel
