// Device health and the system checkup on hubdev: health sensors set with `state`, the
// host agent's status document served by a python http.server, host actions taken by
// testdata/hostagent.py, and the checkup's settings file across a restart of the hub.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "hubdev_client.h"

namespace tarvel {
namespace {

using namespace hubdevtest;

// Directory of the hubdev test data, fixed at build time; the checkup test runs hostagent.py from
// it.
const std::string kTestdata = TARVEL_HUBDEV_TESTDATA;

// One HTTP answer, split from curl's output by send.
struct Reply {
  std::string body;
  int status = 0;
};

// Runs curl through the hub, so the hub's client settings and cookies apply, and splits off the
// status that -w appends after a blank. The last blank is used because the body may hold blanks of
// its own: for example {"ok":true}, a newline and then " 202" gives the body {"ok":true} plus the
// newline, and status 202. With no blank at all, the whole output is the body and the status is 0.
Reply send(Hubdev& hub, const std::string& method, const std::string& path, const std::string& body = "") {
  // The JSON content type is always sent, but -d only when there is a body, so a GET goes out with
  // no body.
  std::string out = hub.Curl("-X " + method + " -H 'Content-Type: application/json' -w ' %{http_code}' " +
                             (body.empty() ? std::string() : "-d " + shellQuote(body) + " ") +
                             shellQuote(hub.url + path));
  const std::size_t sp = out.rfind(' ');
  return Reply{out.substr(0, sp), sp == std::string::npos ? 0 : std::atoi(out.c_str() + sp + 1)};
}

// Failing to start is a non-fatal expectation with the reason, and the caller gets nullptr.
base::ProcessPtr spawn(std::vector<std::string> argv) {
  base::SpawnOptions o;
  o.argv = std::move(argv);
  auto p = base::Process::Spawn(o);
  EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error().message());
  return p.ok() ? std::move(*p) : nullptr;
}

// The host agent's status document at /api/v1/system/status, served from a directory by
// python's http.server on a free loopback port.
class AgentStatus {
 public:
  // The status is written under www/api/v1/system so that the directory handler serves it at the
  // same path as the agent's route. Port 0 lets the system choose a free port. Python writes that
  // port to port.tmp and renames it, so the port file never appears half written. If the file
  // never appears, the read fails and the URL ends in port 0.
  explicit AgentStatus(const std::string& status) : dir_(*base::TempDir::Make("agent-status-")) {
    EXPECT_TRUE(base::MkdirAll(dir_.Join("www/api/v1/system"), 0700).ok());
    EXPECT_TRUE(base::WriteFileAtomic(dir_.Join("www/api/v1/system/status"), status).ok());
    proc_ = spawn({"/usr/bin/python3", "-c",
                   "import functools, http.server, sys\n"
                   "h = functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[1])\n"
                   "s = http.server.ThreadingHTTPServer(('127.0.0.1', 0), h)\n"
                   "open(sys.argv[2] + '.tmp', 'w').write(str(s.server_address[1]))\n"
                   "import os; os.rename(sys.argv[2] + '.tmp', sys.argv[2])\n"
                   "s.serve_forever()\n",
                   dir_.Join("www"), dir_.Join("port")});
    EXPECT_TRUE(eventually([&] { return base::Exists(dir_.Join("port")); }));
    url = "http://127.0.0.1:" + base::ReadFile(dir_.Join("port")).value_or("0");
  }
  // Gives the server two seconds to stop. A server that failed to start is skipped.
  ~AgentStatus() {
    if (proc_) proc_->Terminate(std::chrono::milliseconds(2000));
  }
  // Base URL with no path; the checkup test hands it to the hub as AgentURL.
  std::string url;

 private:
  // Declared before proc_, so it is built before the constructor uses it and is destroyed after
  // proc_.
  base::TempDir dir_;
  base::ProcessPtr proc_;
};

// Joins id=status pairs with single blanks, in the order of the items, for example "disk=bad
// memory=warn". It gives an empty string when there are no items.
std::string itemsOf(const base::Json& checkup) {
  std::string out;
  for (const base::Json& it : checkup["items"].items()) out += (out.empty() ? "" : " ") + it["id"].string_value() + "=" + it["status"].string_value();
  return out;
}

// The first item with this id, or nullptr. The pointer points into checkup and is valid only while
// checkup lives.
const base::Json* item(const base::Json& checkup, const std::string& id) {
  for (const base::Json& it : checkup["items"].items())
    if (it["id"].string_value() == id) return &it;
  return nullptr;
}

TEST(HubdevHealth, ReportsWeakLinksAndLowBatteriesByThreshold) {
  Hubdev hub({"--data", "DATA"});
  ASSERT_TRUE(hub.Serving());
  // Each line is "entity value", followed by its attributes. The expectations below show what is
  // not reported: a value just at its threshold (plug at 20 %, -80 dBm, lqi 40), a battery
  // measured in mV, and stick_LQI at 3. What is reported is hall_signal, whose dB comes back as
  // dBm, and linkquality at 39.
  const std::pair<const char*, const char*> states[] = {
      {"sensor.lock_battery 15", R"({"device_class":"battery","unit_of_measurement":"%","friendly_name":"Lock"})"},
      {"sensor.plug_battery 20", R"({"device_class":"battery","unit_of_measurement":"%"})"},
      {"sensor.remote_battery 3", R"({"device_class":"battery","unit_of_measurement":"mV"})"},
      {"sensor.plug_rssi -80", R"({"device_class":"signal_strength","unit_of_measurement":"dBm"})"},
      {"sensor.hall_signal -85", R"({"device_class":"signal_strength","unit_of_measurement":"dB"})"},
      {"sensor.plug_lqi 40", "{}"},
      {"sensor.stick_LQI 3", "{}"},
      {"sensor.stick_linkquality 39", "{}"},
  };
  // Each state command must answer ok. The failing line is named in the message.
  for (const auto& [line, attrs] : states)
    ASSERT_EQ(hub.Command(std::string("state ") + line + " " + attrs), "ok") << line;

  base::Json rep = hub.GetJSON("/api/v1/health");
  std::string keys;
  for (const base::JsonMember& m : rep.members()) keys += m.key + " ";
  // Members come back in key order. Each key is followed by a blank, so the string ends in one.
  EXPECT_EQ(keys, "lowBattery offline thresholds weakSignal ");
  EXPECT_EQ(*base::ToJson(rep["thresholds"]), R"({"battery":20,"lqi":40,"rssi":-80})");
  ASSERT_EQ(rep["lowBattery"].items().size(), 1u) << *base::ToJson(rep);
  EXPECT_EQ(rep["lowBattery"][0]["entity"].string_value(), "sensor.lock_battery");
  EXPECT_EQ(rep["lowBattery"][0]["value"].Double(), 15);
  EXPECT_EQ(rep["lowBattery"][0]["unit"].string_value(), "%");
  // Only hall_signal and stick_linkquality are weak, in that order, and linkquality is given the
  // LQI unit.
  ASSERT_EQ(rep["weakSignal"].items().size(), 2u) << *base::ToJson(rep);
  EXPECT_EQ(rep["weakSignal"][0]["entity"].string_value(), "sensor.hall_signal");
  EXPECT_EQ(rep["weakSignal"][0]["unit"].string_value(), "dBm");
  EXPECT_EQ(rep["weakSignal"][1]["entity"].string_value(), "sensor.stick_linkquality");
  EXPECT_EQ(rep["weakSignal"][1]["unit"].string_value(), "LQI");
}

TEST(HubdevHealth, SystemCheckupWithTheAgentAndItsFixes) {
  // 90.4 % of storage used must show as p 90 with status bad. 92 % of memory used shows as a
  // warning.
  AgentStatus agent(R"({"storage":[{"usedPercent":90.4}],"memory":{"usedPercent":92}})");
  Hubdev hub({"--data", "DATA", "--cfg", "AgentURL=" + agent.url});
  ASSERT_TRUE(hub.Serving());

  Reply got = send(hub, "GET", "/api/v1/system/checkup");
  ASSERT_EQ(got.status, 200) << got.body;
  base::Json ck = *base::ParseJson(got.body);
  std::string keys;
  for (const base::JsonMember& m : ck.members()) keys += m.key + " ";
  EXPECT_EQ(keys, "apply autoFix bad canApply items samples warn ");
  EXPECT_EQ(*base::ToJson(ck["items"][0]),
            R"({"id":"disk","status":"bad","say":"ck_disk","args":{"p":90},"fix":"housekeeping","auto":true})");
  EXPECT_EQ(*base::ToJson(ck["items"][1]),
            R"({"id":"memory","status":"warn","say":"ck_mem","args":{"p":92},"fix":"link:#/system/nodes"})");
  // No backup item yet: it shows up only once the apply directory exists, further down.
  EXPECT_EQ(itemsOf(ck), "disk=bad memory=warn ha=ok agent=ok update=ok core-memory=ok");
  EXPECT_EQ(ck["bad"].Int64(), 1);
  EXPECT_EQ(ck["warn"].Int64(), 1);
  // canApply stays false while the data directory has no apply directory.
  EXPECT_FALSE(ck["canApply"].bool_value());
  EXPECT_TRUE(ck["autoFix"].bool_value());
  EXPECT_EQ(*base::ToJson(ck["samples"]), "[]");
  EXPECT_EQ(*base::ToJson(ck["items"][3]), R"({"id":"agent","status":"ok","say":"ck_agent_ok"})");
  // The update item carries the running version in args.v.
  EXPECT_FALSE((*item(ck, "update"))["args"]["v"].string_value().empty()) << "the running version";

  // Fixes the route cannot apply itself.
  for (const char* fix : {"link:#/system/nodes", "reload:", "x"}) {
    // The fix names hold no quotes, so gluing them into the JSON string keeps it valid.
    Reply r = send(hub, "POST", "/api/v1/system/checkup/fix", std::string(R"({"fix":")") + fix + "\"}");
    EXPECT_EQ(r.status, 409) << fix;
    EXPECT_EQ(r.body, R"({"error":{"code":"fix_failed","message":"this one is fixed on its page"}})" "\n") << fix;
  }
  // A resume fix is accepted with 202 even for a rule that does not exist.
  Reply resume = send(hub, "POST", "/api/v1/system/checkup/fix", R"({"fix":"resume:no-such-rule"})");
  EXPECT_EQ(resume.status, 202);
  EXPECT_EQ(resume.body, "{\"ok\":true}\n");
  // A body that is an array, not an object, is refused with 400.
  EXPECT_EQ(send(hub, "POST", "/api/v1/system/checkup/fix", "[1]").status, 400);

  // With the agent's directory: the backup is checked and the fixes become host actions.
  const std::string apply = hub.data + "/apply";
  // Creating the apply directory is enough to turn canApply on and add the backup item.
  ASSERT_TRUE(base::MkdirAll(apply, 0700).ok());
  ck = hub.GetJSON("/api/v1/system/checkup");
  EXPECT_TRUE(ck["canApply"].bool_value());
  EXPECT_EQ(*base::ToJson(*item(ck, "backup")),
            R"({"id":"backup","status":"bad","say":"ck_backup_none","fix":"backup","auto":true})");
  EXPECT_EQ(itemsOf(ck), "disk=bad backup=bad memory=warn ha=ok agent=ok update=ok core-memory=ok");

  // The host agent script watches the data directory. The test later checks that it recorded the
  // action in apply/taken, then releases it through apply/go.
  base::ProcessPtr taker = spawn({"/usr/bin/python3", kTestdata + "/hostagent.py", hub.data});
  Reply fix = send(hub, "POST", "/api/v1/system/checkup/fix", R"({"fix":"housekeeping"})");
  EXPECT_EQ(fix.status, 202) << fix.body;
  EXPECT_EQ(fix.body, "{\"ok\":true}\n");
  // Polls until the script has written the taken file.
  ASSERT_TRUE(eventually([&] { return base::Exists(apply + "/taken"); }));
  EXPECT_NE(base::ReadFile(apply + "/taken").value_or("").find("action=housekeeping\n"), std::string::npos);
  // While housekeeping is still pending, a second fix is refused with 409.
  Reply busy = send(hub, "POST", "/api/v1/system/checkup/fix", R"({"fix":"backup"})");
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.body, R"({"error":{"code":"fix_failed","message":"another change is still running"}})" "\n");
  // The pending action shows in the checkup's apply member.
  EXPECT_EQ(hub.GetJSON("/api/v1/system/checkup")["apply"]["action"].string_value(), "housekeeping");
  // Writing go lets the script finish. Waiting for it keeps it from outliving the test.
  ASSERT_TRUE(base::WriteFileAtomic(apply + "/go", "").ok());
  taker->Wait();
}

TEST(HubdevHealth, CheckupSettingsAndSamplesLiveInTheDataDirectory) {
  // A data directory of its own, so the settings file stays between the hubs started in the blocks
  // below.
  base::TempDir data = *base::TempDir::Make("checkup-data-");
  const std::string file = data.path() + "/system_checkup.json";
  {
    Hubdev hub({"--data", data.path()});
    ASSERT_TRUE(hub.Serving());
    EXPECT_TRUE(hub.GetJSON("/api/v1/system/checkup")["autoFix"].bool_value());
    // A body without autoFix turns auto-fix off. The answer is the stored settings.
    Reply off = send(hub, "PUT", "/api/v1/system/checkup/settings", "{}");
    EXPECT_EQ(off.status, 200);
    EXPECT_EQ(off.body, "{\"autoFix\":false}\n");
    // An array body is refused with 400 bad_request.
    Reply bad = send(hub, "PUT", "/api/v1/system/checkup/settings", "[true]");
    EXPECT_EQ(bad.status, 400);
    EXPECT_NE(bad.body.find("\"bad_request\""), std::string::npos) << bad.body;
  }
  {
    // A second hub on the same directory must read the saved setting back.
    Hubdev hub({"--data", data.path()});
    ASSERT_TRUE(hub.Serving());
    EXPECT_FALSE(hub.GetJSON("/api/v1/system/checkup")["autoFix"].bool_value()) << "after a restart";
  }

  // Samples kept by the sampler: the smallest of the last 24 against the first 24.
  auto seed = [&](double first, double last) {
    // 48 samples, half an hour apart: 24 at the first level, then 24 at the last.
    std::string samples;
    for (int i = 0; i < 48; i++) {
      // Adds 0, 3, 6, 9 or 12 MB by i % 5, so each half has its minimum at the base: i = 0 gives
      // first and i = 25 gives last. With seed(150, 400) the minima are 150 and 400.
      const double mb = (i < 24 ? first : last) + (i % 5) * 3;
      // Hour i / 2, zero padded, with :30 on odd i, so i = 47 gives T23:30:00Z.
      samples += (i ? "," : "") + std::string(R"({"at":"2026-01-01T)") + (i / 2 < 10 ? "0" : "") +
                 std::to_string(i / 2) + (i % 2 ? ":30" : ":00") + R"(:00Z","heapMB":)" + std::to_string(mb) +
                 R"(,"tasks":7})";
    }
    // Overwrites the whole settings file with autoFix on and the samples.
    ASSERT_TRUE(base::WriteFileAtomic(file, R"({"autoFix":true,"samples":[)" + samples + "]}").ok());
  };
  seed(150, 400);
  {
    Hubdev hub({"--data", data.path()});
    ASSERT_TRUE(hub.Serving());
    base::Json ck = hub.GetJSON("/api/v1/system/checkup");
    // All 48 seeded samples are served back.
    EXPECT_EQ(ck["samples"].items().size(), 48u);
    const base::Json* mem = item(ck, "core-memory");
    ASSERT_NE(mem, nullptr) << itemsOf(ck);
    EXPECT_EQ((*mem)["status"].string_value(), "warn");
    EXPECT_EQ((*mem)["say"].string_value(), "ck_core_mem_grows");
    // from and to are the two half-minima, 150 and 400, which counts as growth.
    EXPECT_EQ((*mem)["args"]["from"].Int64(), 150);
    EXPECT_EQ((*mem)["args"]["to"].Int64(), 400);
    EXPECT_EQ((*mem)["fix"].string_value(), "link:#/system/restart");
  }
  // A rise from 150 to 290 is not flagged.
  seed(150, 290);
  {
    Hubdev hub({"--data", data.path()});
    ASSERT_TRUE(hub.Serving());
    EXPECT_EQ((*item(hub.GetJSON("/api/v1/system/checkup"), "core-memory"))["status"].string_value(), "ok");
  }
  // A truncated JSON file.
  ASSERT_TRUE(base::WriteFileAtomic(file, "{\"autoFix\":").ok());
  {
    Hubdev hub({"--data", data.path()});
    ASSERT_TRUE(hub.Serving());
    base::Json ck = hub.GetJSON("/api/v1/system/checkup");
    // Both defaults come back: autoFix true and no samples.
    EXPECT_TRUE(ck["autoFix"].bool_value()) << "an undecodable file gives the defaults";
    EXPECT_EQ(*base::ToJson(ck["samples"]), "[]");
  }
}

}  // namespace
}  // namespace tarvel
