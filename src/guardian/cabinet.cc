// The cabinet's document, its device records and their stored files; the consumables
// and the reminders are in consumables.cc.
#include "guardian/cabinet.h"

#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/gofmt.h"
#include "base/json_record.h"
#include "base/text.h"
#include "guardian/docfile.h"

namespace tarvel::guardian {

namespace {

// Byte limits: short fields (model, serial, retailer), notes, a service entry's text and a link.
constexpr std::size_t kMaxShortField = 200;
constexpr std::size_t kMaxNotes = 4000;
constexpr std::size_t kMaxServiceWhat = 300;
constexpr std::size_t kMaxLink = 2000;

// The accepted extensions with the content type each is served as.
constexpr std::pair<std::string_view, std::string_view> kDocumentTypes[] = {
    {".pdf", "application/pdf"}, {".jpg", "image/jpeg"},  {".jpeg", "image/jpeg"},
    {".png", "image/png"},       {".heic", "image/heic"}, {".webp", "image/webp"},
    {".txt", "text/plain; charset=utf-8"},
};

// The five document kinds AddFile accepts.
bool knownKind(std::string_view kind) { return oneOf(kind, {"manual", "warranty", "receipt", "invoice", "other"}); }

base::Error noSuchDevice(std::string_view id) {
  return base::Error(fmt::format("no such device {}", base::QuoteCut(id)));
}

// A document's folder under the documents root, by kind.
std::string_view kindFolder(std::string_view kind) {
  // Receipts and invoices get their own folder, the same split Attachment::Private uses; every
  // other kind goes under manuals.
  return oneOf(kind, {"receipt", "invoice"}) ? "documents/receipts" : "documents/manuals";
}

}  // namespace

bool Attachment::Private() const { return oneOf(Kind, {"receipt", "invoice"}); }

void jsonFields(base::JsonRecord& r, Attachment& a) {
  r.Name("guardian.Attachment")
      .Field("id", a.ID)
      .Field("kind", a.Kind)
      .Field("name", a.Name)
      .Field("bytes", a.Bytes)
      .Field("at", a.At)
      .Field("url", a.URL, base::kJsonOmitEmpty);
}

void jsonFields(base::JsonRecord& r, ServiceEntry& e) {
  r.Name("guardian.ServiceEntry")
      .Field("at", e.At)
      .Field("what", e.What)
      .Field("by", e.By, base::kJsonOmitEmpty)
      .Field("note", e.Note, base::kJsonOmitEmpty);
}

void jsonFields(base::JsonRecord& r, DeviceRecord& d) {
  r.Name("guardian.DeviceRecord")
      .Field("device", d.Device)
      .Field("worldEntity", d.WorldEntity, base::kJsonOmitEmpty)
      .Field("name", d.Name, base::kJsonOmitEmpty)
      .Field("model", d.Model, base::kJsonOmitEmpty)
      .Field("serial", d.Serial, base::kJsonOmitEmpty)
      .Field("retailer", d.Retailer, base::kJsonOmitEmpty)
      .Field("purchaseDate", d.PurchaseDate, base::kJsonOmitEmpty)
      .Field("warrantyEnd", d.WarrantyEnd, base::kJsonOmitEmpty)
      .Field("notes", d.Notes, base::kJsonOmitEmpty)
      .Field("files", d.Files)
      .Field("service", d.Service)
      .Field("replaces", d.Replaces, base::kJsonOmitEmpty)
      .Field("replacedBy", d.ReplacedBy, base::kJsonOmitEmpty)
      .Field("updated", d.Updated);
}

void jsonFields(base::JsonRecord& r, Cabinet::Doc& d) {
  r.Name("guardian.cabinetDoc")
      .Field("schemaVersion", d.SchemaVersion)
      .Field("records", d.Records)
      .Field("consumables", d.Consumables);
}

// An extension is allowed only if kDocumentTypes has a content type for it.
bool allowedExtension(std::string_view ext) { return !contentTypeOf(ext).empty(); }

// Scans back from the end and stops at the first '/', so "dir.v1/readme" gives "" while
// "Manual.PDF" gives ".pdf".
std::string extensionOf(std::string_view name) {
  for (std::size_t i = name.size(); i > 0 && name[i - 1] != '/'; --i)
    if (name[i - 1] == '.') return base::ToLower(name.substr(i - 1));
  return "";
}

std::string contentTypeOf(std::string_view ext) {
  for (const auto& [e, type] : kDocumentTypes)
    if (e == ext) return std::string(type);
  return "";
}

// Matches known leading signatures; a head shorter than a signature cannot match it.
std::string sniffContentType(std::string_view head) {
  auto starts = [&](std::string_view magic) { return head.substr(0, magic.size()) == magic; };
  if (starts("%PDF-")) return "application/pdf";
  if (starts("\x89PNG\r\n\x1a\n")) return "image/png";
  if (starts("\xff\xd8\xff")) return "image/jpeg";
  if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
  // WebP needs "WEBP" at bytes 8 to 11, after the RIFF header, so at least 12 bytes.
  if (starts("RIFF") && head.size() >= 12 && head.substr(8, 4) == "WEBP") return "image/webp";
  // Only the first 512 bytes are examined. Any control byte other than tab, LF, CR, FF or ESC
  // marks the data as binary; an empty head counts as text.
  std::string_view sample = head.substr(0, 512);
  bool binary = std::any_of(sample.begin(), sample.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b < 0x20 && b != '\t' && b != '\n' && b != '\r' && b != '\f' && b != 0x1b;
  });
  return binary ? "application/octet-stream" : "text/plain; charset=utf-8";
}

// Length is measured in bytes. The UTF-8 check runs first, so DecodeRune only sees valid input;
// the loop then rejects separators, C0 controls, DEL and the C1 range.
bool safePathElement(std::string_view s) {
  if (s.empty() || s.size() > 255 || s == "." || s == ".." || !base::ValidUTF8(s)) return false;
  for (std::size_t i = 0; i < s.size();) {
    base::DecodedRune r = base::DecodeRune(s.substr(i));
    if (r.rune == '/' || r.rune == '\\' || r.rune < 0x20 || (r.rune >= 0x7f && r.rune < 0xa0)) return false;
    i += r.size;
  }
  return true;
}

// For example " /a/b/ " gives "b", "///" gives "/" and an empty or blank name gives ".".
std::string lastElement(std::string_view name) {
  std::string_view s = base::TrimSpace(name);
  if (s.empty()) return ".";
  while (s.size() > 1 && s.back() == '/') s.remove_suffix(1);
  if (s == "/") return "/";
  std::size_t slash = s.rfind('/');
  return std::string(slash == std::string_view::npos ? s : s.substr(slash + 1));
}

// 6 random bytes hex-encode to 12 characters; a failed random read is passed on as an error.
base::Result<std::string> newID() {
  TRY(std::string bytes, base::RandomBytes(6));
  return base::HexEncode(bytes);
}

// load runs before the object can be shared, so it reads doc_ without the lock.
Cabinet::Cabinet(const HomeView& home, IdentityResolver ids, UsageSource usage, std::string root, base::Logger log)
    : home_(home),
      ids_(std::move(ids)),
      usage_(std::move(usage)),
      root_(std::move(root)),
      path_(documentPath(root_.empty() ? "" : base::JoinPath(root_, "guardian"), kCabinetFile)),
      log_(std::move(log)) {
  load();
}

// With no document the cabinet starts empty. A document without a records object, or one that does
// not bind, is set aside, and the cabinet then starts empty as well.
void Cabinet::load() {
  std::optional<base::Json> j = loadDocument(path_);
  if (!j) return;
  const base::Json* records = j->Find("records");
  Doc doc;
  base::JsonDecoder d;
  // Binding goes into a local Doc, so a partial decode never reaches doc_.
  if (records == nullptr || !records->is_object() || !d.Bind(*j, doc).ok()) {
    setAside(path_);
    return;
  }
  doc_ = std::move(doc);
}


// Each caller copies doc_ before it changes it and passes that copy here; if the save fails, the
// copy puts memory back to what the file holds.
base::Status Cabinet::commitLocked(Doc before) {
  base::Status st = saveDocument(path_, base::ToJson(doc_, kDocumentStyle), log_);
  if (st.ok()) return st;
  doc_ = std::move(before);
  return base::Error::Code("save_failed", "could not save the cabinet: " + st.error().message());
}

// The identities are asked first. Failing that, a stored record key is accepted, which keeps
// records reachable after their device has left the identities.
base::Result<std::string> Cabinet::resolveLocked(std::string_view device) const {
  if (ids_)
    if (std::optional<Identity> id = ids_(device)) return id->ID;
  if (doc_.Records.find(std::string(device)) != doc_.Records.end()) return std::string(device);
  return noSuchDevice(device);
}

// A record is created the first time something is written for the device, keyed and labelled by
// the stable id.
DeviceRecord& Cabinet::recordLocked(const std::string& stable) {
  auto [it, added] = doc_.Records.try_emplace(stable);
  if (added) it->second.Device = stable;
  return it->second;
}

std::string Cabinet::fileDir(const Attachment& a, const std::string& stable) const {
  return base::JoinPath(base::JoinPath(root_, kindFolder(a.Kind)), stable);
}

// "" when there is no storage or when either name is not a single safe path element.
std::string Cabinet::storedPathLocked(const Attachment& a, const std::string& stable) const {
  std::string file = a.ID + extensionOf(a.Name);
  if (root_.empty() || !safePathElement(stable) || !safePathElement(file)) return "";
  return base::JoinPath(fileDir(a, stable), file);
}

// The identity is resolved before the lock is taken. The prefilled record for a known but unstored
// device is never saved here.
base::Result<DeviceRecord> Cabinet::Record(std::string_view device) const {
  std::optional<Identity> id = ids_ ? ids_(device) : std::nullopt;
  std::lock_guard<std::mutex> g(mu_);
  std::string stable = id ? id->ID : std::string(device);
  if (auto it = doc_.Records.find(stable); it != doc_.Records.end()) return it->second;
  if (!id) return noSuchDevice(device);
  DeviceRecord r;
  r.Device = stable;
  r.Name = id->Name;
  // TrimSpace drops the joining blank when one part is empty, so "" and "X1" give "X1".
  r.Model = std::string(base::TrimSpace(id->Manufacturer + " " + id->Model));
  return r;
}

std::vector<DeviceRecord> Cabinet::Records() const {
  std::lock_guard<std::mutex> g(mu_);
  std::vector<DeviceRecord> out;
  out.reserve(doc_.Records.size());
  for (const auto& [_, r] : doc_.Records) out.push_back(r);
  return out;
}

// Every limit is checked before anything changes, so a refused update leaves the record untouched.
base::Result<DeviceRecord> Cabinet::Update(std::string_view device, const DeviceRecord& v) {
  std::lock_guard<std::mutex> g(mu_);
  TRY(std::string stable, resolveLocked(device));
  if (v.Notes.size() > kMaxNotes || v.Serial.size() > kMaxShortField || v.Retailer.size() > kMaxShortField ||
      v.Model.size() > kMaxShortField)
    return base::Error("a field is too long");
  Doc before = doc_;
  DeviceRecord& r = recordLocked(stable);
  r.WorldEntity = v.WorldEntity;
  r.Name = v.Name;
  r.Model = v.Model;
  r.Serial = v.Serial;
  r.Retailer = v.Retailer;
  r.PurchaseDate = v.PurchaseDate;
  r.WarrantyEnd = v.WarrantyEnd;
  r.Notes = v.Notes;
  r.Updated = home_.Now();
  DeviceRecord out = r;
  RETURN_IF_ERROR(commitLocked(std::move(before)));
  return out;
}

// A zero time defaults to now; the same now also stamps Updated.
base::Result<DeviceRecord> Cabinet::AddService(std::string_view device, ServiceEntry e) {
  std::lock_guard<std::mutex> g(mu_);
  TRY(std::string stable, resolveLocked(device));
  if (base::TrimSpace(e.What).empty() || e.What.size() > kMaxServiceWhat)
    return base::Error("a service entry needs a short description");
  base::Time now = home_.Now();
  if (e.At.IsZero()) e.At = now;
  Doc before = doc_;
  DeviceRecord& r = recordLocked(stable);
  r.Service.push_back(std::move(e));
  r.Updated = now;
  DeviceRecord out = r;
  RETURN_IF_ERROR(commitLocked(std::move(before)));
  return out;
}

// Both ids are resolved before any change. Taking n after o is fine because inserting into
// std::map keeps references to existing elements valid.
base::Result<DeviceRecord> Cabinet::MarkReplacement(std::string_view old, std::string_view newer) {
  std::lock_guard<std::mutex> g(mu_);
  TRY(std::string oldStable, resolveLocked(old));
  TRY(std::string newStable, resolveLocked(newer));
  if (oldStable == newStable) return base::Error("a device cannot replace itself");
  base::Time now = home_.Now();
  Doc before = doc_;
  DeviceRecord& o = recordLocked(oldStable);
  DeviceRecord& n = recordLocked(newStable);
  o.ReplacedBy = newStable;
  n.Replaces = oldStable;
  // The old device's log, then what the new one already held that is not a copy of it,
  // then the replacement itself.
  std::vector<ServiceEntry> log = o.Service;
  // Entries of the new log that are field-for-field equal to an old entry are dropped. Old [A,B]
  // and new [B,C] give [A,B,C,"replaced old"]; the old record's own log stays as it was.
  for (const ServiceEntry& e : n.Service)
    if (std::find(o.Service.begin(), o.Service.end(), e) == o.Service.end()) log.push_back(e);
  log.push_back(ServiceEntry{now, "replaced " + oldStable, "", ""});
  n.Service = std::move(log);
  if (n.WorldEntity.empty()) n.WorldEntity = o.WorldEntity;
  o.Updated = now;
  n.Updated = now;
  DeviceRecord out = n;
  RETURN_IF_ERROR(commitLocked(std::move(before)));
  return out;
}

// For a file, the content is written to disk before the record is saved; a link writes nothing and
// keeps Bytes at 0.
base::Result<Attachment> Cabinet::AddFile(std::string_view device, std::string_view kind, std::string_view name,
                                          std::string_view content, std::string_view link) {
  std::lock_guard<std::mutex> g(mu_);
  TRY(std::string stable, resolveLocked(device));
  if (!knownKind(kind)) return base::Error("unknown kind of document");
  Attachment a;
  TRY(a.ID, newID());
  a.Kind = std::string(kind);
  a.Name = lastElement(name);
  a.At = home_.Now();
  if (!link.empty()) {
    if (!link.starts_with("https://") || link.size() > kMaxLink) return base::Error("a link must be an https address");
    a.URL = std::string(link);
  } else {
    if (content.empty() || static_cast<std::int64_t>(content.size()) > kMaxUploadBytes)
      return base::Error(fmt::format("a file must be 1 byte to {} MB", kMaxUploadBytes / (1024 * 1024)));
    if (!allowedExtension(extensionOf(a.Name))) return base::Error("PDF, images or text files only");
    if (root_.empty()) return base::Error("no storage here");
    if (!safePathElement(stable))
      return base::Error(fmt::format("device id {} cannot name a folder", base::QuoteCut(stable)));
    std::string dir = fileDir(a, stable);
    RETURN_IF_ERROR(base::MkdirAll(dir, 0700));
    // The path cannot be empty here: root_ is set, stable was checked, and the file name is hex
    // digits plus an allowed extension.
    RETURN_IF_ERROR(base::WriteFileDurable(storedPathLocked(a, stable), content));
    a.Bytes = static_cast<std::int64_t>(content.size());
  }
  Doc before = doc_;
  DeviceRecord& r = recordLocked(stable);
  r.Files.push_back(a);
  r.Updated = a.At;
  // A failed save has already rolled back the document; only a stored file needs deleting.
  if (base::Status st = commitLocked(std::move(before)); !st.ok()) {
    // The stored file belongs to no record now.
    if (a.URL.empty()) (void)::unlink(storedPathLocked(a, stable).c_str());
    return st.error();
  }
  return a;
}

// A link answers an empty path; a stored file answers its place, or "" if that cannot be named.
base::Result<std::pair<Attachment, std::string>> Cabinet::File(std::string_view device, std::string_view id) const {
  std::lock_guard<std::mutex> g(mu_);
  TRY(std::string stable, resolveLocked(device));
  auto rec = doc_.Records.find(stable);
  if (rec != doc_.Records.end())
    for (const Attachment& a : rec->second.Files)
      if (a.ID == id) return std::pair{a, a.URL.empty() ? storedPathLocked(a, stable) : std::string()};
  return base::Error("no such file");
}

// The path is taken before erase, which invalidates the iterator. The file is deleted only after a
// successful save, so a failed save leaves it in place for the restored record.
base::Status Cabinet::RemoveFile(std::string_view device, std::string_view id) {
  std::lock_guard<std::mutex> g(mu_);
  TRY(std::string stable, resolveLocked(device));
  auto rec = doc_.Records.find(stable);
  if (rec == doc_.Records.end()) return base::Error("no such file");
  std::vector<Attachment>& files = rec->second.Files;
  auto it = std::find_if(files.begin(), files.end(), [&](const Attachment& a) { return a.ID == id; });
  if (it == files.end()) return base::Error("no such file");
  std::string path = it->URL.empty() ? storedPathLocked(*it, stable) : std::string();
  Doc before = doc_;
  files.erase(it);
  RETURN_IF_ERROR(commitLocked(std::move(before)));
  // The file goes only once no record names it.
  if (!path.empty()) (void)::unlink(path.c_str());
  return base::Ok();
}

}  // namespace tarvel::guardian
