// Reading a room from photos (and a phone's depth scan) with the vision-capable model
// (routeFloorPhotos): the hub asks the model itself, or hands a paired app the prompt and
// the model's access so the app asks it and posts the answer back. Either way the answer
// becomes one detection merged into the spatial model, with the room's devices linked.
#include <chrono>
#include <cmath>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ai/assistant.h"
#include "api/assistant.h"
#include "api/floor_photos.h"
#include "api/guard.h"
#include "api/notify.h"
#include "api/reply.h"
#include "api/server.h"
#include "api/spatial_store.h"
#include "base/json_record.h"
#include "spatial/merge.h"
#include "spatial/reading.h"
#include "store/store.h"

namespace tarvel::api {

namespace {

// Largest body of a direct photo request: up to ten data-URL photos plus the rest of the body must
// fit in these 15 MiB.
constexpr std::size_t kPhotosBody = 15 * 1024 * 1024;
// Body limit of the app-side routes, whose bodies carry room, scan and answer but are not sent on
// to the model by the hub.
constexpr std::size_t kSmallBody = 2 * 1024 * 1024;
constexpr std::size_t kMaxPhotos = 10;
// Longest accepted data URL per photo, counted in characters of the encoded string, not in decoded
// bytes.
constexpr std::size_t kMaxImage = 2'800'000;
// Longest model answer an app may post back, in characters.
constexpr std::size_t kMaxAnswer = 200'000;
// Used both as the call's own timeout and as the deadline of its context.
constexpr auto kModelLimit = std::chrono::seconds(120);
// Output token caps; the scan answer also names every scanned object, and gets the larger cap.
constexpr int kPhotoTokens = 1500;
constexpr int kScanTokens = 2000;

// System prompt for photos alone; KIND_LIST is replaced once by withKinds, and ReadPhotoAnswer
// parses the answer it asks for.
constexpr char kPhotoPrompt[] =
    R"(You are looking at photos of ONE room of a home, taken from several of its corners. They are used to draw the room on a 3D floor plan. Answer with exactly one JSON object and nothing else: no prose, no code fence.

Directions: north is the wall straight ahead in the FIRST photo; east is the wall to its right, south behind, west to its left. x runs from the west wall eastwards (0 to 1 of the width), y from the north wall southwards (0 to 1 of the length).

The object:
{"width_m": number, "length_m": number, "ceiling_m": number,
 "floor": "wood"|"tile"|"carpet"|"stone"|"concrete"|"vinyl", "floor_color": "#rrggbb", "wall_color": "#rrggbb",
 "doors": [{"wall": "north"|"east"|"south"|"west", "at": 0..1 along that wall, "width_m": number}],
 "windows": [same as doors],
 "objects": [{"kind": one of KINDS, "label": short name in the request language, "x": 0..1, "y": 0..1,
   "w_m": size along x, "l_m": size along y, "h_m": height, "elev_m": height of the object's bottom above the floor,
   "rot": 0|90|180|270 (0: its front faces south), "smart": true when it is a device that could be connected,
   "color": "#rrggbb", "conf": 0..1 how sure you are it is really there}],
 "complete": true|false, "missing": ["which photo would help, for each thing not seen well enough"]}
When the photos show no room at all, answer only {"error": "a short reason"}.

KINDS: KIND_LIST

Size cues: a door is about 0.9 m wide and 2 m tall; a ceiling is about 2.7 m high. Typical elevations: wall cabinets about 1.5 m, wall-mounted TVs about 1.2 m, ceiling lights at the ceiling, everything standing on the floor 0.
List every object once, even when several photos show it. Leave out people, pets, things lying around, reflections, whatever is shown in pictures or on screens, and what is seen through doors and windows. Give the real colours of this home, not typical ones. In "missing", name in the request language the photo that would help for each thing you could not see well enough; "complete" is true only when nothing important is missing.)";

// System prompt when a depth scan comes with the photos; the "i" it asks for refers to the indexes
// that scanText writes.
constexpr char kScanPrompt[] =
    R"(You get a LiDAR scan of ONE room of a home, with exact sizes in metres, and photos taken while it was scanned. Answer with exactly one JSON object and nothing else: no prose, no code fence.

Axes as in the scan: x runs from the west wall eastwards from 0 to the width, y from the north wall southwards from 0 to the length; the photos were taken at the listed places.

The object:
{"ceiling_m": number, "floor": "wood"|"tile"|"carpet"|"stone"|"concrete"|"vinyl", "floor_color": "#rrggbb", "wall_color": "#rrggbb",
 "scanned": [{"i": index of the scanned object, "kind": one of KINDS, "label": short name in the request language,
   "smart": true when it is a device that could be connected, "color": "#rrggbb"}],
 "objects": [{"kind": one of KINDS, "label": string, "x_m": metres, "y_m": metres, "w_m": size along x, "l_m": size along y,
   "h_m": height, "elev_m": height of its bottom above the floor, "rot": 0|90|180|270 (0: its front faces south),
   "smart": true|false, "color": "#rrggbb", "conf": 0..1 how sure you are it is really there}],
 "complete": true|false, "missing": ["which photo would help, for each thing not seen well enough"]}

Name EVERY scanned object in "scanned" by its index i, judging kind, label, smart and colour from the photos; keep the scan's kind when you are unsure. Put in "objects" only the things the scan did not list, placed in metres using the scanned objects, the walls and where each photo was taken.

KINDS: KIND_LIST

Leave out people, pets, things lying around, reflections, whatever is shown in pictures or on screens, and what is seen through doors and windows. Give the real colours of this home, not typical ones. In "missing", name in the request language the photo that would help for each thing you could not see well enough; "complete" is true only when nothing important is missing.)";

// Together with kSupplementTail, wraps the JSON from knownText when more photos of an already read
// room are sent.
constexpr char kSupplement[] =
    "These are ADDITIONAL photos of a room that was already read. The objects already on the plan "
    "(room-relative metres, x from west to east, y from north to south): ";
constexpr char kSupplementTail[] =
    "\nDo not list those again: give only objects that are not on the plan yet, placed relative to the ones that "
    "are. Give width_m, length_m, doors and windows only when these photos show them better than before. Say again "
    "what is still missing, leaving out what these photos now cover.";

// The prompt with the kinds of the spatial model, less those the model should not offer.
std::string withKinds(std::string_view prompt, const std::vector<std::string_view>& without) {
  // Example: categories a, b, c with b in without give "a, c".
  std::string kinds;
  for (const std::string& c : spatial::SpatialCategories()) {
    if (std::find(without.begin(), without.end(), c) != without.end()) continue;
    if (!kinds.empty()) kinds += ", ";
    kinds += c;
  }
  std::string out(prompt);
  // Precondition: prompt holds "KIND_LIST" (9 characters); only its first occurrence is replaced,
  // and without one find gives npos and replace throws std::out_of_range.
  out.replace(out.find("KIND_LIST"), 9, kinds);
  return out;
}

// Built once, on first call, as a function-local static; later calls return the same string. The
// photo prompt also leaves out light_strip, which the scan prompt keeps.
const std::string& photoPrompt() {
  static const std::string p = withKinds(kPhotoPrompt, {"light_strip", "sensor", "switch", "plug", "lock", "device"});
  return p;
}
const std::string& scanPrompt() {
  static const std::string p = withKinds(kScanPrompt, {"sensor", "switch", "plug", "lock", "device"});
  return p;
}

struct PhotosBody {
  std::string Room;
  std::vector<std::string> Images;
  std::string Lang;
  std::optional<spatial::SpatialDetection> Scan;
  // Only written into the scan text, and only when a scan is sent; floorPhotos drops those beyond
  // the photo count.
  std::vector<base::Json> Poses;  // {x, z, heading}, passed on unchanged
  // Marks more photos of a room already read: the prompt then lists what is on the plan, and the
  // readers get the flag too.
  bool Supplement = false;
  // Only consulted by consentRefusal, which does not need it for a local model or when
  // Privacy.CloudCamera is set.
  bool Consent = false;
};
void jsonFields(base::JsonRecord& r, PhotosBody& b) {
  r.Name("api.floorPhotosBody")
      .Field("room", b.Room)
      .Field("images", b.Images)
      .Field("lang", b.Lang)
      .Field("scan", b.Scan)
      .Field("poses", b.Poses)
      .Field("supplement", b.Supplement)
      .Field("consent", b.Consent);
}

struct ReadingBody {
  std::string Room;
  std::string Answer;
  std::string Model;
  // Photo count as the app reports it, used only in the log line.
  std::int64_t Photos = 0;
  bool Supplement = false;
  std::optional<spatial::SpatialDetection> Scan;
};
void jsonFields(base::JsonRecord& r, ReadingBody& b) {
  r.Name("api.spatialReadingBody")
      .Field("room", b.Room)
      .Field("answer", b.Answer)
      .Field("model", b.Model)
      .Field("photos", b.Photos)
      .Field("supplement", b.Supplement)
      .Field("scan", b.Scan);
}

// One-line JSON (no indent, no HTML escaping, no trailing newline) for embedding in prompt text.
std::string compact(const std::function<void(base::JsonWriter&)>& write) {
  base::JsonWriter jw(base::JsonWriteOptions{.indent = 0, .escape_html = false, .final_newline = false});
  write(jw);
  return jw.text();
}

// The objects already on the plan in room, as a JSON list; "[]" without a model or room.
std::string knownText(Server& s, const std::string& room) {
  // The model is loaded under SpatialLock and the lock is released before use; the rest reads this
  // copy.
  std::optional<spatial::HomeSpatialModel> m;
  {
    std::lock_guard<std::mutex> lock(SpatialLock());
    m = loadSpatialModel(s);
  }
  if (!m) return "[]";
  const spatial::SpatialRoom* found = nullptr;
  // Every room is visited, so with a duplicated ID the last one wins.
  for (const spatial::SpatialRoom& r : m->Rooms)
    if (r.ID == room) found = &r;
  if (found == nullptr) return "[]";
  // Coordinates become room-relative: x is Position.X minus the box's MinX, y is Position.Z minus
  // MinY. Example: X 4.3 in a room whose MinX is 3.0 gives 1.3 before Round2.
  const spatial::Box box = spatial::RoomBox(*found);
  return compact([&](base::JsonWriter& jw) {
    jw.BeginArray();
    for (const spatial::SpatialObject& o : m->Objects) {
      // Objects of other rooms and of category "device" are left out.
      if (o.RoomID != room || o.Category == "device") continue;
      jw.BeginObject();
      jw.Field("kind", o.Category);
      if (!o.Label.empty()) jw.Field("label", o.Label);
      jw.Field("x_m", spatial::Round2(o.Position.X - box.MinX));
      jw.Field("y_m", spatial::Round2(o.Position.Z - box.MinY));
      jw.Field("w_m", o.Dimensions.X);
      jw.Field("l_m", o.Dimensions.Z);
      jw.EndObject();
    }
    jw.EndArray();
  });
}

// The text that goes with the photos.
std::string askText(Server& s, const std::string& lang, const std::string& room, bool supplement) {
  // An empty lang falls back to the home's language.
  std::string text = "Request language: " + (lang.empty() ? homeLang(s) : lang) +
                     ". Photos of the room, first one facing north:";
  // Only a supplement carries the known objects, so the model can skip them and place new ones
  // relative to them.
  if (supplement) text += "\n" + std::string(kSupplement) + knownText(s, room) + kSupplementTail;
  return text;
}

void writePoint(base::JsonWriter& jw, const spatial::Point& p) {
  jw.BeginArray();
  jw.Double(p.X);
  jw.Double(p.Y);
  jw.EndArray();
}

// The scan as the model reads it, compact JSON.
std::string scanText(const spatial::SpatialDetection& scan, const std::vector<base::Json>& poses) {
  // Position.Z becomes y_m and Dimensions.Y the height, matching the axes the scan prompt
  // describes.
  return compact([&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("width_m", scan.Width);
    jw.Field("length_m", scan.Length);
    // A zero wall height is left out, leaving ceiling_m to the model.
    if (scan.WallHeight != 0) jw.Field("ceiling_m", scan.WallHeight);
    jw.Key("openings");
    jw.BeginArray();
    for (const spatial::SpatialOpening& o : scan.Openings) {
      jw.BeginObject();
      jw.Field("kind", o.Kind);
      jw.Key("from");
      writePoint(jw, o.Start);
      jw.Key("to");
      writePoint(jw, o.End);
      jw.EndObject();
    }
    jw.EndArray();
    jw.Key("objects");
    jw.BeginArray();
    for (std::size_t i = 0; i < scan.Objects.size(); ++i) {
      const spatial::SpatialObject& o = scan.Objects[i];
      jw.BeginObject();
      // The index is the object's position in scan.Objects; the answer's "scanned" entries name
      // objects by it.
      jw.Field("i", static_cast<std::int64_t>(i));
      jw.Field("kind", o.Category);
      jw.Field("x_m", o.Position.X);
      jw.Field("y_m", o.Position.Z);
      jw.Field("w_m", o.Dimensions.X);
      jw.Field("l_m", o.Dimensions.Z);
      jw.Field("h_m", o.Dimensions.Y);
      jw.Field("rot", o.Rot.Yaw);
      jw.EndObject();
    }
    jw.EndArray();
    // Poses are written as received, and only when any are given.
    if (!poses.empty()) jw.Field("photos_taken_at", poses);
    jw.EndObject();
  });
}

// The model gate of the two routes that reach the model.
std::optional<ai::AISettings> visionGate(Server& s, base::ResponseWriter& w) {
  // When aiOn reports the camera feature off, this returns at once and writes nothing itself.
  auto [on, settings] = aiOn(s, w, "camera");
  if (!on) return std::nullopt;
  // A refusal becomes 409 with the refusal's own code and message.
  if (std::optional<VisionRefusal> no = visionRefusal(settings)) {
    writeError(w, 409, no->Code, no->Message);
    return std::nullopt;
  }
  return settings;
}

// True when no consent is needed or it was given; otherwise the 409 refusal is already written.
bool consented(base::ResponseWriter& w, const ai::AISettings& settings, bool consent) {
  std::optional<VisionRefusal> no = consentRefusal(settings, consent);
  if (no) writeError(w, 409, no->Code, no->Message);
  return !no;
}

std::vector<spatial::RoomDevice> roomDevices(Server& s, const std::string& room) {
  std::vector<spatial::RoomDevice> out;
  // Without a store, or when listing fails, the reading goes on with no devices to link.
  if (s.store == nullptr) return out;
  base::Result<std::vector<model::Device>> devices = s.store->Devices(room, "");
  if (!devices.ok()) return out;
  // Devices are filtered by room again here, whatever the store returned.
  for (const model::Device& d : *devices)
    if (d.Room == room) out.push_back({d.ID, d.Name, d.Type});
  return out;
}

// Applies a reading (photo or scan) for room and writes the reply.
void applyAnswer(Server& s, base::ResponseWriter& w, const std::string& modelName, const std::string& room,
                 const spatial::SpatialDetection* scan, bool supplement, std::int64_t photos, std::string_view text) {
  // Only the photo-only message suggests clearer photos.
  const char* unreadable = scan != nullptr ? "the model's answer could not be read; try again"
                                           : "the model's answer could not be read; try again or with clearer photos";
  // The answer text must yield a JSON object; otherwise the reply is 502 and nothing is merged.
  base::Result<base::Json> answer = ai::jsonObject(text);
  if (!answer.ok()) return writeError(w, 502, "unreadable", unreadable);
  std::vector<spatial::RoomDevice> devices = roomDevices(s, room);
  // A non-null scan picks the scan reader; either reader turns the answer into one detection for
  // room linked to its devices, and its errors keep their own status and code.
  base::Result<spatial::RoomReading> reading =
      scan != nullptr ? spatial::ReadScanAnswer(*answer, room, *scan, supplement, devices)
                      : spatial::ReadPhotoAnswer(*answer, room, supplement, devices);
  if (!reading.ok()) return writeError(w, reading.error().status(), reading.error().code(), reading.error().message());
  // Merge and save run only after the reading succeeds, so an unreadable answer never changes the
  // stored model.
  base::Result<MergeReply> merged = mergeAndSave(s, reading->Detection);
  if (!merged.ok()) return writeError(w, 500, "internal", merged.error().message());
  if (scan != nullptr) {
    s.log.Info("room read from a scan and photos",
               {{"room", room},
                {"photos", std::to_string(photos)},
                {"scanned", std::to_string(reading->Scanned)},
                {"added", std::to_string(reading->Added)},
                {"model", modelName}});
  } else {
    s.log.Info("room read from photos", {{"room", room},
                                         {"photos", std::to_string(photos)},
                                         {"objects", std::to_string(reading->Detection.Objects.size())},
                                         {"model", modelName}});
  }
  // Counts come from the merge; sizes, unmatched, complete and missing come from the reading.
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("model", merged->Model);
    jw.Field("added", merged->Counts.Added);
    jw.Field("keptYours", merged->Counts.KeptYours);
    jw.Field("updated", merged->Counts.Updated);
    jw.Field("width_m", reading->Detection.Width);
    jw.Field("length_m", reading->Detection.Length);
    jw.Field("unmatched", reading->Unmatched);
    jw.Field("modelName", modelName);
    jw.Field("complete", reading->Complete);
    jw.Field("missing", reading->Missing);
    jw.EndObject();
  });
}

void floorPhotos(Server& s, base::ResponseWriter& w, base::Request& req) {
  // The vision gate runs before the body is read, so a refusal costs no 15 MiB parse.
  std::optional<ai::AISettings> settings = visionGate(s, w);
  if (!settings) return;
  PhotosBody body;
  if (!readBodyN(req, body, kPhotosBody).ok())
    return writeError(w, 400, "bad_request", "send 1 to 10 photos of up to about 1.5 MB each");
  // Consent is checked after the body because the flag is part of it.
  if (!consented(w, *settings, body.Consent)) return;
  if (body.Images.empty() || body.Images.size() > kMaxPhotos)
    return writeError(w, 400, "bad_request", "send 1 to 10 photos");
  std::vector<base::Json> images;
  for (const std::string& image : body.Images) {
    // Each photo must start with "data:image/", be longer than 10 and at most kMaxImage
    // characters; one bad photo refuses the whole request.
    if (image.size() <= 10 || !image.starts_with("data:image/") || image.size() > kMaxImage)
      return writeError(w, 400, "bad_image", "each photo must be an image of at most about 2 MB");
    // Each photo becomes a content part {type: "image_url", image_url: {url}}.
    base::Json url = base::Json::Object();
    url.Set("url", image);
    base::Json part = base::Json::Object();
    part.Set("type", "image_url");
    part.Set("image_url", std::move(url));
    images.push_back(std::move(part));
  }
  if (body.Room.empty()) return writeError(w, 400, "bad_request", "which room?");
  std::string ask = askText(s, body.Lang, body.Room, body.Supplement);
  if (body.Scan) {
    if (!spatial::ValidScan(*body.Scan)) return writeError(w, 400, "bad_scan", "the scan is not valid");
    // Example: 3 photos with 5 poses keep the first 3 poses.
    if (body.Poses.size() > body.Images.size()) body.Poses.resize(body.Images.size());
    ask += "\nThe scan: " + scanText(*body.Scan, body.Poses);
  }
  base::Json text = base::Json::Object();
  text.Set("type", "text");
  text.Set("text", ask);
  // The text part goes first and the photos follow in the order sent; the prompt takes the first
  // photo as facing north.
  base::Json content = base::Json::Array();
  content.Push(std::move(text));
  for (base::Json& part : images) content.Push(std::move(part));

  ai::LlmRequest call;
  call.Feature = "camera";
  call.User = callerName(req);
  // A scan switches to the scan prompt; the token cap follows the same choice.
  call.Messages.push_back(ai::textMsg("system", body.Scan ? scanPrompt() : photoPrompt()));
  ai::LlmMsg& user = call.Messages.emplace_back();
  user.Role = "user";
  user.Content = std::move(content);
  call.MaxTokens = body.Scan ? kScanTokens : kPhotoTokens;
  call.Timeout = kModelLimit;
  auto [ctx, cancel] = base::Context::WithTimeout(req.ctx, kModelLimit);
  base::Result<ai::LlmReply> reply = s.assistant().llm(ctx, call, *settings);
  // The context is released right after the call; the answer is applied outside it.
  cancel();
  if (!reply.ok()) return aiFail(w, reply.error());
  // A null scan pointer makes applyAnswer use the photo reader.
  applyAnswer(s, w, settings->Model, body.Room, body.Scan ? &*body.Scan : nullptr, body.Supplement,
              static_cast<std::int64_t>(body.Images.size()), reply->Text);
}

void spatialVision(Server& s, base::ResponseWriter& w, base::Request& req) {
  // Only principals of kind "client" get the model's access; other callers get 403 before the AI
  // settings are looked at.
  const auth::Principal* who = principal(req);
  if (who == nullptr || who->Kind != "client")
    return writeError(w, 403, "forbidden", "only a paired app asks the model itself");
  std::optional<ai::AISettings> settings = visionGate(s, w);
  if (!settings) return;
  PhotosBody body;
  // A body that cannot be read, a missing room and an invalid scan all give the same refusal text.
  if (!readBodyN(req, body, kSmallBody).ok() || body.Room.empty() || (body.Scan && !spatial::ValidScan(*body.Scan)))
    return writeError(w, 400, "bad_request", "which room?");
  if (!consented(w, *settings, body.Consent)) return;
  std::string text = askText(s, body.Lang, body.Room, body.Supplement);
  // Unlike floorPhotos, poses are not cut to the photo count here.
  if (body.Scan) text += "\nThe scan: " + scanText(*body.Scan, body.Poses);
  // The stored key leaves the hub here: each hand-out is logged with the app it went to.
  s.log.Info("the app asks the model itself for a room",
             {{"room", body.Room}, {"model", settings->Model}, {"app", who->ID}});
  // The reply carries the model's base URL, name and key with the same system prompt, text and
  // token cap the hub would use itself.
  const std::string key = s.assistant().key();
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("baseURL", settings->BaseURL);
    jw.Field("model", settings->Model);
    jw.Field("apiKey", key);
    jw.Field("local", settings->Local);
    jw.Field("system", body.Scan ? scanPrompt() : photoPrompt());
    jw.Field("text", text);
    jw.Field("maxTokens", body.Scan ? kScanTokens : kPhotoTokens);
    jw.EndObject();
  });
}

void spatialReading(Server& s, base::ResponseWriter& w, base::Request& req) {
  // Nothing reaches the model here: the app posts the answer it got, and it is applied like one
  // the hub got itself.
  ReadingBody body;
  if (!readBodyN(req, body, kSmallBody).ok() || body.Room.empty() || body.Answer.empty() ||
      body.Answer.size() > kMaxAnswer || (body.Scan && !spatial::ValidScan(*body.Scan)))
    return writeError(w, 400, "bad_request", "send the room and the model's answer");
  // An empty model name falls back to the configured one; either is passed through CutText with 80
  // before logging and the reply.
  std::string model = body.Model.empty() ? s.assistant().settings().Model : body.Model;
  model = spatial::CutText(model, 80);
  applyAnswer(s, w, model, body.Room, body.Scan ? &*body.Scan : nullptr, body.Supplement, body.Photos, body.Answer);
}

}  // namespace

// Without Caps there is no capability refusal; a local model is refused unless FloorPlanLocal is
// on.
std::optional<VisionRefusal> visionRefusal(const ai::AISettings& settings) {
  if (settings.Caps && !settings.Caps->Vision)
    return VisionRefusal{"no_vision", "the chosen model cannot look at pictures"};
  if (settings.Local && !settings.FloorPlanLocal)
    return VisionRefusal{"local_off",
                         "reading rooms with a model on the home network is off: small local models often misread "
                         "photos; switch it on on the Intelligence page"};
  return std::nullopt;
}

std::optional<VisionRefusal> consentRefusal(const ai::AISettings& settings, bool consent) {
  // No consent is needed when Privacy.CloudCamera is set or the model is local; otherwise the flag
  // must be true.
  if (settings.Privacy.CloudCamera || settings.Local || consent) return std::nullopt;
  return VisionRefusal{"consent_needed",
                       "the photos would go to the hosted model " + settings.Model + "; confirm to send them"};
}

void routeFloorPhotos(Router& r, Server& s) {
  // Both photo paths lead to the same handler.
  r.Handle("POST /api/v1/floorplan/photos", guardedRoute(s, auth::kScopeAdmin, floorPhotos));
  r.Handle("POST /api/v1/spatial/photos", guardedRoute(s, auth::kScopeAdmin, floorPhotos));
  r.Handle("POST /api/v1/spatial/vision", guardedRoute(s, auth::kScopeAdmin, spatialVision));
  r.Handle("POST /api/v1/spatial/reading", guardedRoute(s, auth::kScopeAdmin, spatialReading));
}

}  // namespace tarvel::api
