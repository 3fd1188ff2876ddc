// The device cabinet: what a household keeps about its devices in a drawer. Per device
// a record of its name, model, serial number, retailer, purchase date, warranty end and
// notes, its manuals, receipts, invoices, warranty cards and web links, a service log and
// which device replaced which; beside the records, the household's consumables (filters,
// brushes, cartridges) with an estimate of how much of their life is left, and the
// cabinet's reminders for the attention feed (warranties about to end, consumables due).
//
// A device may be named by any id the hub's device identities resolve (a stable device
// id, an entity id or a Home Assistant device id); its record is always kept under the
// stable id, and a stored record is still found by that key once the device has left
// Home Assistant.
//
// Storage, under the data directory `root` ("" keeps everything in memory and refuses
// uploads): guardian/cabinet.json (docfile.h: one space of indent, "schemaVersion" 1,
// written durably, a file that is not the document set aside), and the uploaded files
// at documents/manuals or documents/receipts, then a folder named by the stable device
// id, then the attachment id and the lower-cased extension of its name; folders 0700,
// files 0600. A stable id that is not one safe path element never names a folder: such
// a device's uploads are refused.
//
// Seams: the device identities come through an IdentityResolver, the hours of use
// through a UsageSource (none while the hub has no intelligence); the live clock is the
// HomeView's.
//
// Thread-safe. One lock guards the whole document; every operation holds it for its
// whole run, the write of an uploaded file and the save included. Under it the cabinet
// reads only the clock and the identities (which take their own read lock, after this
// one); the usage source is called only without it (Status copies the consumables
// first), so the intelligence's lock is never taken while the cabinet's is held.
// Every answer is a copy.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "base/result.h"
#include "base/timefmt.h"
#include "guardian/home.h"

namespace tarvel::guardian {

inline constexpr const char kCabinetFile[] = "cabinet.json";
inline constexpr std::int64_t kMaxUploadBytes = 20 * 1024 * 1024;  // 20 MiB

// What the cabinet reads of one device identity.
struct Identity {
  std::string ID;  // the stable device id
  std::string Name;
  std::string Manufacturer;
  std::string Model;
  std::vector<std::string> EntityIDs;
};
// The identity that a stable device id, an entity id or a Home Assistant device id
// leads to, or none. Called with and without the cabinet's lock held; it must not call
// back into the cabinet.
using IdentityResolver = std::function<std::optional<Identity>(std::string_view ref)>;

// One entity's powered minutes over a span of local days, from the intelligence's usage
// accounting.
struct UsageFigure {
  std::string Entity;
  std::int64_t PoweredMinutes = 0;
};
// The usage summaries of the last `days` local days; unset while the hub has no
// intelligence. Never called while the cabinet's lock is held.
using UsageSource = std::function<std::vector<UsageFigure>(int days)>;

// One document or web link of a device.
struct Attachment {
  std::string ID;    // "id": 12 lower-case hex digits
  std::string Kind;  // "kind": "manual", "warranty", "receipt", "invoice" or "other"
  std::string Name;  // "name": the supplied file name, its last path element
  std::int64_t Bytes = 0;  // "bytes": the stored file's size; 0 for a link
  base::Time At;           // "at"
  std::string URL;         // "url", left out when empty: the link; "" for a stored file

  // Receipts and invoices are the owner's alone.
  bool Private() const;

  friend bool operator==(const Attachment&, const Attachment&) = default;
};
void jsonFields(base::JsonRecord& r, Attachment& a);

// One entry of a service log, also of a consumable's history.
struct ServiceEntry {
  base::Time At;     // "at"
  std::string What;  // "what": what was done
  std::string By;    // "by", left out when empty: who did it, free text
  std::string Note;  // "note", left out when empty

  friend bool operator==(const ServiceEntry&, const ServiceEntry&) = default;
};
void jsonFields(base::JsonRecord& r, ServiceEntry& e);

// One device's record, kept under its stable id.
struct DeviceRecord {
  std::string Device;       // "device": the stable device id
  std::string WorldEntity;  // "worldEntity", left out when empty: carried over to a replacement
  std::string Name;         // "name", left out when empty
  std::string Model;        // "model", left out when empty; at most 200 bytes
  std::string Serial;       // "serial", left out when empty; at most 200 bytes
  std::string Retailer;     // "retailer", left out when empty; at most 200 bytes
  std::optional<base::Time> PurchaseDate;  // "purchaseDate", left out when absent
  std::optional<base::Time> WarrantyEnd;   // "warrantyEnd", left out when absent
  std::string Notes;                       // "notes", left out when empty; at most 4000 bytes
  std::vector<Attachment> Files;           // "files": oldest first
  std::vector<ServiceEntry> Service;       // "service": in the order entered
  std::string Replaces;                    // "replaces", left out when empty
  std::string ReplacedBy;                  // "replacedBy", left out when empty
  base::Time Updated;                      // "updated": the last change

  friend bool operator==(const DeviceRecord&, const DeviceRecord&) = default;
};
void jsonFields(base::JsonRecord& r, DeviceRecord& d);

// One consumable part.
struct Consumable {
  std::string ID;          // "id": 12 lower-case hex digits
  std::string Device;      // "device", left out when empty: the stable id of its device
  std::string Kind;        // "kind": the owner's word for the kind of part
  std::string Name;        // "name": not blank
  std::string PartNumber;  // "partNumber", left out when empty
  base::Time InstalledAt;  // "installedAt": when the current one was fitted
  std::int64_t LifetimeDays = 0;   // "lifetimeDays", left out when 0: no time-based lifetime
  std::int64_t LifetimeHours = 0;  // "lifetimeHours", left out when 0: no use-based lifetime
  std::string Source;              // "source": "manufacturer", "usage" or "manual"
  std::int64_t OnHand = 0;         // "onHand": spares in the house
  std::vector<ServiceEntry> History;  // "history": "installed" and "replaced", oldest first

  friend bool operator==(const Consumable&, const Consumable&) = default;
};
void jsonFields(base::JsonRecord& r, Consumable& c);

// A consumable with its estimate; its JSON object holds the consumable's members and
// then its own.
struct ConsumableStatus {
  Consumable Part;
  std::optional<base::Time> DueAt;        // "dueAt", left out when absent: with a time-based lifetime
  std::optional<std::int64_t> UsedHours;  // "usedHours", left out when absent
  double Remaining = 1;                   // "remaining": the share of the lifetime left, 0 or more
  std::string State;                      // "state": "due", "soon", "ok" or "unknown"
  std::string EstimateNote;               // "estimateNote"
};
void jsonFields(base::JsonRecord& r, ConsumableStatus& s);

// The accepted file extensions, lower case with the dot.
bool allowedExtension(std::string_view ext);
// The lower-cased extension of a file name, from its last "." on ("" without one).
std::string extensionOf(std::string_view name);
// The content type of a stored file by its extension; "" for an extension outside the
// accepted ones.
std::string contentTypeOf(std::string_view ext);
// The content type of a file's first bytes: PDF, PNG, JPEG, GIF, WebP, plain text, or
// "application/octet-stream".
std::string sniffContentType(std::string_view head);
// Whether a stable device id can name a folder: 1 to 255 bytes of valid UTF-8, not "."
// or "..", without "/", a backslash or control characters.
bool safePathElement(std::string_view s);
// The name as an upload is stored: white space trimmed, then its last path element
// ("." for an empty name).
std::string lastElement(std::string_view name);

class Cabinet {
 public:
  // root "" keeps everything in memory. usage may be unset. home must outlive this.
  Cabinet(const HomeView& home, IdentityResolver ids, UsageSource usage, std::string root, base::Logger log);
  Cabinet(const Cabinet&) = delete;
  Cabinet& operator=(const Cabinet&) = delete;

  // --- device records ---

  // The record of the device: the stored one, or one prefilled from the identity (name,
  // and manufacturer and model joined by a blank) that is not stored.
  // Errors: "no such device %q".
  base::Result<DeviceRecord> Record(std::string_view device) const;
  // Every stored record, by device id.
  std::vector<DeviceRecord> Records() const;
  // Replaces worldEntity, name, model, serial, retailer, purchaseDate, warrantyEnd and
  // notes with those of `values`, all together (what it leaves empty is cleared).
  // Errors: "no such device %q", "a field is too long".
  base::Result<DeviceRecord> Update(std::string_view device, const DeviceRecord& values);
  // Appends the entry (at now when absent). Errors: "no such device %q", "a service entry
  // needs a short description".
  base::Result<DeviceRecord> AddService(std::string_view device, ServiceEntry e);
  // Marks `newer` as the replacement of `old`: the new record takes the old one's service
  // log (its own entries kept) and one "replaced OLD" entry, and its world object when it
  // has none; answers the new record. Errors: "no such device %q", "a device cannot
  // replace itself".
  base::Result<DeviceRecord> MarkReplacement(std::string_view old, std::string_view newer);
  // A stored file (content) or, with a non-empty link, a link attachment. Errors, in the
  // order checked: "no such device %q", "unknown kind of document", then for a link "a
  // link must be an https address", for a file "a file must be 1 byte to 20 MB", "PDF,
  // images or text files only", "no storage here", "device id %q cannot name a folder",
  // or the system's error of a failed write (nothing recorded).
  base::Result<Attachment> AddFile(std::string_view device, std::string_view kind, std::string_view name,
                                   std::string_view content, std::string_view link);
  // The attachment and the path of its stored file ("" for a link, and for a file whose
  // place cannot be named). Errors: "no such device %q", "no such file".
  base::Result<std::pair<Attachment, std::string>> File(std::string_view device, std::string_view id) const;
  // Removes the attachment and its stored file (a failed delete is ignored).
  base::Status RemoveFile(std::string_view device, std::string_view id);

  // --- consumables ---

  // Adds a consumable (no id) or replaces one in its place (id given; its stored history
  // stays). Errors, in the order checked: "a consumable needs a name and a kind", "no
  // such device %q", "negative numbers are not allowed", "source is manufacturer, usage or
  // manual", "no such consumable".
  base::Result<Consumable> PutConsumable(Consumable c);
  // Records that the part was replaced now. Errors: "no such consumable".
  base::Result<Consumable> Replaced(std::string_view id, std::string_view note);
  // Removes the consumable. Errors: "no such consumable"; "save_failed" when the file
  // could not be written, the consumable then kept.
  base::Status RemoveConsumable(std::string_view id);
  // Every consumable with its estimate, least life left first (ties in list order).
  std::vector<ConsumableStatus> Status() const;

  // The cabinet's attention items: warranty reminders by device id, then consumable
  // reminders in Status order.
  std::vector<AttentionEntry> Attention() const;

 private:
  struct Doc {
    int SchemaVersion = 1;
    std::map<std::string, DeviceRecord> Records;
    std::optional<std::vector<Consumable>> Consumables;  // null until the first is added
  };
  friend void jsonFields(base::JsonRecord& r, Doc& d);

  void load();
  // Writes the document for a change the owner asked for; when the write fails the
  // document goes back to before (what the file holds) and the error is code
  // "save_failed", "could not save the cabinet: <reason>".
  base::Status commitLocked(Doc before);
  base::Result<std::string> resolveLocked(std::string_view device) const;
  DeviceRecord& recordLocked(const std::string& stable);
  std::string fileDir(const Attachment& a, const std::string& stable) const;
  std::string storedPathLocked(const Attachment& a, const std::string& stable) const;
  std::optional<std::int64_t> usedHours(const Consumable& c, base::Time now) const;

  const HomeView& home_;
  const IdentityResolver ids_;
  const UsageSource usage_;
  const std::string root_;
  const std::string path_;  // guardian/cabinet.json under root_; "" when root_ is ""
  const base::Logger log_;

  mutable std::mutex mu_;
  Doc doc_;  // guarded by mu_
};

// 12 lower-case hexadecimal digits from 6 bytes of the system's secure random source.
base::Result<std::string> newID();

}  // namespace tarvel::guardian
