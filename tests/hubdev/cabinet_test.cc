// The device cabinet on hubdev, from outside: curl for the routes, hubdev's live clock
// for the consumables' estimates and python for the files it leaves in DIR.
#include <gtest/gtest.h>

#include "base/json.h"
#include "hubdev_client.h"

namespace tarvel {
namespace {

using namespace hubdevtest;

TEST(HubdevCabinet, RecordsFilesAndConsumablesOnTheLiveClock) {
  Hubdev hub({"--data", "DATA"});
  ASSERT_TRUE(hub.Serving());
  std::string json = "-H 'Content-Type: application/json' ";

  base::Json rec = *base::ParseJson(hub.Curl("-X PUT " + json + "-d '{\"name\":\"Lamp\",\"serial\":\"SN-7\"}' " +
                                             shellQuote(hub.url + "/api/v1/guardian/cabinet/light.bedroom")));
  std::string stable = rec["device"].string_value();
  ASSERT_EQ(stable.rfind("d_", 0), 0u) << stable;
  EXPECT_EQ(hub.GetJSON("/api/v1/guardian/cabinet/" + stable)["serial"].string_value(), "SN-7");

  std::string up = hub.Curl("-X POST -H 'Content-Type: application/pdf' --data-binary '%PDF-1.7 receipt' " +
                            shellQuote(hub.url + "/api/v1/guardian/cabinet/light.bedroom/files?kind=receipt&name=Bill.PDF"));
  std::string id = base::ParseJson(up).value()["id"].string_value();
  ASSERT_EQ(id.size(), 12u) << up;
  EXPECT_EQ(hub.Curl("-r 0-3 " + shellQuote(hub.url + "/api/v1/guardian/cabinet/" + stable + "/files/" + id)), "%PDF");

  // A 90-day filter fitted now, then 77 and 90 days later on the live clock.
  std::string put = hub.Curl("-X PUT " + json + "-d '{\"name\":\"Filter\",\"kind\":\"filter\",\"lifetimeDays\":90}' " +
                             shellQuote(hub.url + "/api/v1/guardian/consumables"));
  ASSERT_NE(put.find("\"installed\""), std::string::npos) << put;
  EXPECT_EQ(hub.GetJSON("/api/v1/guardian/consumables")["consumables"][0]["state"].string_value(), "ok");
  EXPECT_EQ(hub.Command("clock +1848h"), "ok");
  base::Json s = hub.GetJSON("/api/v1/guardian/consumables")["consumables"][0];
  EXPECT_EQ(s["state"].string_value(), "soon");
  EXPECT_NEAR(s["remaining"].Double().value_or(-1), 0.144, 0.001);
  EXPECT_EQ(hub.Command("clock +312h"), "ok");
  EXPECT_EQ(hub.GetJSON("/api/v1/guardian/consumables")["consumables"][0]["state"].string_value(), "due");

  // What DIR holds, read by python.
  std::string py =
      "import json, os, stat, sys\n"
      "d = sys.argv[1]\n"
      "doc = json.load(open(os.path.join(d, 'guardian', 'cabinet.json')))\n"
      "rec = doc['records'][sys.argv[2]]\n"
      "f = os.path.join(d, 'documents', 'receipts', sys.argv[2], rec['files'][0]['id'] + '.pdf')\n"
      "print(doc['schemaVersion'], rec['serial'], len(doc['consumables']), oct(stat.S_IMODE(os.stat(f).st_mode)),\n"
      "      oct(stat.S_IMODE(os.stat(os.path.dirname(f)).st_mode)))\n";
  EXPECT_EQ(output("/usr/bin/python3 -c " + shellQuote(py) + " " + shellQuote(hub.data) + " " + stable),
            "1 SN-7 1 0o600 0o700\n");
  EXPECT_EQ(hub.Command("quit"), "ok");
  EXPECT_EQ(hub.Wait().code, 0);
}

}  // namespace
}  // namespace tarvel
