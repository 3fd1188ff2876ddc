/*
 * Turns a vision model's JSON answer about one room into a SpatialDetection and links the detected
 * appliances to the room's hub devices. ReadPhotoAnswer and ReadScanAnswer both decode the answer
 * into the shared RoomAnswer record. They then build openings and objects with every number
 * clamped and rounded to centimetres, and gather the objects that want a device into a Linking.
 * Its link runs MatchDevices, and finishReading then sets Missing and Complete. Photo answers
 * supply the room size and fractional positions; scan answers keep the given scan's geometry, name
 * its objects and add the ones the scan missed. ValidScan is the separate bounds check on a scan.
 */
#include "spatial/reading.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "base/json_record.h"
#include "base/text.h"

namespace tarvel::spatial {

namespace {

// One door or window from the answer: the wall's name, the opening's centre along that wall as a
// fraction, and its width in metres.
struct OpeningAnswer {
  std::string Wall;
  double At = 0;
  double WidthM = 0;
};
void jsonFields(base::JsonRecord& r, OpeningAnswer& x) {
  r.Name("spatial.openingAnswer").Field("wall", x.Wall).Field("at", x.At).Field("width_m", x.WidthM);
}

// Members the answer leaves out stay zero, and the readers treat a zero size as a call for a
// default size and a zero conf as "keep".
struct ObjectAnswer {
  std::string Kind;
  std::string Label;
  double X = 0, Y = 0;    // photo answers: fractions of width and length
  double XM = 0, YM = 0;  // scan answers: metres
  double WM = 0, LM = 0, HM = 0, ElevM = 0, Rot = 0;
  bool Smart = false;
  std::string Color;
  double Conf = 0;
};
void jsonFields(base::JsonRecord& r, ObjectAnswer& x) {
  r.Name("spatial.objectAnswer")
      .Field("kind", x.Kind)
      .Field("label", x.Label)
      .Field("x", x.X)
      .Field("y", x.Y)
      .Field("x_m", x.XM)
      .Field("y_m", x.YM)
      .Field("w_m", x.WM)
      .Field("l_m", x.LM)
      .Field("h_m", x.HM)
      .Field("elev_m", x.ElevM)
      .Field("rot", x.Rot)
      .Field("smart", x.Smart)
      .Field("color", x.Color)
      .Field("conf", x.Conf);
}

struct ScannedAnswer {
  std::int64_t I = -1;
  std::string Kind;
  std::string Label;
  bool Smart = false;
  std::string Color;
};
void jsonFields(base::JsonRecord& r, ScannedAnswer& x) {
  r.Name("spatial.scannedAnswer")
      .Field("i", x.I)
      .Field("kind", x.Kind)
      .Field("label", x.Label)
      .Field("smart", x.Smart)
      .Field("color", x.Color);
}

// The photo answer and the scan answer in one record: each reads the members it knows.
struct RoomAnswer {
  double WidthM = 0, LengthM = 0, CeilingM = 0;
  std::string Floor, FloorColor, WallColor;
  std::vector<OpeningAnswer> Doors, Windows;
  std::vector<ObjectAnswer> Objects;
  // Names for the scan's own objects, given by index; only ReadScanAnswer reads them.
  std::vector<ScannedAnswer> Scanned;
  bool Complete = false;
  std::vector<std::string> Missing;
  // When non-empty, ReadPhotoAnswer reports it as a 422 "not_a_room"; ReadScanAnswer does not look
  // at it.
  std::string Error;
};
void jsonFields(base::JsonRecord& r, RoomAnswer& x) {
  r.Name("spatial.roomAnswer")
      .Field("width_m", x.WidthM)
      .Field("length_m", x.LengthM)
      .Field("ceiling_m", x.CeilingM)
      .Field("floor", x.Floor)
      .Field("floor_color", x.FloorColor)
      .Field("wall_color", x.WallColor)
      .Field("doors", x.Doors)
      .Field("windows", x.Windows)
      .Field("objects", x.Objects)
      .Field("scanned", x.Scanned)
      .Field("complete", x.Complete)
      .Field("missing", x.Missing)
      .Field("error", x.Error);
}

// Folds a category onto a kind that has device types and name words, so a monitor is matched like
// a tv and a dryer like a washer. The object keeps its own category.
const std::map<std::string, std::string, std::less<>>& kindAliases() {
  static const std::map<std::string, std::string, std::less<>> m = {{"monitor", "tv"},
                                                                    {"chandelier", "ceiling_light"},
                                                                    {"floor_lamp", "lamp"},
                                                                    {"dishwasher", "washer"},
                                                                    {"dryer", "washer"}};
  return m;
}

using Table = std::map<std::string, std::vector<std::string>, std::less<>>;

// Lists the hub device types that count as a match for each kind. Both sides are lower-cased
// before comparison, so "airConditioner" matches a device type "airconditioner". Any kind listed
// here makes its objects want a device even when the answer did not mark them smart.
const Table& kindDeviceTypes() {
  static const Table t = {
      {"ceiling_light", {"light"}},
      {"lamp", {"light"}},
      {"light_strip", {"light"}},
      {"air_conditioner", {"climate", "airConditioner", "thermostat"}},
      {"tv", {"tv", "mediaPlayer"}},
      {"speaker", {"speaker", "mediaPlayer"}},
      {"curtain", {"curtain", "cover", "blind"}},
      {"fan", {"fan"}},
      {"air_purifier", {"airPurifier", "fan"}},
      {"dehumidifier", {"dehumidifier", "humidifier"}},
      {"humidifier", {"humidifier"}},
      {"fridge", {"fridge", "switch", "outlet"}},
      {"washer", {"washer", "switch", "outlet"}},
      {"robot_vacuum", {"vacuum"}},
      {"camera", {"camera"}},
      {"sensor", {"sensor", "motionSensor", "contactSensor", "climateSensor"}},
      {"switch", {"switch"}},
      {"plug", {"outlet", "switch"}},
  };
  return t;
}

// These words are searched for in a device's lower-cased name by plain substring, so the short
// word "ac" also hits any name containing those two letters.
const Table& kindNameWords() {
  static const Table t = {
      {"ceiling_light", {"吸顶", "主灯", "ceiling"}},
      {"lamp", {"台灯", "床头", "落地灯", "lamp"}},
      {"light_strip", {"灯带", "strip"}},
      {"air_conditioner", {"空调", "air con", "ac"}},
      {"tv", {"电视", "tv"}},
      {"speaker", {"音箱", "speaker"}},
      {"curtain", {"窗帘", "curtain", "blind"}},
      {"fan", {"风扇", "fan"}},
      {"air_purifier", {"净化", "purifier"}},
      {"dehumidifier", {"除湿", "dehumid"}},
      {"humidifier", {"加湿", "humidif"}},
      {"fridge", {"冰箱", "fridge"}},
      {"washer", {"洗衣", "washer"}},
      {"robot_vacuum", {"扫地", "vacuum"}},
      {"camera", {"摄像", "camera"}},
  };
  return t;
}

// An unknown kind gives a shared empty list, so the scoring loops simply add nothing for it.
const std::vector<std::string>& row(const Table& t, std::string_view kind) {
  static const std::vector<std::string> none;
  auto it = t.find(kind);
  return it == t.end() ? none : it->second;
}

std::string aliased(const std::string& kind) {
  auto it = kindAliases().find(kind);
  return it == kindAliases().end() ? kind : it->second;
}

bool deviceKind(const std::string& kind) { return kindDeviceTypes().count(kind) > 0; }

std::string lower(std::string_view s) { return base::ToLower(s); }

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

double clampTo(double v, double lo, double hi) { return std::min(std::max(v, lo), hi); }
double clamp01(double v) { return clampTo(v, 0, 1); }

// Keeps a ceiling only when it lies strictly between 1.8 and 6 m, rounded: 2.456 gives 2.46, while
// 1.8, 6 or a missing 0 give 0.
double ceilingOf(double c) { return c > 1.8 && c < 6 ? Round2(c) : 0; }

// Returns none unless the answer names a floor, a floor colour or a wall colour. Manual is left
// false.
std::optional<RoomFinish> finishOf(const RoomAnswer& a) {
  if (a.Floor.empty() && a.FloorColor.empty() && a.WallColor.empty()) return std::nullopt;
  return RoomFinish{.Floor = a.Floor, .FloorColor = a.FloorColor, .WallColor = a.WallColor};
}

// A conf of zero means none was given, and the object is kept; only a stated value below 0.35,
// such as 0.3, drops it.
bool lowConfidence(double conf) { return conf > 0 && conf < 0.35; }

// Binds with a non-strict decoder. A non-object answer or a bind failure becomes a 502
// "unreadable" carrying the caller's message.
base::Result<RoomAnswer> decodeAnswer(const base::Json& answer, const char* unreadable) {
  RoomAnswer a;
  base::JsonDecoder d(base::JsonDecodeOptions{.strict = false});
  if (!answer.is_object() || !d.Bind(answer, a).ok()) return base::Error::Http(502, "unreadable", unreadable);
  return a;
}

// The wanted entries with the index of their object, linked to the room's devices.
struct Linking {
  // Entry j of all three vectors describes the same wanted device, so want pushes to all of them
  // together.
  std::vector<WantedDevice> Wanted;
  std::vector<std::size_t> Objects;
  std::vector<std::string> Fallback;  // the kind, named when the label is empty

  void want(std::size_t object, std::string kind, std::string label, std::string category) {
    Wanted.push_back({std::move(kind), std::move(label)});
    Objects.push_back(object);
    Fallback.push_back(std::move(category));
  }
  // MatchDevices returns one id per wanted entry, in order, so j indexes Wanted, Objects and
  // Fallback alike. A found id is written onto the detection object at the recorded index; a miss
  // goes to Unmatched under its label, or under its category when the label is empty.
  void link(RoomReading& out, const std::vector<RoomDevice>& devices) const {
    std::vector<std::string> ids = MatchDevices(Wanted, devices);
    for (std::size_t j = 0; j < ids.size(); ++j) {
      if (!ids[j].empty()) {
        out.Detection.Objects[Objects[j]].DeviceID = ids[j];
      } else {
        out.Unmatched.push_back(Wanted[j].Label.empty() ? Fallback[j] : Wanted[j].Label);
      }
    }
  }
};

// Complete holds only when the model said it was complete and no non-blank missing item remains,
// so an answer that claims completeness while listing gaps still counts as incomplete.
void finishReading(RoomReading& out, const RoomAnswer& a) {
  out.Missing = MissingList(a.Missing);
  out.Complete = a.Complete && out.Missing.empty();
}

}  // namespace

// Rounds to centimetres: 3.14159 gives 3.14 and 2.999 gives 3.
double Round2(double v) { return std::round(v * 100) / 100; }

// Text of at most max bytes is returned unchanged. Longer text is cut to max by base::TruncateUTF8
// and the ellipsis is appended after the cut, so the result runs a few bytes over max.
std::string CutText(std::string_view text, std::size_t max) {
  if (text.size() <= max) return std::string(text);
  return std::string(base::TruncateUTF8(text, max)) + "…";
}

// The room's corner is the origin: east is x = W, west x = 0, north y = 0 and south y = L. For
// example, "east" with at 0.5, w 0.9, W 3.5 and L 4 gives (3.5, 1.55) to (3.5, 2.45). Ends are
// clipped to the wall, so an opening at 0 keeps only its half past the corner, and an unknown wall
// name gives none.
std::optional<Segment> WallSegment(std::string_view wall, double at, double w, double W, double L) {
  at = clamp01(at);
  // A 6 m width becomes 4 m and a 0.2 m width becomes 0.4 m.
  w = clampTo(w, 0.4, 4);
  if (wall == "east" || wall == "west") {
    const double x = wall == "east" ? W : 0;
    return Segment{{x, std::max(0.0, at * L - w / 2)}, {x, std::min(L, at * L + w / 2)}};
  }
  if (wall == "north" || wall == "south") {
    const double y = wall == "north" ? 0 : L;
    return Segment{{std::max(0.0, at * W - w / 2), y}, {std::min(W, at * W + w / 2), y}};
  }
  return std::nullopt;
}

// For each wanted and device pair, the score adds 2 for each listed type equal to the device's
// type, 3 for each name word in the device's name, and 2 when the label is in the name. It adds a
// further 1 for each name word found in both the label and the name. For example, kind "tv" with
// label "tv" against a device "Living TV" of type "tv" scores 2+3+2+1 = 8.
std::vector<std::string> MatchDevices(const std::vector<WantedDevice>& wanted, const std::vector<RoomDevice>& devices) {
  struct Candidate {
    int Score;
    std::size_t Want, Device;
  };
  std::vector<Candidate> cands;
  for (std::size_t j = 0; j < wanted.size(); ++j) {
    const std::string label = lower(wanted[j].Label);
    const auto& types = row(kindDeviceTypes(), wanted[j].Kind);
    const auto& words = row(kindNameWords(), wanted[j].Kind);
    for (std::size_t k = 0; k < devices.size(); ++k) {
      const std::string name = lower(devices[k].Name);
      const std::string type = lower(devices[k].Type);
      int score = 0;
      for (const std::string& t : types)
        if (lower(t) == type) score += 2;
      for (const std::string& word : words)
        if (contains(name, word)) score += 3;
      if (!label.empty() && contains(name, label)) score += 2;
      for (const std::string& word : words)
        if (contains(label, word) && contains(name, word)) score += 1;
      // A bare type match scores 2 and already qualifies, while a pair scoring 0 is never linked.
      if (score > 1) cands.push_back({score, j, k});
    }
  }
  // The sort is stable, so ties keep their order of wanted entry, then device, and the earlier
  // wanted entry and earlier device win.
  std::stable_sort(cands.begin(), cands.end(), [](const Candidate& a, const Candidate& b) { return a.Score > b.Score; });
  std::vector<std::string> ids(wanted.size());
  std::vector<bool> taken(devices.size(), false);
  // Greedy from the highest score down: each wanted entry takes at most one device and each device
  // is given at most once. An entry whose best device is taken falls to its next candidate or
  // stays empty.
  for (const Candidate& c : cands) {
    if (!ids[c.Want].empty() || taken[c.Device]) continue;
    ids[c.Want] = devices[c.Device].ID;
    taken[c.Device] = true;
  }
  return ids;
}

// For example, ["", " door ", ...] gives ["door", ...]; at most six items are kept, each cut to
// 120 bytes.
std::vector<std::string> MissingList(const std::vector<std::string>& missing) {
  std::vector<std::string> out;
  for (const std::string& m : missing) {
    std::string_view t = base::TrimSpace(m);
    if (t.empty()) continue;
    out.push_back(CutText(t, 120));
    if (out.size() == 6) break;
  }
  return out;
}

base::Result<RoomReading> ReadPhotoAnswer(const base::Json& answer, const std::string& room, bool supplement,
                                          const std::vector<RoomDevice>& devices) {
  TRY(RoomAnswer a,
      decodeAnswer(answer, "the model's answer could not be read; try again or with clearer photos"));
  // An error from the model ends the reading before any geometry is built.
  if (!a.Error.empty()) return base::Error::Http(422, "not_a_room", a.Error);
  double W = clampTo(a.WidthM, 1.5, 15), L = clampTo(a.LengthM, 1.5, 15);
  // When either size is missing or non-positive, both fall back to 3.5 by 4 m, so a 20 by 0 answer
  // reads as 3.5 by 4 rather than 15 by 1.5.
  if (a.WidthM <= 0 || a.LengthM <= 0) W = 3.5, L = 4;
  RoomReading out;
  SpatialDetection& det = out.Detection;
  det.RoomID = room;
  det.Source = "photo";
  det.Confidence = 0.55;
  det.Width = Round2(W);
  det.Length = Round2(L);
  det.WallHeight = ceilingOf(a.CeilingM);
  det.AddOnly = supplement;
  det.Finish = finishOf(a);
  auto place = [&](const std::vector<OpeningAnswer>& list, bool door) {
    for (const OpeningAnswer& o : list) {
      // A door without a width defaults to 0.9 m and a window to 1.2 m. Doors run from the floor
      // to 2.05 m, and windows from 0.9 to 2.1 m.
      const double width = o.WidthM > 0 ? o.WidthM : (door ? 0.9 : 1.2);
      std::optional<Segment> seg = WallSegment(lower(o.Wall), o.At, width, W, L);
      if (!seg) continue;
      SpatialOpening op;
      op.Kind = door ? "door" : "window";
      op.Start = {Round2(seg->Start.X), Round2(seg->Start.Y)};
      op.End = {Round2(seg->End.X), Round2(seg->End.Y)};
      op.Bottom = door ? 0 : 0.9;
      op.Top = door ? 2.05 : 2.1;
      det.Openings.push_back(std::move(op));
    }
  };
  place(a.Doors, true);
  place(a.Windows, false);
  Linking links;
  for (const ObjectAnswer& o : a.Objects) {
    if (lowConfidence(o.Conf)) continue;
    SpatialObject obj;
    obj.Category = IsCategory(o.Kind) ? o.Kind : "other";
    // Sizes default to 0.5 m, and width and length are clamped to the room, so a 5 m wide sofa in
    // a 3.5 m room becomes 3.5 m.
    const double w = clampTo(o.WM > 0 ? o.WM : 0.5, 0.05, W);
    const double l = clampTo(o.LM > 0 ? o.LM : 0.5, 0.05, L);
    const double h = clampTo(o.HM > 0 ? o.HM : 0.5, 0.02, 5);
    const double elev = clampTo(o.ElevM, 0, 5);
    // The x and y fractions scale by W and L into position x and z, with the elevation as y: x
    // 0.25 in a 4 m wide room gives 1.
    obj.Position = {Round2(clamp01(o.X) * W), Round2(elev), Round2(clamp01(o.Y) * L)};
    obj.Dimensions = {Round2(w), Round2(h), Round2(l)};
    // fmod keeps the sign, so 450 gives 90 and -30 stays -30.
    obj.Rot.Yaw = std::fmod(o.Rot, 360);
    obj.Label = CutText(o.Label, 80);
    obj.Color = HexColor(o.Color);
    const std::string kind = aliased(obj.Category);
    // det.Objects.size() is the index the object takes on the next line, so want must come before
    // push_back. Matching uses the raw label, not the cut one.
    if (o.Smart || deviceKind(kind)) links.want(det.Objects.size(), kind, o.Label, obj.Category);
    det.Objects.push_back(std::move(obj));
  }
  links.link(out, devices);
  finishReading(out, a);
  return out;
}

base::Result<RoomReading> ReadScanAnswer(const base::Json& answer, const std::string& room,
                                         const SpatialDetection& scan, bool supplement,
                                         const std::vector<RoomDevice>& devices) {
  TRY(RoomAnswer a, decodeAnswer(answer, "the model's answer could not be read; try again"));
  RoomReading out;
  SpatialDetection& det = out.Detection;
  det.RoomID = room;
  det.Source = "lidar";
  det.Confidence = 0.8;
  det.Width = Round2(scan.Width);
  det.Length = Round2(scan.Length);
  det.Outline = scan.Outline;
  det.WallHeight = scan.WallHeight != 0 ? scan.WallHeight : ceilingOf(a.CeilingM);
  det.AddOnly = supplement;
  det.Finish = finishOf(a);
  // Only kind and geometry are copied. Any kind other than "window" or "opening" becomes "door".
  for (const SpatialOpening& o : scan.Openings) {
    SpatialOpening op;
    op.Kind = o.Kind == "window" || o.Kind == "opening" ? o.Kind : "door";
    op.Start = o.Start;
    op.End = o.End;
    op.Bottom = o.Bottom;
    op.Top = o.Top;
    det.Openings.push_back(std::move(op));
  }
  // Answer entries are keyed by scan index. A negative or out-of-range index is dropped, and a
  // repeated index keeps the last entry.
  std::map<std::size_t, const ScannedAnswer*> named;
  for (const ScannedAnswer& e : a.Scanned)
    if (e.I >= 0 && static_cast<std::size_t>(e.I) < scan.Objects.size()) named[static_cast<std::size_t>(e.I)] = &e;
  Linking links;
  for (std::size_t i = 0; i < scan.Objects.size(); ++i) {
    const SpatialObject& s = scan.Objects[i];
    SpatialObject obj;
    obj.Position = s.Position;
    obj.Dimensions = s.Dimensions;
    obj.Rot = s.Rot;
    obj.Confidence = 0.8;
    bool smart = false;
    std::string label = s.Label;
    auto it = named.find(i);
    if (it != named.end()) {
      const ScannedAnswer& e = *it->second;
      // A named kind overrides the scan's category only when it is a category. Either way, a
      // non-category ends as "other" two steps below. The answer's label replaces the scan's even
      // when it is empty.
      obj.Category = IsCategory(e.Kind) ? e.Kind : s.Category;
      label = e.Label;
      obj.Color = HexColor(e.Color);
      smart = e.Smart;
    } else {
      obj.Category = s.Category;
    }
    if (!IsCategory(obj.Category)) obj.Category = "other";
    obj.Label = CutText(label, 80);
    const std::string kind = aliased(obj.Category);
    if (smart || deviceKind(kind)) links.want(det.Objects.size(), kind, label, obj.Category);
    det.Objects.push_back(std::move(obj));
  }
  // The scan's objects fill the first Scanned places in det.Objects, with the model's additions
  // after them.
  out.Scanned = scan.Objects.size();
  for (const ObjectAnswer& o : a.Objects) {
    if (lowConfidence(o.Conf)) continue;
    SpatialObject obj;
    obj.Category = IsCategory(o.Kind) ? o.Kind : "other";
    obj.Confidence = 0.5;
    // Added objects are given in metres, with a 0.4 m default size, and are clamped to the scan's
    // width and length.
    const double w = clampTo(o.WM > 0 ? o.WM : 0.4, 0.05, scan.Width);
    const double l = clampTo(o.LM > 0 ? o.LM : 0.4, 0.05, scan.Length);
    const double h = clampTo(o.HM > 0 ? o.HM : 0.4, 0.02, 5);
    const double x = clampTo(o.XM, 0, scan.Width), y = clampTo(o.YM, 0, scan.Length);
    obj.Position = {Round2(x), Round2(clampTo(o.ElevM, 0, 5)), Round2(y)};
    obj.Dimensions = {Round2(w), Round2(h), Round2(l)};
    obj.Rot.Yaw = std::fmod(o.Rot, 360);
    obj.Label = CutText(o.Label, 80);
    obj.Color = HexColor(o.Color);
    const std::string kind = aliased(obj.Category);
    if (o.Smart || deviceKind(kind)) links.want(det.Objects.size(), kind, o.Label, obj.Category);
    det.Objects.push_back(std::move(obj));
  }
  out.Added = a.Objects.size();
  links.link(out, devices);
  finishReading(out, a);
  return out;
}

bool ValidScan(const SpatialDetection& scan) {
  // Every checked value must be finite and between -1 and 40 m. Width and length must also be at
  // least 0.5 m, so 0.4, 41 or NaN fails.
  auto in = [](double v) { return std::isfinite(v) && v >= -1 && v <= 40; };
  if (!in(scan.Width) || !in(scan.Length) || scan.Width < 0.5 || scan.Length < 0.5) return false;
  // A scan is refused above 200 objects, 60 openings or 64 outline points.
  if (scan.Objects.size() > 200 || scan.Openings.size() > 60 || scan.Outline.size() > 64) return false;
  for (const SpatialObject& o : scan.Objects) {
    for (double v : {o.Position.X, o.Position.Y, o.Position.Z, o.Dimensions.X, o.Dimensions.Y, o.Dimensions.Z})
      if (!in(v)) return false;
  }
  return true;
}

}  // namespace tarvel::spatial
