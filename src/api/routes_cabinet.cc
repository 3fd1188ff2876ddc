// The cabinet routes under /api/v1/guardian: device records with their service logs,
// replacements, documents and links, and the consumables. Reading needs the read level
// and refuses guests (notGuest); every change needs the administrator. Receipts and
// invoices download for the administrator only. The records and their rules are in
// guardian/cabinet.h.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "api/guard.h"
#include "api/guardian.h"
#include "api/ranged.h"
#include "api/reply.h"
#include "api/server.h"
#include "base/files.h"
#include "base/json_record.h"
#include "base/text.h"

namespace tarvel::api {

namespace {

using guardian::Cabinet;

struct ReplacesBody {
  std::string Old;
};
void jsonFields(base::JsonRecord& r, ReplacesBody& b) { r.Name("api.cabinetReplacesBody").Field("old", b.Old); }

struct LinkBody {
  std::string Kind;
  std::string Name;
  std::string URL;
};
void jsonFields(base::JsonRecord& r, LinkBody& b) {
  r.Name("api.cabinetLinkBody").Field("kind", b.Kind).Field("name", b.Name).Field("url", b.URL);
}

struct NoteBody {
  std::string Note;
};
void jsonFields(base::JsonRecord& r, NoteBody& b) { r.Name("api.consumableNoteBody").Field("note", b.Note); }

std::string device(const base::Request& req) { return req.PathValue("device"); }

// The body, or false after answering 400 "bad_request" with the route's message.
template <typename T>
bool body(base::ResponseWriter& w, base::Request& req, T& into, std::string_view message) {
  if (readBodyN(req, into, kBodyLimit).ok()) return true;
  writeError(w, 400, "bad_request", message);
  return false;
}

// A cabinet answer: the value as JSON, or the cabinet's message with the status and code.
template <typename T>
void answer(base::ResponseWriter& w, const base::Result<T>& r, int status, std::string_view code) {
  if (r.ok()) {
    writeJSON(w, 200, *r);
  } else if (r.error().code() == "save_failed") {
    writeError(w, 500, "save_failed", r.error().message());
  } else {
    writeError(w, status, code, r.error().message());
  }
}

void writeStatuses(base::JsonWriter& jw, const std::vector<guardian::ConsumableStatus>& list) {
  jw.Key("consumables");
  toJson(list, jw);
}

void cabinetList(Cabinet& c, base::ResponseWriter& w, base::Request&) {
  std::vector<guardian::DeviceRecord> records = c.Records();
  std::vector<guardian::ConsumableStatus> statuses = c.Status();
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Key("records");
    toJson(records, jw);
    writeStatuses(jw, statuses);
    jw.EndObject();
  });
}

void cabinetGet(Cabinet& c, base::ResponseWriter& w, base::Request& req) {
  answer(w, c.Record(device(req)), 404, "not_found");
}

void cabinetPut(Cabinet& c, base::ResponseWriter& w, base::Request& req) {
  guardian::DeviceRecord values;
  if (!body(w, req, values, "body must be a device record")) return;
  answer(w, c.Update(device(req), values), 400, "invalid");
}

void cabinetService(Cabinet& c, base::ResponseWriter& w, base::Request& req) {
  guardian::ServiceEntry e;
  if (!body(w, req, e, "body must be a service entry")) return;
  answer(w, c.AddService(device(req), std::move(e)), 400, "invalid");
}

void cabinetReplaces(Cabinet& c, base::ResponseWriter& w, base::Request& req) {
  ReplacesBody b;
  if (!readBodyN(req, b, kBodyLimit).ok() || b.Old.empty()) {
    writeError(w, 400, "bad_request", "body needs the old device");
    return;
  }
  answer(w, c.MarkReplacement(b.Old, device(req)), 400, "invalid");
}

// A link comes as JSON with exactly "application/json"; any other body is the file.
void cabinetFileAdd(Cabinet& c, base::ResponseWriter& w, base::Request& req) {
  std::string kind = req.Query("kind"), name = req.Query("name"), content, link;
  if (req.headers.Get("Content-Type") == "application/json") {
    LinkBody b;
    if (!body(w, req, b, "body needs kind, name and url")) return;
    kind = b.Kind;
    name = b.Name;
    link = b.URL;
  } else {
    // One byte past the limit, so that the cabinet's size check sees a larger body.
    base::Result<std::string> raw = req.ReadBody(guardian::kMaxUploadBytes + 1);
    if (!raw.ok()) {
      writeError(w, 400, "bad_request", raw.error().message());
      return;
    }
    content = std::move(*raw);
  }
  answer(w, c.AddFile(device(req), kind, name, content, link), 400, "invalid");
}

// RFC 5987's attr-char: sent as it is in filename*.
bool attrChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// The download's Content-Disposition: control characters (and bytes that are not
// UTF-8) dropped, an ASCII filename with '"' and '\' escaped and "_" for every other
// character, and the name itself as RFC 6266's filename* in UTF-8, so that no uploaded
// name can break the header.
std::string disposition(std::string_view name) {
  std::string ascii, utf8;
  for (std::size_t i = 0; i < name.size();) {
    base::DecodedRune r = base::DecodeRune(name.substr(i));
    std::string_view bytes = name.substr(i, r.size);
    i += r.size;
    bool invalid = r.rune == base::kRuneError && r.size == 1;
    if (invalid || r.rune < 0x20 || (r.rune >= 0x7f && r.rune < 0xa0)) continue;
    if (r.rune >= 0x80) {
      ascii += '_';
    } else {
      if (r.rune == '"' || r.rune == '\\') ascii += '\\';
      ascii += static_cast<char>(r.rune);
    }
    for (char ch : bytes) {
      auto b = static_cast<unsigned char>(ch);
      utf8 += attrChar(b) ? std::string(1, ch) : fmt::format("%{:02X}", b);
    }
  }
  return "attachment; filename=\"" + ascii + "\"; filename*=UTF-8''" + utf8;
}

// Reads up to length bytes at offset.
base::Result<std::string> readAt(int fd, std::int64_t offset, std::int64_t length) {
  std::string buf(static_cast<std::size_t>(length), '\0');
  ssize_t n = ::pread(fd, buf.data(), buf.size(), offset);
  if (n < 0) return base::Error("read: " + std::string(std::strerror(errno)));
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

void cabinetFileGet(Cabinet& c, base::ResponseWriter& w, base::Request& req) {
  auto found = c.File(device(req), req.PathValue("id"));
  if (!found.ok()) {
    writeError(w, 404, "not_found", found.error().message());
    return;
  }
  const auto& [a, path] = *found;
  if (a.Private() && !auth::Can(principal(req), auth::kScopeAdmin)) {
    writeError(w, 403, "forbidden", "receipts and invoices are the owner's");
    return;
  }
  if (!a.URL.empty()) {
    writeJSON(w, 200, a);
    return;
  }
  base::UniqueFd fd(path.empty() ? -1 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    writeError(w, 404, "not_found", "the file is missing");
    return;
  }
  std::string type = guardian::contentTypeOf(guardian::extensionOf(a.Name));
  if (type.empty()) type = guardian::sniffContentType(readAt(fd.get(), 0, 512).value_or(""));
  w.header().Set("Content-Disposition", disposition(a.Name));
  w.header().Set("X-Content-Type-Options", "nosniff");
  w.header().Set("Content-Type", type);
  // Without a modification time, an If-Range never matches.
  writeRanged(w, req, st.st_size, req.headers.Get("If-Range").empty(),
              [&fd](std::int64_t offset, std::int64_t length) { return readAt(fd.get(), offset, length); });
}

void cabinetFileDelete(Cabinet& c, base::ResponseWriter& w, base::Request& req) {
  base::Status st = c.RemoveFile(device(req), req.PathValue("id"));
  if (!st.ok()) {
    if (st.error().code() == "save_failed")
      writeError(w, 500, "save_failed", st.error().message());
    else
      writeError(w, 404, "not_found", st.error().message());
    return;
  }
  writeJSONText(w, 200, R"({"deleted":true})");
}

void consumablesList(Cabinet& c, base::ResponseWriter& w, base::Request&) {
  std::vector<guardian::ConsumableStatus> statuses = c.Status();
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    writeStatuses(jw, statuses);
    jw.Field("note", "replacement times are estimates");
    jw.EndObject();
  });
}

void consumablePut(Cabinet& c, base::ResponseWriter& w, base::Request& req) {
  guardian::Consumable part;
  if (!body(w, req, part, "body must be a consumable")) return;
  answer(w, c.PutConsumable(std::move(part)), 400, "invalid");
}

void consumableReplaced(Cabinet& c, base::ResponseWriter& w, base::Request& req) {
  // The note is optional: a missing or unreadable body is no note.
  NoteBody b;
  if (!readBodyN(req, b, kBodyLimit).ok()) b.Note.clear();
  answer(w, c.Replaced(req.PathValue("id"), b.Note), 404, "not_found");
}

void consumableDelete(Cabinet& c, base::ResponseWriter& w, base::Request& req) {
  base::Status st = c.RemoveConsumable(req.PathValue("id"));
  if (!st.ok()) {
    bool failed = st.error().code() == "save_failed";
    writeError(w, failed ? 500 : 404, failed ? "save_failed" : "not_found", st.error().message());
    return;
  }
  writeJSONText(w, 200, R"({"deleted":true})");
}

using Route = void (*)(Cabinet&, base::ResponseWriter&, base::Request&);

}  // namespace

void routeCabinet(Router& r, Server& s) {
  // Both run the handler on the cabinet once guardianReady passed.
  auto read = [&s](Route h) {
    return s.need(auth::kScopeRead,
                  notGuest(s, [&s, h](base::ResponseWriter& w, base::Request& req) { h(*s.cabinet, w, req); }));
  };
  auto admin = [&s](Route h) {
    return s.need(auth::kScopeAdmin, [&s, h](base::ResponseWriter& w, base::Request& req) {
      if (guardianReady(s, w)) h(*s.cabinet, w, req);
    });
  };
  r.Handle("GET /api/v1/guardian/cabinet", read(cabinetList));
  r.Handle("GET /api/v1/guardian/cabinet/{device}", read(cabinetGet));
  r.Handle("PUT /api/v1/guardian/cabinet/{device}", admin(cabinetPut));
  r.Handle("POST /api/v1/guardian/cabinet/{device}/service", admin(cabinetService));
  r.Handle("POST /api/v1/guardian/cabinet/{device}/replaces", admin(cabinetReplaces));
  r.Handle("POST /api/v1/guardian/cabinet/{device}/files", admin(cabinetFileAdd));
  r.Handle("GET /api/v1/guardian/cabinet/{device}/files/{id}", read(cabinetFileGet));
  r.Handle("DELETE /api/v1/guardian/cabinet/{device}/files/{id}", admin(cabinetFileDelete));
  r.Handle("GET /api/v1/guardian/consumables", read(consumablesList));
  r.Handle("PUT /api/v1/guardian/consumables", admin(consumablePut));
  r.Handle("POST /api/v1/guardian/consumables/{id}/replaced", admin(consumableReplaced));
  r.Handle("DELETE /api/v1/guardian/consumables/{id}", admin(consumableDelete));
}

}  // namespace tarvel::api
