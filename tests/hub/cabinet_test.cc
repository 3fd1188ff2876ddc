// The device cabinet through the hub's routes with curl: records by any id of a device,
// raw uploads and links, downloads with byte ranges and their headers, the owner's
// receipts, the upload limit, replacements, consumables with their estimates and
// reminders, and the guardian's gate.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "api/guardian.h"
#include "api/server.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "guardian/cabinet.h"
#include "hubkit.h"

namespace tarvel::hubkit {
namespace {

// Builds the hub's error body with its trailing newline. The message is inserted as is, so callers
// pass quotes already escaped, as in \"x\".
std::string error(const std::string& code, const std::string& message) {
  return R"({"error":{"code":")" + code + R"(","message":")" + message + "\"}}\n";
}

std::string stableID(Hub& hub, const std::string& entity) {
  // DeviceOf yields the device's stable id as first. An entity without a device gives an empty
  // string.
  auto d = hub.store->DeviceOf(entity);
  return d ? d->first : "";
}

base::Json json(const Reply& r) {
  base::Result<base::Json> j = base::ParseJson(r.body);
  // A body that is not JSON fails the test, and null is returned so the caller's lookups still
  // run.
  EXPECT_TRUE(j.ok()) << r.status << " " << r.body;
  return j.ok() ? *j : base::Json();
}

int modeOf(const std::string& path) {
  struct stat st {};
  // Returns only the permission bits, such as 0600, or -1 when stat fails, for example because the
  // path is gone.
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

// The hub with the administrator and the family member "kim" signed in.
class HubCabinet : public ::testing::Test {
 protected:
  // The administrator signs in first because only they may add the member. The helpers then act as
  // kim when given "kim".
  void SetUp() override {
    ASSERT_EQ(hub.LoginAdmin().status, 200);
    ASSERT_EQ(hub.Send("POST", "/api/v1/members", R"({"name":"kim","password":"kim-password"})").status, 201);
    ASSERT_EQ(hub.Login("kim", "kim-password").status, 200);
  }
  // POSTs the bytes of a file (written to the hub's directory) to the device's files.
  Reply upload(const std::string& device, const std::string& query, const std::string& type,
               const std::string& bytes) {
    // The static counter gives each upload its own file name in hub.dir for the whole process.
    static int seq = 0;
    std::string file = hub.dir.Join("upload-" + std::to_string(seq++));
    EXPECT_TRUE(base::WriteFileAtomic(file, bytes).ok());
    // An empty type sends "Content-Type:" with no value, which makes curl drop the header it would
    // otherwise add for --data-binary, so the upload has no content type.
    std::string header = type.empty() ? "-H 'Content-Type:'" : "-H " + ShellQuote("Content-Type: " + type);
    return hub.Curl("-X POST " + header + " --data-binary @" + ShellQuote(file) + " " +
                    ShellQuote(hub.url + "/api/v1/guardian/cabinet/" + device + "/files" + query));
  }
  std::string filesURL(const std::string& device, const std::string& id) {
    return hub.url + "/api/v1/guardian/cabinet/" + device + "/files/" + id;
  }

  Hub hub;
};

TEST_F(HubCabinet, RecordsByAnyIdOfTheDevice) {
  std::string stable = stableID(hub, "light.bedroom");
  ASSERT_FALSE(stable.empty());
  Reply r = hub.Get("/api/v1/guardian/cabinet/light.bedroom");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json(r)["device"].string_value(), stable);
  // The name is prefilled from the device. The empty list shows nothing was stored by the GET.
  EXPECT_EQ(json(r)["name"].string_value(), "卧室灯");  // prefilled, not stored
  EXPECT_EQ(hub.Get("/api/v1/guardian/cabinet").body, "{\"records\":[],\"consumables\":[]}\n");

  r = hub.Send("PUT", "/api/v1/guardian/cabinet/light.bedroom", R"({"name":"Bedroom lamp","serial":"SN-42"})");
  ASSERT_EQ(r.status, 200) << r.body;
  base::Json rec = json(r);
  EXPECT_EQ(rec["device"].string_value(), stable);
  EXPECT_EQ(rec["serial"].string_value(), "SN-42");
  // kim reads the record by entity id and by stable id, and both give the same body as the PUT
  // reply.
  for (const std::string& ref : {std::string("light.bedroom"), stable}) {
    Reply got = hub.Get("/api/v1/guardian/cabinet/" + ref, "kim");
    EXPECT_EQ(got.status, 200) << ref;
    EXPECT_EQ(got.body, r.body) << ref;
  }
  base::Json list = json(hub.Get("/api/v1/guardian/cabinet"));
  ASSERT_EQ(list["records"].size(), 1u);
  EXPECT_EQ(list["records"][0]["device"].string_value(), stable);

  // An unknown device is 404 on GET but 400 "invalid" on PUT.
  EXPECT_EQ(hub.Get("/api/v1/guardian/cabinet/x").body, error("not_found", R"(no such device \"x\")"));
  EXPECT_EQ(hub.Get("/api/v1/guardian/cabinet/x").status, 404);
  r = hub.Send("PUT", "/api/v1/guardian/cabinet/x", R"({"name":"n"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, error("invalid", R"(no such device \"x\")"));
  // A 201-character serial is refused, and the stored serial stays SN-42, so a refused PUT changes
  // nothing.
  r = hub.Send("PUT", "/api/v1/guardian/cabinet/light.bedroom", R"({"serial":")" + std::string(201, 's') + "\"}");
  EXPECT_EQ(r.body, error("invalid", "a field is too long"));
  EXPECT_EQ(json(hub.Get("/api/v1/guardian/cabinet/" + stable))["serial"].string_value(), "SN-42");
  for (const char* bad : {"not json", R"({"purchaseDate":"yesterday"})", R"([1])"})
    EXPECT_EQ(hub.Send("PUT", "/api/v1/guardian/cabinet/light.bedroom", bad).body,
              error("bad_request", "body must be a device record"))
        << bad;
  // Changes are the administrator's.
  r = hub.Send("PUT", "/api/v1/guardian/cabinet/light.bedroom", R"({"name":"mine"})", "kim");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, error("forbidden", "not allowed for kim"));
}

TEST_F(HubCabinet, ReceiptsAreTheOwnersAndDownloadInRanges) {
  std::string stable = stableID(hub, "light.bedroom");
  std::string pdf = "%PDF-1.4\nthe receipt\n%%EOF\n";
  // The file is stored as <id>.pdf under the stable id, while the record keeps the uploaded name
  // Bill.PDF.
  Reply r = upload("light.bedroom", "?kind=receipt&name=Bill.PDF", "application/pdf", pdf);
  ASSERT_EQ(r.status, 200) << r.body;
  base::Json a = json(r);
  std::string id = a["id"].string_value();
  EXPECT_EQ(a["kind"].string_value(), "receipt");
  EXPECT_EQ(a["name"].string_value(), "Bill.PDF");
  EXPECT_EQ(a["bytes"].Int64().value_or(-1), static_cast<std::int64_t>(pdf.size()));
  std::string stored = hub.dir.Join("documents/receipts/" + stable + "/" + id + ".pdf");
  EXPECT_EQ(base::ReadFile(stored).value_or(""), pdf);
  // Stored files are 0600, and every directory down to the device's is 0700.
  EXPECT_EQ(modeOf(stored), 0600);
  for (const std::string& d : std::vector<std::string>{"documents", "documents/receipts", "documents/receipts/" + stable})
    EXPECT_EQ(modeOf(hub.dir.Join(d)), 0700) << d;

  // The PDF is 27 bytes (9 + 12 + 6), so range 0-3 returns "%PDF" with 206 and "bytes 0-3/27".
  r = hub.Curl("-r 0-3 " + ShellQuote(filesURL("light.bedroom", id)));
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.body, "%PDF");
  EXPECT_EQ(r.Header("Content-Range"), "bytes 0-3/" + std::to_string(pdf.size()));
  EXPECT_EQ(r.Header("Content-Type"), "application/pdf");
  EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r.Header("Content-Disposition"), "attachment; filename=\"Bill.PDF\"; filename*=UTF-8''Bill.PDF");
  EXPECT_EQ(r.Header("Last-Modified"), "");
  r = hub.Get("/api/v1/guardian/cabinet/" + stable + "/files/" + id);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, pdf);
  EXPECT_EQ(r.Header("Accept-Ranges"), "bytes");
  r = hub.Curl("-r 999-1000 " + ShellQuote(filesURL(stable, id)));
  EXPECT_EQ(r.status, 416);
  EXPECT_EQ(r.Header("Content-Range"), "bytes */" + std::to_string(pdf.size()));

  // A family member below the administrator: not the receipt, but the manual.
  r = hub.Get("/api/v1/guardian/cabinet/light.bedroom/files/" + id, "kim");
  // Receipts are for the administrator only, while kim may read the manual.
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, error("forbidden", "receipts and invoices are the owner's"));
  r = upload("light.bedroom", "?kind=manual&name=guide.txt", "text/plain", "press the button\n");
  ASSERT_EQ(r.status, 200) << r.body;
  std::string manual = json(r)["id"].string_value();
  EXPECT_TRUE(base::Exists(hub.dir.Join("documents/manuals/" + stable + "/" + manual + ".txt")));
  r = hub.Get("/api/v1/guardian/cabinet/light.bedroom/files/" + manual, "kim");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "press the button\n");
  EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");

  // Gone from the disk behind the hub's back: missing, still listed.
  ASSERT_EQ(::unlink(stored.c_str()), 0);
  EXPECT_EQ(hub.Get("/api/v1/guardian/cabinet/light.bedroom/files/" + id).body,
            error("not_found", "the file is missing"));
  EXPECT_EQ(json(hub.Get("/api/v1/guardian/cabinet/light.bedroom"))["files"].size(), 2u);
  r = hub.Curl("-X DELETE " + ShellQuote(filesURL("light.bedroom", manual)));
  EXPECT_EQ(r.body, "{\"deleted\":true}\n");
  EXPECT_FALSE(base::Exists(hub.dir.Join("documents/manuals/" + stable + "/" + manual + ".txt")));
  // A second delete of the same file is 404, and so is a download.
  r = hub.Curl("-X DELETE " + ShellQuote(filesURL("light.bedroom", manual)));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, error("not_found", "no such file"));
  EXPECT_EQ(hub.Get("/api/v1/guardian/cabinet/light.bedroom/files/" + manual).body, error("not_found", "no such file"));
}

TEST_F(HubCabinet, TheUploadLimitAndTheContentTypeRule) {
  // Exactly kMaxUploadBytes is accepted, and one byte more is refused with 400.
  std::string max(guardian::kMaxUploadBytes, 'x');
  Reply r = upload("light.bedroom", "?kind=manual&name=big.pdf", "application/octet-stream", max);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json(r)["bytes"].Int64().value_or(-1), guardian::kMaxUploadBytes);
  r = upload("light.bedroom", "?kind=manual&name=big.pdf", "application/octet-stream", max + "x");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, error("invalid", "a file must be 1 byte to 20 MB"));

  // A link takes exactly "application/json".
  std::string link = R"({"Kind":"manual","name":"Maker's page","URL":"https://example.com/lamp"})";
  r = hub.Send("POST", "/api/v1/guardian/cabinet/light.bedroom/files?kind=receipt&name=x.pdf", link);
  ASSERT_EQ(r.status, 200) << r.body;
  base::Json a = json(r);
  EXPECT_EQ(a["kind"].string_value(), "manual");
  EXPECT_EQ(a["url"].string_value(), "https://example.com/lamp");
  EXPECT_EQ(a["bytes"].Int64().value_or(-1), 0);
  // kim can read the link because it is a manual, and gets the same record as the reply.
  Reply got = hub.Get("/api/v1/guardian/cabinet/light.bedroom/files/" + a["id"].string_value(), "kim");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, r.body);
  // With "application/json; charset=utf-8" the body is stored as a file named by the query, with
  // no url.
  r = upload("light.bedroom", "?kind=manual&name=sent.txt", "application/json; charset=utf-8", link);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json(r)["url"].string_value(), "");
  EXPECT_EQ(json(r)["name"].string_value(), "sent.txt");
  EXPECT_EQ(json(r)["bytes"].Int64().value_or(-1), static_cast<std::int64_t>(link.size()));

  // An .exe name is refused. With no content type a .pdf is accepted. An unknown kind is refused,
  // and so are an http link and an https link of 2001 characters. An empty url gets the file-size
  // message, and non-JSON gets bad_request.
  struct Case {
    std::string query, type, body, reply;
  } cases[] = {
      {"?kind=manual&name=x.exe", "application/octet-stream", "MZ", error("invalid", "PDF, images or text files only")},
      {"?kind=manual&name=x.pdf", "", "%PDF", ""},
      {"?kind=photo&name=x.pdf", "", "%PDF", error("invalid", "unknown kind of document")},
      {"", "application/json", R"({"kind":"manual","name":"n","url":"http://example.com"})",
       error("invalid", "a link must be an https address")},
      {"", "application/json", R"({"kind":"manual","name":"n","url":"https://)" + std::string(1993, 'a') + "\"}",
       error("invalid", "a link must be an https address")},
      {"", "application/json", R"({"kind":"manual","name":"n","url":""})",
       error("invalid", "a file must be 1 byte to 20 MB")},
      {"", "application/json", "not json", error("bad_request", "body needs kind, name and url")},
  };
  for (const Case& c : cases) {
    r = upload("light.bedroom", c.query, c.type, c.body);
    // An empty reply means only the 200 status is checked.
    if (c.reply.empty()) {
      EXPECT_EQ(r.status, 200) << c.query << " " << r.body;
    } else {
      EXPECT_EQ(r.body, c.reply) << c.query << " " << c.body.substr(0, 60);
    }
  }
}

TEST_F(HubCabinet, AnyUploadedNameGivesOneWellFormedDisposition) {
  // The name holds a quote, a backslash, CR LF, header-like text, a 0x01 control byte and two CJK
  // characters.
  std::string name = "a\"b\\c\r\nSet-Cookie: x=1\x01 卧室.pdf";
  Reply r = upload("light.bedroom", "?kind=manual&name=" + base::QueryEscape(name), "application/pdf", "%PDF-1.4");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json(r)["name"].string_value(), name);
  r = hub.Get("/api/v1/guardian/cabinet/light.bedroom/files/" + json(r)["id"].string_value());
  ASSERT_EQ(r.status, 200);
  // In filename the quote and backslash are escaped, CR, LF and 0x01 are dropped, and each of the
  // two CJK characters becomes "_". filename* carries the full name percent-encoded as UTF-8.
  EXPECT_EQ(r.Header("Content-Disposition"),
            "attachment; filename=\"a\\\"b\\\\cSet-Cookie: x=1 __.pdf\"; "
            "filename*=UTF-8''a%22b%5CcSet-Cookie%3A%20x%3D1%20%E5%8D%A7%E5%AE%A4.pdf");
  EXPECT_EQ(r.Header("Set-Cookie"), "");
  int dispositions = 0;
  // Counts header lines that start with Content-Disposition. Exactly one means the CR LF in the
  // name did not split it into more headers.
  for (std::size_t at = 0; (at = r.headers.find("\r\nContent-Disposition:", at)) != std::string::npos; ++at)
    ++dispositions;
  EXPECT_EQ(dispositions, 1) << r.headers;
  // aiohttp's parser reads both forms and prefers filename*, as RFC 6266 asks.
  std::string py =
      "import sys\n"
      "from aiohttp.multipart import parse_content_disposition as parse, content_disposition_filename as name\n"
      "kind, params = parse(sys.argv[1])\n"
      "print(kind, repr(params['filename']), name(params, 'filename'), sep='|')\n";
  std::string out;
  FILE* p = popen(("/usr/bin/python3 -c " + ShellQuote(py) + " " + ShellQuote(r.Header("Content-Disposition"))).c_str(),
                  "r");
  ASSERT_NE(p, nullptr);
  char buf[512];
  // Reads the script's output until end of file.
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  pclose(p);
  EXPECT_EQ(out, "attachment|'a\"b\\\\cSet-Cookie: x=1 __.pdf'|a\"b\\cSet-Cookie: x=1 卧室.pdf\n");
}

TEST_F(HubCabinet, ServiceLogAndReplacement) {
  // Two different lights give the old and new stable ids.
  std::string oldID = stableID(hub, "light.bedroom"), newID = stableID(hub, "light.living_floor");
  Reply r = hub.Send("POST", "/api/v1/guardian/cabinet/light.bedroom/service",
                     R"({"at":"2025-03-01T10:00:00Z","what":"new bulb","by":"Shop"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body.find(R"("service":[{"at":"2025-03-01T10:00:00Z","what":"new bulb","by":"Shop"}])") !=
                std::string::npos,
            true)
      << r.body;
  EXPECT_EQ(hub.Send("POST", "/api/v1/guardian/cabinet/light.bedroom/service", R"({"what":"   "})").body,
            error("invalid", "a service entry needs a short description"));
  EXPECT_EQ(hub.Send("POST", "/api/v1/guardian/cabinet/light.bedroom/service", "[").body,
            error("bad_request", "body must be a service entry"));

  // A body without an old device, with an empty old, or not JSON at all gives the same
  // bad_request.
  for (const char* bad : {"{}", R"({"old":""})", "x"})
    EXPECT_EQ(hub.Send("POST", "/api/v1/guardian/cabinet/light.living_floor/replaces", bad).body,
              error("bad_request", "body needs the old device"))
        << bad;
  // The stable id and the entity name resolve to the same device, so this is refused as
  // self-replacement.
  EXPECT_EQ(hub.Send("POST", "/api/v1/guardian/cabinet/light.bedroom/replaces", R"({"old":")" + oldID + "\"}").body,
            error("invalid", "a device cannot replace itself"));
  r = hub.Send("POST", "/api/v1/guardian/cabinet/light.living_floor/replaces", R"({"old":"light.bedroom"})");
  ASSERT_EQ(r.status, 200) << r.body;
  base::Json n = json(r);
  EXPECT_EQ(n["device"].string_value(), newID);
  EXPECT_EQ(n["replaces"].string_value(), oldID);
  // The new record copies the old one's service history and adds "replaced <oldID>". The old
  // record gains replacedBy and keeps its single entry.
  ASSERT_EQ(n["service"].size(), 2u);
  EXPECT_EQ(n["service"][0]["what"].string_value(), "new bulb");
  EXPECT_EQ(n["service"][1]["what"].string_value(), "replaced " + oldID);
  base::Json o = json(hub.Get("/api/v1/guardian/cabinet/" + oldID));
  EXPECT_EQ(o["replacedBy"].string_value(), newID);
  ASSERT_EQ(o["service"].size(), 1u);
  EXPECT_EQ(o["service"][0]["what"].string_value(), "new bulb");
}

// A consumable fitted this many days before now, with the given JSON members.
std::string consumable(int daysAgo, const std::string& members) {
  // installedAt is now minus 24 hours per day, written in RFC 3339.
  base::Time at = base::Time::Now().Add(-std::chrono::hours(24 * daysAgo));
  return R"({"kind":"filter","installedAt":")" + base::FormatRFC3339(at) + "\"," + members + "}";
}

TEST(HubConsumables, EstimatesAndReminders) {
  Hub hub;
  ASSERT_EQ(hub.LoginAdmin().status, 200);
  ASSERT_NE(hub.server->cabinet, nullptr);
  // The cabinet's attention source, as the guardian registers it.
  auto reminders = [&] { return hub.server->cabinet->Attention(); };
  struct Case {
    int daysAgo;
    const char* state;
    double remaining;
  } cases[] = {{77, "soon", 1 - 77.0 / 90}, {90, "due", 0}, {76, "ok", 1 - 76.0 / 90}};
  std::map<std::string, std::string> ids;
  for (const Case& c : cases) {
    Reply r = hub.Send("PUT", "/api/v1/guardian/consumables",
                       consumable(c.daysAgo, R"("name":"Filter )" + std::string(c.state) + R"(","lifetimeDays":90)"));
    ASSERT_EQ(r.status, 200) << r.body;
    ids[c.state] = json(r)["id"].string_value();
    EXPECT_EQ(json(r)["source"].string_value(), "manual");
    EXPECT_EQ(json(r)["history"][0]["what"].string_value(), "installed");
  }
  base::Json list = json(hub.Get("/api/v1/guardian/consumables"));
  EXPECT_EQ(list["note"].string_value(), "replacement times are estimates");
  ASSERT_EQ(list["consumables"].size(), 3u);
  std::vector<std::string> order;
  for (const base::Json& s : list["consumables"].items()) {
    order.push_back(s["state"].string_value());
    for (const Case& c : cases)
      if (s["state"].string_value() == c.state) {
        EXPECT_NEAR(s["remaining"].Double().value_or(-1), c.remaining, 1e-4);
      }
    EXPECT_EQ(s["estimateNote"].string_value(), "from the lifetime you entered");
  }
  // The list is ordered due, soon, ok, although the records were put as soon, due, ok.
  EXPECT_EQ(order, (std::vector<std::string>{"due", "soon", "ok"}));
  EXPECT_NEAR(list["consumables"][1]["remaining"].Double().value_or(-1), 0.144, 0.001);
  EXPECT_EQ(json(hub.Get("/api/v1/guardian/cabinet"))["consumables"].size(), 3u);

  // The feed's items through the cabinet's source: onHand is 0 for both.
  std::vector<guardian::AttentionEntry> items = reminders();
  // Only due and soon give attention entries, due first. An unset onHand counts as 0, hence "no
  // spare on hand".
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].Key, "consumable:" + ids["due"]);
  EXPECT_EQ(items[1].Key, "consumable:" + ids["soon"]);
  EXPECT_EQ(items[1].Detail, "Filter soon due soon (estimate); no spare on hand");
  EXPECT_EQ(items[1].DetailText.Zh, "Filter soon 快到更换时间了（估计），家里没有备件");

  // A POST with no body is enough to mark a replacement. It adds history[1], and soon drops out of
  // the reminders.
  Reply r = hub.Curl("-X POST " + ShellQuote(hub.url + "/api/v1/guardian/consumables/" + ids["soon"] + "/replaced"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json(r)["history"][1]["what"].string_value(), "replaced");
  EXPECT_EQ(reminders().size(), 1u);
  r = hub.Send("POST", "/api/v1/guardian/consumables/" + ids["due"] + "/replaced", R"({"note":"from the box"})");
  EXPECT_EQ(json(r)["history"][1]["note"].string_value(), "from the box");

  // The source value is matched case by case, so "Usage" is refused. Also refused are a blank
  // name, a negative onHand, an unknown device and an id that does not exist.
  struct Bad {
    std::string body, reply;
  } bad[] = {
      {consumable(1, R"("name":"F","source":"Usage")"), error("invalid", "source is manufacturer, usage or manual")},
      {consumable(1, R"("name":"  ")"), error("invalid", "a consumable needs a name and a kind")},
      {consumable(1, R"("name":"F","onHand":-1)"), error("invalid", "negative numbers are not allowed")},
      {consumable(1, R"("name":"F","device":"x")"), error("invalid", R"(no such device \"x\")")},
      {consumable(1, R"("name":"F","id":"000000000000")"), error("invalid", "no such consumable")},
      {"{", error("bad_request", "body must be a consumable")},
  };
  for (const Bad& b : bad) EXPECT_EQ(hub.Send("PUT", "/api/v1/guardian/consumables", b.body).body, b.reply) << b.body;

  // Unknown consumable ids are 404 for both replaced and delete.
  r = hub.Send("POST", "/api/v1/guardian/consumables/nope/replaced", "{}");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, error("not_found", "no such consumable"));
  r = hub.Curl("-X DELETE " + ShellQuote(hub.url + "/api/v1/guardian/consumables/nope"));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, error("not_found", "no such consumable"));
  r = hub.Curl("-X DELETE " + ShellQuote(hub.url + "/api/v1/guardian/consumables/" + ids["ok"]));
  EXPECT_EQ(r.body, "{\"deleted\":true}\n");
  EXPECT_EQ(json(hub.Get("/api/v1/guardian/consumables"))["consumables"].size(), 2u);
}

TEST(HubCabinetGate, GuestsAndAHubWithoutGuardian) {
  // The same checks run with the guardian running and with it switched off through
  // live_flags.json.
  for (bool running : {true, false}) {
    // With the live world off the hub holds no guardian.
    HubOptions o;
    if (!running) o.files = {{"live_flags.json", R"({"liveWorldV1":false})"}};
    Hub hub(std::move(o));
    ASSERT_EQ(hub.LoginAdmin().status, 200);
    // The guest's access ends 48 hours from now, so it is still valid during the test.
    std::string until = base::FormatRFC3339(base::Time::Now().Add(std::chrono::hours(48)));
    std::string lamp = stableID(hub, "light.bedroom");
    ASSERT_EQ(hub.Send("POST", "/api/v1/members",
                       R"({"name":"visitor","password":"visitor-pass","guest":true,"devices":[")" + lamp +
                           R"("],"expiresAt":")" + until + R"("})")
                  .status,
              201);
    ASSERT_EQ(hub.Login("visitor", "visitor-pass").status, 200);
    for (const std::string& path :
         std::vector<std::string>{"/api/v1/guardian/cabinet", "/api/v1/guardian/cabinet/" + lamp,
                                  "/api/v1/guardian/consumables", "/api/v1/guardian/cabinet/" + lamp + "/files/x"})
      EXPECT_EQ(hub.Get(path, "visitor").status, 403) << running << path;
    std::string off = error("not_ready", "Guardian is not running (Roda Zadov off)");
    Reply r = hub.Get("/api/v1/guardian/cabinet");
    // Without the guardian the administrator gets 503 not_ready. The PUT with "{" gets the same
    // body, so this check comes before the body is parsed.
    EXPECT_EQ(r.status, running ? 200 : 503);
    if (!running) {
      EXPECT_EQ(r.body, off);
      EXPECT_EQ(hub.Send("PUT", "/api/v1/guardian/consumables", "{").body, off);
      EXPECT_EQ(hub.Curl("-X DELETE " + ShellQuote(hub.url + "/api/v1/guardian/consumables/x")).body, off);
    }
  }
}

}  // namespace
}  // namespace tarvel::hubkit
