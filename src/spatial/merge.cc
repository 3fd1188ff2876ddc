/*
 * Merges one room's detection into the spatial model. MergeDetection finds or places the room,
 * then replaces its outline, finish and openings unless they are protected. It sorts the room's
 * stored objects into confirmed ones and candidates, matches each detected object against them by
 * category and plan distance, and decides which unmatched candidates survive. The object list is
 * then rebuilt in room order, and MakeSpace shifts unconfirmed rooms down (+y) until none overlaps
 * the merged room or a confirmed one. RoomBox gives the axis-aligned box both steps compare.
 */
#include "spatial/merge.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

namespace tarvel::spatial {
namespace {

// In metres, between midpoints. A detected opening this close to a kept one of the same room and
// kind is dropped as a duplicate.
constexpr double kDuplicateOpening = 0.5;
// In metres of plan distance. A detected object this close to a confirmed object of its category
// is left out.
constexpr double kKeepConfirmed = 0.6;
// In metres of plan distance. The first unmatched candidate of the same category within this range
// hands its id to the detected object.
constexpr double kMatchCandidate = 0.8;
// In metres. Rooms that only touch, or overlap by no more than this on some axis, are not pushed
// apart.
constexpr double kOverlapSlack = 0.01;
constexpr int kMaxPasses = 100;

// Objects keep the plan's y in Position.Z, with Y as height, so plan distance uses X and Z.
double planDist(const Vec3& a, const Vec3& b) { return std::hypot(a.X - b.X, a.Z - b.Z); }

Point midpoint(const SpatialOpening& o) { return {(o.Start.X + o.End.X) / 2, (o.Start.Y + o.End.Y) / 2}; }

// A device pin is a bare marker for a hub device, with no detected shape of its own. Pins are kept
// through merges that drop other unmatched candidates.
bool isPin(const SpatialObject& o) { return !o.DeviceID.empty() && o.Category == "device"; }

}  // namespace

// Starting from infinities lets the first point set every bound. For an empty outline the box
// stays inverted, with min at +inf and max at -inf.
Box RoomBox(const SpatialRoom& room) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  Box b{inf, inf, -inf, -inf};
  for (const Point& p : room.Outline) {
    b.MinX = std::min(b.MinX, p.X);
    b.MinY = std::min(b.MinY, p.Y);
    b.MaxX = std::max(b.MaxX, p.X);
    b.MaxY = std::max(b.MaxY, p.Y);
  }
  return b;
}

base::Result<MergeCounts> MergeDetection(HomeSpatialModel& model, const SpatialDetection& det, base::Time now) {
  const std::string& R = det.RoomID;
  const std::string& src = det.Source;
  const double conf = det.Confidence;

  // 1-2. The room, or a new one beside (or below) the others.
  int at = -1;
  // The scan runs to the end, so if ids repeat, the last room with this id is used.
  for (std::size_t i = 0; i < model.Rooms.size(); i++)
    if (model.Rooms[i].ID == R) at = static_cast<int>(i);
  // Returns before anything is written, so the caller's model is untouched on this error.
  if (at >= 0 && model.Rooms[at].Outline.empty()) return base::Error::Code("no_outline", "the room " + R + " has no outline");
  if (at < 0) {
    double x0 = 0, y0 = 0;
    if (!model.Rooms.empty()) {
      Box all = RoomBox(model.Rooms.front());
      for (const SpatialRoom& r : model.Rooms) {
        Box b = RoomBox(r);
        all = {std::min(all.MinX, b.MinX), std::min(all.MinY, b.MinY), std::max(all.MaxX, b.MaxX),
               std::max(all.MaxY, b.MaxY)};
      }
      // The new room goes right of all rooms if its right edge stays within max(16 m, the current
      // width), and otherwise goes below, at the left edge. A home spanning 0..10 with a 4 m room
      // gives 14 ≤ 16, so the corner is (10, 0). A home spanning 0..14 gives 18 > 16, so the
      // corner is (0, 4).
      if (all.MaxX + det.Width <= std::max(16.0, all.MaxX - all.MinX)) {
        x0 = all.MaxX;
        y0 = all.MinY;
      } else {
        x0 = all.MinX;
        y0 = all.MaxY;
      }
    }
    SpatialRoom room;
    room.ID = R;
    // This rectangle is only a placeholder for RoomBox. Step 4 lays the detection out from its
    // corner.
    room.Outline = {{x0, y0}, {x0 + det.Width, y0}, {x0 + det.Width, y0 + det.Length}, {x0, y0 + det.Length}};
    room.WallHeight = 2.7;
    model.Rooms.push_back(std::move(room));
    at = static_cast<int>(model.Rooms.size()) - 1;
  }
  SpatialRoom& room = model.Rooms[at];

  // 3. The room's corner.
  Box box = RoomBox(room);
  // Detection coordinates are relative to this corner. Every outline point, opening end and object
  // position below is shifted by it.
  const double cx = box.MinX, cy = box.MinY;

  // 4. The geometry.
  bool replaced = false;
  // The geometry is replaced only for an unconfirmed room, and under AddOnly only by a source of
  // higher rank. With fewer than three outline points, the Width × Length rectangle is used.
  if (!room.Confirmed && (!det.AddOnly || SourceRank(src) > SourceRank(room.Source))) {
    replaced = true;
    std::vector<Point> outline = det.Outline.size() > 2
                                     ? det.Outline
                                     : std::vector<Point>{{0, 0}, {det.Width, 0}, {det.Width, det.Length}, {0, det.Length}};
    for (Point& p : outline) p = {p.X + cx, p.Y + cy};
    room.Outline = std::move(outline);
    // The bounds are exclusive, so a detected 7 m keeps the stored height.
    if (det.WallHeight > 1.8 && det.WallHeight < 6) room.WallHeight = det.WallHeight;
    room.Source = src;
    room.Confidence = conf;
    room.UpdatedAt = now;
  }

  // 5. The finish, unless the owner chose one.
  if (std::optional<RoomFinish> finish = CleanFinish(det.Finish); finish && (!room.Finish || !room.Finish->Manual)) {
    // The stored finish is replaced unless the owner set it (Manual). Since the new one is marked
    // non-manual, later detections may replace it again.
    finish->Manual = false;
    room.Finish = finish;
  }

  // 6-7. Openings.
  std::vector<SpatialOpening> openings;
  // This keeps other rooms' openings and confirmed ones. It also keeps this room's unconfirmed
  // openings only when AddOnly left the geometry unchanged; otherwise they go.
  for (const SpatialOpening& o : model.Openings)
    if (o.RoomID != R || o.Confirmed || (det.AddOnly && !replaced)) openings.push_back(o);
  // A confirmed room gets no detected openings. Its unconfirmed ones were still dropped above
  // unless AddOnly applied.
  if (!room.Confirmed) {
    for (const SpatialOpening& d : det.Openings) {
      SpatialOpening o = d;
      o.ID = NewSpatialID("op_");
      o.RoomID = R;
      o.Source = src;
      o.Confirmed = false;
      o.Start = {o.Start.X + cx, o.Start.Y + cy};
      o.End = {o.End.X + cx, o.End.Y + cy};
      Point mid = midpoint(o);
      // The check also covers openings added earlier in this same loop, so two detected twins
      // collapse into the first.
      bool duplicate = std::any_of(openings.begin(), openings.end(), [&](const SpatialOpening& e) {
        Point m = midpoint(e);
        return e.RoomID == R && e.Kind == o.Kind && std::hypot(m.X - mid.X, m.Y - mid.Y) < kDuplicateOpening;
      });
      if (duplicate) continue;
      if (o.Confidence == 0) o.Confidence = conf;
      openings.push_back(std::move(o));
    }
  }
  model.Openings = std::move(openings);

  // 8. Objects: other rooms', this room's confirmed ones and the candidates.
  std::vector<SpatialObject> others, confirmed, candidates;
  for (const SpatialObject& o : model.Objects) {
    if (o.RoomID != R)
      others.push_back(o);
    else if (o.Confirmed)
      confirmed.push_back(o);
    else
      candidates.push_back(o);
  }
  // A detected object carrying one of these device ids loses the link at step 9. A device stays
  // bound to the owner's confirmed object.
  std::set<std::string> confirmedDevices;
  for (const SpatialObject& o : confirmed)
    if (!o.DeviceID.empty()) confirmedDevices.insert(o.DeviceID);

  // 9. Each detected object.
  MergeCounts counts;
  // This marks each candidate as matched at most once, so two detected objects can't take the same
  // id.
  std::vector<bool> matched(candidates.size(), false);
  std::vector<SpatialObject> kept;
  for (const SpatialObject& d : det.Objects) {
    SpatialObject o = d;
    o.ID.clear();
    o.Position.X += cx;
    o.Position.Z += cy;
    if (!IsCategory(o.Category)) o.Category = "other";
    // The confirmed check comes first, so an object near a confirmed one is never matched to a
    // candidate even if one is also in range.
    bool mine = std::any_of(confirmed.begin(), confirmed.end(), [&](const SpatialObject& c) {
      return c.Category == o.Category && planDist(c.Position, o.Position) < kKeepConfirmed;
    });
    if (mine) {
      counts.KeptYours++;
      continue;
    }
    std::size_t match = candidates.size();
    for (std::size_t i = 0; i < candidates.size(); i++) {
      if (!matched[i] && candidates[i].Category == o.Category &&
          planDist(candidates[i].Position, o.Position) < kMatchCandidate) {
        match = i;
        break;
      }
    }
    if (match < candidates.size()) {
      const SpatialObject& c = candidates[match];
      // The stored candidate outranks or equals the detection, so the detection is dropped. The
      // candidate stays unmatched, and with AddOnly it then survives at step 10 unchanged.
      if (det.AddOnly && SourceRank(c.Source) >= SourceRank(src)) {
        counts.KeptYours++;
        continue;
      }
      o.ID = c.ID;
      matched[match] = true;
      // The detected object keeps its own device and asset when it has them, and inherits the
      // candidate's otherwise.
      if (o.DeviceID.empty()) o.DeviceID = c.DeviceID;
      if (!o.Asset) o.Asset = c.Asset;
      counts.Updated++;
    }
    if (o.ID.empty()) {
      o.ID = NewSpatialID("obj_");
      counts.Added++;
    }
    // An object that was matched still loses a device that a confirmed object holds.
    if (confirmedDevices.count(o.DeviceID)) o.DeviceID.clear();
    o.RoomID = R;
    o.Source = src;
    o.Confirmed = false;
    o.UpdatedAt = now;
    if (o.Confidence == 0) o.Confidence = conf;
    kept.push_back(std::move(o));
  }

  // 10. The candidates nothing matched.
  std::set<std::string> keptDevices;
  for (const SpatialObject& o : kept)
    if (!o.DeviceID.empty()) keptDevices.insert(o.DeviceID);
  std::vector<SpatialObject> survivors;
  for (std::size_t i = 0; i < candidates.size(); i++) {
    if (matched[i]) continue;
    SpatialObject c = candidates[i];
    // Without AddOnly, an unseen candidate goes unless it is a device pin. With AddOnly, every
    // unmatched candidate is considered.
    if (!det.AddOnly && !isPin(c)) continue;
    // When a kept object now carries this candidate's device, a pin is dropped as redundant and
    // any other candidate keeps its place without the device.
    if (!c.DeviceID.empty() && keptDevices.count(c.DeviceID)) {
      if (isPin(c)) continue;
      c.DeviceID.clear();
    }
    survivors.push_back(std::move(c));
  }

  // 11. The new object list, by room.
  std::vector<SpatialObject> objects = std::move(others);
  // Objects are laid out as others, confirmed, kept, then survivors. The stable sort by room id
  // keeps that order within each room.
  for (auto* part : {&confirmed, &kept, &survivors})
    for (SpatialObject& o : *part) objects.push_back(std::move(o));
  std::stable_sort(objects.begin(), objects.end(),
                   [](const SpatialObject& a, const SpatialObject& b) { return a.RoomID < b.RoomID; });
  model.Objects = std::move(objects);

  // 12.
  MakeSpace(model, R);
  return counts;
}

// Fixed rooms are the given room and every confirmed one. Movable rooms are handled top edge
// first. Each is pushed down by the overlap depth and then joins the fixed set, so later rooms
// avoid it too. For example, a grows to y 0..6 and b sits at 4..8: b moves by 2 to 6..10, then a
// confirmed c at 6..9 pushes it by 3 to 9..13, a total of 5.
void MakeSpace(HomeSpatialModel& model, const std::string& roomID) {
  std::vector<std::size_t> fixed, movable;
  for (std::size_t i = 0; i < model.Rooms.size(); i++) {
    if (model.Rooms[i].ID == roomID || model.Rooms[i].Confirmed)
      fixed.push_back(i);
    else
      movable.push_back(i);
  }
  std::vector<double> minY(model.Rooms.size());
  for (std::size_t i : movable) minY[i] = RoomBox(model.Rooms[i]).MinY;
  // Stable, so rooms with equal top edges keep their model order.
  std::stable_sort(movable.begin(), movable.end(), [&](std::size_t a, std::size_t b) { return minY[a] < minY[b]; });

  for (std::size_t m : movable) {
    SpatialRoom& room = model.Rooms[m];
    double total = 0;
    for (int pass = 0; pass < kMaxPasses; pass++) {
      bool overlapped = false;
      for (std::size_t f : fixed) {
        Box fb = RoomBox(model.Rooms[f]);
        Box mb = RoomBox(room);
        // The overlap must exceed the slack on both axes. That makes dy below always greater than
        // the slack and positive, so rooms only ever move in +y.
        if (fb.MinX < mb.MaxX - kOverlapSlack && mb.MinX < fb.MaxX - kOverlapSlack && fb.MinY < mb.MaxY - kOverlapSlack &&
            mb.MinY < fb.MaxY - kOverlapSlack) {
          // Puts the moved room's top edge on the fixed room's bottom edge.
          double dy = fb.MaxY - mb.MinY;
          for (Point& p : room.Outline) p.Y += dy;
          total += dy;
          overlapped = true;
        }
      }
      // A pass with no overlap ends the loop. Otherwise the 100-pass cap stops a room that keeps
      // colliding.
      if (!overlapped) break;
    }
    // The room's openings and objects get the accumulated shift once. An object's plan y is
    // Position.Z.
    if (total > 0) {
      for (SpatialOpening& o : model.Openings) {
        if (o.RoomID != room.ID) continue;
        o.Start.Y += total;
        o.End.Y += total;
      }
      for (SpatialObject& o : model.Objects)
        if (o.RoomID == room.ID) o.Position.Z += total;
    }
    // The placed room becomes fixed, so rooms handled after it are pushed clear of it too.
    fixed.push_back(m);
  }
}

}  // namespace tarvel::spatial
