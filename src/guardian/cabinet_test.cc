/*
 * Tests Cabinet, the store of per-device records (details, service log, replacement links,
 * attachments) kept in one JSON document under the data directory. Each test drives a cabinet that
 * the CabinetTest fixture builds over a temporary directory and a map of identities, where every
 * alias of a device leads to the same Identity. A stored record is keyed by the identity's device
 * id, so entity ids and other aliases only reach it while the identity is known. Calling start()
 * again builds a fresh cabinet over the same directory, which is how restarts and damaged files
 * are tested. The last test checks the name, extension, path and content-type helpers on their
 * own.
 */
#include "guardian/cabinet.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/gofmt.h"
#include "base/json_record.h"
#include "guardian/cabinet_test_support.h"

namespace tarvel::guardian {
namespace {

using testing::CabinetTest;
using testing::errorOf;

// Record on a known device with nothing stored returns fields taken from the identity, and nothing
// is stored until a change is made.
TEST_F(CabinetTest, RecordIsPrefilledFromTheIdentityAndNotStored) {
  base::Result<DeviceRecord> r = cab->Record("light.bedroom");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Device, "d_lamp");
  EXPECT_EQ(r->Name, "Bedroom lamp");
  // The identity's "Acme " and "L1 " come out joined by a space with the outer blank dropped and
  // the inner double space kept.
  EXPECT_EQ(r->Model, "Acme  L1");
  EXPECT_TRUE(r->Files.empty());
  EXPECT_TRUE(cab->Records().empty());
  EXPECT_EQ(errorOf(cab->Record("x")), R"(no such device "x")");
  // The error quotes the ref as given, escaping an embedded double quote.
  EXPECT_EQ(errorOf(cab->Record("a\"b")), R"(no such device "a\"b")");
}

// An update through an entity alias is stored under the device id, so the entity id, the other
// alias and the device id all read the same record.
TEST_F(CabinetTest, EveryIdOfADeviceReachesOneRecordKeptAfterTheDeviceLeft) {
  DeviceRecord v;
  v.Name = "Lamp";
  v.Serial = "SN-1";
  ASSERT_TRUE(cab->Update("light.bedroom", v).ok());
  for (const char* ref : {"light.bedroom", "ha-lamp", "d_lamp"}) {
    base::Result<DeviceRecord> r = cab->Record(ref);
    ASSERT_TRUE(r.ok()) << ref;
    EXPECT_EQ(r->Device, "d_lamp");
    EXPECT_EQ(r->Serial, "SN-1");
  }
  identities.clear();  // the device left Home Assistant
  // The stored record still answers to its own device id with no identity behind it, but an entity
  // alias no longer resolves.
  EXPECT_EQ(cab->Record("d_lamp").value().Serial, "SN-1");
  EXPECT_TRUE(cab->AddService("d_lamp", {{}, "cleaned", "", ""}).ok());
  EXPECT_EQ(errorOf(cab->Record("light.bedroom")), R"(no such device "light.bedroom")");
}

// Update sets all eight editable fields at once, so a field left blank clears what was there; the
// service log survives and Updated moves to the clock's time.
TEST_F(CabinetTest, UpdateReplacesTheEightFieldsTogether) {
  DeviceRecord full;
  full.WorldEntity = "obj-1";
  full.Name = "Lamp";
  full.Model = "L1";
  full.Serial = "SN";
  full.Retailer = "Shop";
  full.PurchaseDate = base::Time::Unix(1700000000);
  full.WarrantyEnd = base::Time::Unix(1800000000);
  full.Notes = "first";
  // An attachment passed in through Update is not kept, as the final comparison with a record with
  // no Files shows.
  full.Files.push_back(Attachment{"x", "manual", "ignored", 0, {}, "https://x"});
  ASSERT_TRUE(cab->Update("d_lamp", full).ok());
  ASSERT_TRUE(cab->AddService("d_lamp", {{}, "fitted", "", ""}).ok());
  home.Advance(std::chrono::minutes(5));
  DeviceRecord notesOnly;
  notesOnly.Notes = "second";
  base::Result<DeviceRecord> r = cab->Update("d_lamp", notesOnly);
  ASSERT_TRUE(r.ok());
  DeviceRecord want;
  want.Device = "d_lamp";
  want.Notes = "second";
  // The service entry is copied from the result because its time was set by the cabinet; the size
  // check below shows the log was kept.
  want.Service = r->Service;
  want.Updated = home.now;
  EXPECT_EQ(*r, want);
  EXPECT_EQ(r->Service.size(), 1u);
}

// When the save fails, every mutator reports save_failed and memory stays as it was at the last
// good save.
TEST_F(CabinetTest, AChangeThatCannotBeSavedIsNotKept) {
  ASSERT_TRUE(cab->AddService("d_lamp", {{}, "fitted", "", ""}).ok());
  Consumable kept;
  kept.Name = "Old filter";
  kept.Kind = "filter";
  std::string keptID = cab->PutConsumable(kept).value().ID;
  // The file's place taken by a directory that is not empty: no write can replace it.
  const std::string path = file(std::string("guardian/") + kCabinetFile);
  ASSERT_TRUE(base::RemoveAll(path).ok());
  ASSERT_TRUE(base::WriteFileAtomic(path + "/in-the-way", "x").ok());
  DeviceRecord v;
  v.Name = "Renamed";
  Consumable c;
  c.Name = "Filter";
  c.Kind = "filter";
  for (const base::Error& e : {cab->Update("d_lamp", v).error(), cab->AddService("d_lamp", {{}, "again", "", ""}).error(),
                               cab->MarkReplacement("d_lamp", "d_fan").error(), cab->PutConsumable(c).error(),
                               cab->AddFile("d_lamp", "manual", "m.pdf", "%PDF-1.4", "").error(),
                               cab->RemoveConsumable(keptID).error()}) {
    // All six calls share one code and one message prefix, whatever the operation.
    EXPECT_EQ(e.code(), "save_failed");
    EXPECT_TRUE(e.message().starts_with("could not save the cabinet: ")) << e.message();
  }
  // Checks each refused change in turn: the earlier single service entry remains, the name is
  // still blank, no file or replacement link was added.
  DeviceRecord r = cab->Record("d_lamp").value();
  EXPECT_EQ(r.Name, "");
  ASSERT_EQ(r.Service.size(), 1u);
  EXPECT_TRUE(r.Files.empty());
  EXPECT_TRUE(r.ReplacedBy.empty());
  // Only the consumable saved before the failure is listed, so neither the new one nor the removal
  // took effect.
  ASSERT_EQ(cab->Status().size(), 1u);
  EXPECT_EQ(cab->Status()[0].Part.ID, keptID);
  // Either the device folder was never made or it holds nothing, so a refused upload leaves no
  // orphaned file on disk.
  base::Result<std::vector<base::DirEntry>> stored = base::ReadDir(file("documents/manuals/d_lamp"));
  EXPECT_TRUE(!stored.ok() || stored->empty()) << "no stored file without its record";
}

// Serial, Model and Retailer allow 200 characters and Notes 4000; a 5000-character Name is still
// accepted.
TEST_F(CabinetTest, FieldLengths) {
  struct Case {
    // A pointer to a string member lets one loop set whichever field the case names.
    std::string DeviceRecord::*field;
    std::size_t size;
    bool ok;
  } cases[] = {
      {&DeviceRecord::Serial, 200, true},   {&DeviceRecord::Serial, 201, false},
      {&DeviceRecord::Model, 201, false},   {&DeviceRecord::Retailer, 201, false},
      {&DeviceRecord::Notes, 4000, true},   {&DeviceRecord::Notes, 4001, false},
      {&DeviceRecord::Name, 5000, true},
  };
  for (const Case& c : cases) {
    DeviceRecord before = cab->Record("d_fan").value();
    DeviceRecord v;
    v.*c.field = std::string(c.size, 'x');
    base::Result<DeviceRecord> r = cab->Update("d_fan", v);
    EXPECT_EQ(errorOf(r), c.ok ? "(ok)" : "a field is too long") << c.size;
    if (!c.ok) {
      // A refused update leaves the record exactly as it was read before the call.
      EXPECT_EQ(cab->Record("d_fan").value(), before);
    }
  }
}

TEST_F(CabinetTest, ServiceEntries) {
  // A description that is blank after trimming or longer than 300 characters is refused with the
  // same message.
  EXPECT_EQ(errorOf(cab->AddService("d_fan", {{}, "   ", "", ""})), "a service entry needs a short description");
  EXPECT_EQ(errorOf(cab->AddService("d_fan", {{}, std::string(301, 'x'), "", ""})),
            "a service entry needs a short description");
  EXPECT_EQ(errorOf(cab->AddService("nope", {{}, "x", "", ""})), R"(no such device "nope")");
  // The refused entries, including the one for an unknown device, stored no record at all.
  EXPECT_TRUE(cab->Records().empty());
  base::Time at = base::Time::Unix(1600000000);
  ASSERT_TRUE(cab->AddService("d_fan", {at, std::string(300, 'x'), "the shop", "n"}).ok());
  base::Result<DeviceRecord> r = cab->AddService("fan.hall", {{}, "filter", "", ""});
  ASSERT_TRUE(r.ok());
  // The second entry arrives through an alias and joins the same log; its zero time is replaced
  // with the clock's time, while a given time is kept.
  ASSERT_EQ(r->Service.size(), 2u);
  EXPECT_EQ(r->Service[0], (ServiceEntry{at, std::string(300, 'x'), "the shop", "n"}));
  EXPECT_EQ(r->Service[1].At, home.now);
}

TEST_F(CabinetTest, ReplacementTakesTheOldServiceLog) {
  // light.bedroom resolves to d_lamp, so this is a device replacing itself through an alias.
  EXPECT_EQ(errorOf(cab->MarkReplacement("light.bedroom", "d_lamp")), "a device cannot replace itself");
  EXPECT_EQ(errorOf(cab->MarkReplacement("gone", "d_lamp")), R"(no such device "gone")");
  EXPECT_EQ(errorOf(cab->MarkReplacement("d_lamp", "gone")), R"(no such device "gone")");
  DeviceRecord v;
  v.WorldEntity = "lamp-object";
  ASSERT_TRUE(cab->Update("d_lamp", v).ok());
  ASSERT_TRUE(cab->AddService("d_lamp", {base::Time::Unix(100), "bulb", "", ""}).ok());
  ASSERT_TRUE(cab->AddService("d_lamp", {base::Time::Unix(200), "switch", "", ""}).ok());
  ASSERT_TRUE(cab->AddService("d_fan", {base::Time::Unix(300), "unboxed", "", ""}).ok());
  // The new device takes the old one's world entity and gets the old log's two entries, then its
  // own, then a note naming the replaced device.
  base::Result<DeviceRecord> n = cab->MarkReplacement("light.bedroom", "fan.hall");
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n->Replaces, "d_lamp");
  EXPECT_EQ(n->WorldEntity, "lamp-object");
  std::vector<std::string> what;
  for (const ServiceEntry& e : n->Service) what.push_back(e.What);
  EXPECT_EQ(what, (std::vector<std::string>{"bulb", "switch", "unboxed", "replaced d_lamp"}));
  EXPECT_EQ(n->Service.back().At, home.now);
  // The old record keeps its own two entries and points forward to its replacement by device id.
  DeviceRecord old = cab->Record("d_lamp").value();
  EXPECT_EQ(old.ReplacedBy, "d_fan");
  EXPECT_EQ(old.Service.size(), 2u);
  // Marking it again copies nothing twice.
  n = cab->MarkReplacement("d_lamp", "d_fan");
  ASSERT_TRUE(n.ok());
  // Five is the four earlier entries plus one more replacement note; the old entries were not
  // copied again.
  EXPECT_EQ(n->Service.size(), 5u);
}

// An upload keeps the trimmed last path element as its name and is stored under the device id as a
// 12-digit hex ID plus lowercased extension, with 0600 files inside 0700 folders.
TEST_F(CabinetTest, UploadsAreStoredPrivatelyUnderTheStableID) {
  base::Result<Attachment> a = cab->AddFile("light.bedroom", "receipt", " scans/Bill.PDF ", "%PDF-1.4", "");
  ASSERT_TRUE(a.ok()) << errorOf(a);
  EXPECT_EQ(a->Name, "Bill.PDF");
  // Bytes is the content length: "%PDF-1.4" is 8 bytes.
  EXPECT_EQ(a->Bytes, 8);
  EXPECT_EQ(a->At, home.now);
  EXPECT_EQ(a->ID.size(), 12u);
  EXPECT_EQ(a->ID.find_first_not_of("0123456789abcdef"), std::string::npos);
  std::string stored = "documents/receipts/d_lamp/" + a->ID + ".pdf";
  EXPECT_EQ(base::ReadFile(file(stored)).value_or(""), "%PDF-1.4");
  EXPECT_EQ(mode(file(stored)), 0600);
  for (const char* d : {"documents", "documents/receipts", "documents/receipts/d_lamp"}) EXPECT_EQ(mode(file(d)), 0700) << d;
  // File finds the attachment through another alias and returns it with its path on disk.
  auto got = cab->File("ha-lamp", a->ID);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->first, *a);
  EXPECT_EQ(got->second, file(stored));

  // Manual, warranty and other documents share the manuals folder, while receipt and invoice go to
  // receipts; 1 + 3 + 1 gives the five files counted below.
  for (const char* kind : {"manual", "warranty", "other"}) {
    base::Result<Attachment> m = cab->AddFile("d_lamp", kind, "guide.txt", "read me", "");
    ASSERT_TRUE(m.ok()) << kind;
    EXPECT_TRUE(base::Exists(file("documents/manuals/d_lamp/" + m->ID + ".txt"))) << kind;
  }
  base::Result<Attachment> inv = cab->AddFile("d_lamp", "invoice", "i.png", "png", "");
  ASSERT_TRUE(inv.ok());
  EXPECT_TRUE(base::Exists(file("documents/receipts/d_lamp/" + inv->ID + ".png")));
  EXPECT_EQ(cab->Record("d_lamp").value().Files.size(), 5u);
}

// Each refusal is checked with one call, then the whole set is shown to have stored no record and
// written no file.
TEST_F(CabinetTest, UploadRefusals) {
  // An upload of exactly kMaxUploadBytes is allowed, so one byte more is the first refused size.
  const std::string max(kMaxUploadBytes, 'x');
  struct Case {
    std::string device, kind, name, content, link, error;
  } cases[] = {
      {"nope", "manual", "a.pdf", "x", "", R"(no such device "nope")"},
      {"d_lamp", "photo", "a.pdf", "x", "", "unknown kind of document"},
      {"d_lamp", "Manual", "a.pdf", "x", "", "unknown kind of document"},
      {"d_lamp", "manual", "site", "", "http://example.com/m.pdf", "a link must be an https address"},
      {"d_lamp", "manual", "site", "", "HTTPS://example.com", "a link must be an https address"},
      {"d_lamp", "manual", "site", "", "https://" + std::string(1993, 'a'), "a link must be an https address"},
      {"d_lamp", "manual", "a.pdf", "", "", "a file must be 1 byte to 20 MB"},
      {"d_lamp", "manual", "a.pdf", max + "x", "", "a file must be 1 byte to 20 MB"},
      {"d_lamp", "manual", "x.exe", "x", "", "PDF, images or text files only"},
      {"d_lamp", "manual", "README", "x", "", "PDF, images or text files only"},
      {"d_lamp", "manual", "a.pdf.", "x", "", "PDF, images or text files only"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(errorOf(cab->AddFile(c.device, c.kind, c.name, c.content, c.link)), c.error) << c.name << c.link;
  EXPECT_TRUE(cab->Records().empty());
  EXPECT_TRUE(filesBelow().empty());

  base::Result<Attachment> big = cab->AddFile("d_lamp", "manual", "big.jpeg", max, "");
  ASSERT_TRUE(big.ok());
  EXPECT_EQ(big->Bytes, kMaxUploadBytes);
  base::Result<Attachment> link = cab->AddFile("d_lamp", "manual", "site", "ignored", "https://" + std::string(1992, 'a'));
  ASSERT_TRUE(link.ok());
  // A link attachment ignores the content, records zero bytes and has no path on disk.
  EXPECT_EQ(link->Bytes, 0);
  EXPECT_EQ(link->URL.size(), 2000u);
  EXPECT_EQ(cab->File("d_lamp", link->ID).value().second, "");
}

// A device id that cannot safely name a folder refuses file uploads with the quoted id, yet links
// are still accepted.
TEST_F(CabinetTest, AnIDThatIsNoSafeFolderNameStoresNothing) {
  for (const char* id : {"..", ".", "../outside", "a/b", "a\\b", "tab\there", ""}) {
    know(Identity{id, "odd", "", "", {}}, {std::string("odd:") + id});
    EXPECT_EQ(errorOf(cab->AddFile(std::string("odd:") + id, "receipt", "r.pdf", "%PDF", "")),
              "device id " + base::Quote(id) + " cannot name a folder")
        << id;
    // A link needs no folder.
    EXPECT_TRUE(cab->AddFile(std::string("odd:") + id, "manual", "r", "", "https://example.com").ok()) << id;
  }
  // The accepted links were saved in the cabinet document, the only file written.
  EXPECT_EQ(filesBelow(), std::vector<std::string>{"guardian/cabinet.json"});
}

// start("") builds a cabinet with no data directory: files are refused, links still work and
// nothing reaches disk.
TEST_F(CabinetTest, NoStorageWithoutADataDirectory) {
  start("");
  EXPECT_EQ(errorOf(cab->AddFile("d_lamp", "manual", "a.pdf", "x", "")), "no storage here");
  EXPECT_TRUE(cab->AddFile("d_lamp", "manual", "a", "", "https://example.com").ok());
  EXPECT_TRUE(filesBelow().empty());
}

// A file must belong to the device named; an unknown ID or another device's ID gives "no such
// file".
TEST_F(CabinetTest, RemovingFiles) {
  Attachment pdf = cab->AddFile("d_lamp", "manual", "a.pdf", "%PDF", "").value();
  Attachment link = cab->AddFile("d_lamp", "manual", "l", "", "https://example.com").value();
  Attachment txt = cab->AddFile("d_lamp", "manual", "b.txt", "t", "").value();
  home.Advance(std::chrono::minutes(1));
  std::string pdfPath = cab->File("d_lamp", pdf.ID).value().second;
  EXPECT_EQ(errorOf(cab->RemoveFile("d_lamp", "000000000000")), "no such file");
  EXPECT_EQ(errorOf(cab->RemoveFile("d_fan", pdf.ID)), "no such file");
  EXPECT_EQ(errorOf(cab->File("d_fan", pdf.ID)), "no such file");
  ASSERT_TRUE(cab->RemoveFile("light.bedroom", link.ID).ok());
  ASSERT_TRUE(cab->RemoveFile("d_lamp", pdf.ID).ok());
  // Removing a stored attachment deletes its file from disk, not only the entry.
  EXPECT_FALSE(base::Exists(pdfPath));
  DeviceRecord r = cab->Record("d_lamp").value();
  ASSERT_EQ(r.Files.size(), 1u);
  EXPECT_EQ(r.Files[0].ID, txt.ID);
  // The clock moved a minute before the removals, yet Updated stays at the last added file's time.
  EXPECT_EQ(r.Updated, txt.At);  // removing leaves the time of the last change
}

// The document does not exist until the first change, then is written indented one space per level
// with schemaVersion first.
TEST_F(CabinetTest, TheDocumentSurvivesARestart) {
  std::string text = base::ReadFile(file("guardian/cabinet.json")).value_or("(none)");
  EXPECT_EQ(text, "(none)");
  DeviceRecord v;
  v.Name = "Lamp";
  ASSERT_TRUE(cab->Update("d_lamp", v).ok());
  text = base::ReadFile(file("guardian/cabinet.json")).value();
  EXPECT_NE(text.find("\n \"records\": {\n  \"d_lamp\": {\n   \"device\": \"d_lamp\","), std::string::npos) << text;
  // Consumables are null while never set and an empty array after the last one is removed.
  EXPECT_NE(text.find("\n \"consumables\": null"), std::string::npos) << text;
  EXPECT_EQ(text.rfind("{\n \"schemaVersion\": 1,", 0), 0u) << text;
  EXPECT_EQ(mode(file("guardian/cabinet.json")), 0600);
  EXPECT_EQ(mode(file("guardian")), 0700);
  Consumable c;
  c.Name = "Filter";
  c.Kind = "filter";
  std::string id = cab->PutConsumable(c).value().ID;
  ASSERT_TRUE(cab->RemoveConsumable(id).ok());
  EXPECT_NE(base::ReadFile(file("guardian/cabinet.json")).value().find("\"consumables\": []"), std::string::npos);

  std::vector<DeviceRecord> before = cab->Records();
  // A fresh cabinet over the same directory reads back records equal to those before.
  start();
  EXPECT_EQ(cab->Records(), before);
}

// Malformed JSON, a different schema version, null records and a field of the wrong type are each
// renamed to a cabinet.json.damaged- file with the same bytes, and the cabinet starts empty.
TEST_F(CabinetTest, AFileThatIsNotTheDocumentIsSetAside) {
  for (const char* bad : {"{", R"({"schemaVersion":2,"records":{}})", R"({"schemaVersion":1,"records":null})",
                          R"({"schemaVersion":1,"records":{"d":{"files":7}}})"}) {
    ASSERT_TRUE(base::RemoveAll(file("guardian")).ok());
    ASSERT_TRUE(base::WriteFileAtomic(file("guardian/cabinet.json"), bad).ok());
    start();
    EXPECT_TRUE(cab->Records().empty()) << bad;
    EXPECT_FALSE(base::Exists(file("guardian/cabinet.json"))) << bad;
    std::vector<base::DirEntry> kept = base::ReadDir(file("guardian")).value();
    ASSERT_EQ(kept.size(), 1u) << bad;
    EXPECT_EQ(kept[0].name.rfind("cabinet.json.damaged-", 0), 0u) << bad;
    EXPECT_EQ(base::ReadFile(file("guardian/" + kept[0].name)).value(), bad);
  }
}

// lastElement trims blanks, drops a trailing slash and gives "." for empty input; extensionOf
// lowercases from the last dot and gives "" with no dot in the last element.
TEST(CabinetNames, Helpers) {
  struct {
    const char* in;
    const char* last;
    const char* ext;
  } names[] = {
      {"", ".", "."},      {"   ", ".", "."},          {"a/b/Bill.PDF", "Bill.PDF", ".pdf"},
      {"dir/", "dir", ""}, {"/", "/", ""},            {" x.tar.JPEG\n", "x.tar.JPEG", ".jpeg"},
      {".txt", ".txt", ".txt"}, {"a.b/c", "c", ""},
  };
  for (const auto& n : names) {
    EXPECT_EQ(lastElement(n.in), n.last) << n.in;
    EXPECT_EQ(extensionOf(lastElement(n.in)), n.ext) << n.in;
  }
  // allowedExtension accepts only these lowercase extensions, so ".PDF" is refused.
  for (const char* ext : {".pdf", ".jpg", ".jpeg", ".png", ".heic", ".webp", ".txt"}) EXPECT_TRUE(allowedExtension(ext));
  for (const char* ext : {".PDF", ".gif", ".svg", ".html", "", "."}) EXPECT_FALSE(allowedExtension(ext)) << ext;
  for (const std::string& ok : std::vector<std::string>{"d_1a2b", "light.bedroom", "ha:device:1", "卧室灯", "-x", "...",
                                                        std::string(255, 'a')})
    EXPECT_TRUE(safePathElement(ok)) << ok;
  // Rejected: empty, "." and "..", either slash, NUL and other control bytes including DEL and the
  // two-byte U+0085, invalid UTF-8, and names over 255 bytes.
  for (const std::string& bad : {std::string(""), std::string("."), std::string(".."), std::string("a/b"), std::string("a\\b"),
                          std::string("a\0b", 3), std::string("a\nb"), std::string("\x7f"), std::string("\xc2\x85"),
                          std::string("\xff"), std::string(256, 'a')})
    EXPECT_FALSE(safePathElement(bad)) << base::Quote(bad);
  // The type comes from the leading bytes; printable text is UTF-8 text and anything else falls
  // back to octet-stream.
  EXPECT_EQ(sniffContentType("%PDF-1.7"), "application/pdf");
  EXPECT_EQ(sniffContentType("\x89PNG\r\n\x1a\nrest"), "image/png");
  EXPECT_EQ(sniffContentType("RIFF\1\2\3\4WEBPVP8"), "image/webp");
  EXPECT_EQ(sniffContentType("plain words\n"), "text/plain; charset=utf-8");
  EXPECT_EQ(sniffContentType(std::string("\0\1\2", 3)), "application/octet-stream");
}

}  // namespace
}  // namespace tarvel::guardian
