// Turning a vision model's reading of one room into a detection of the spatial model:
// the photo answer (sizes, doors and windows on walls, objects at fractions of the room)
// and the scan answer (the scanned objects named, the ones the scan missed added), every
// size and position clamped and rounded, and the device-like objects linked to the
// room's devices by kind and name. Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "spatial/model.h"

namespace tarvel::spatial {

// A device of the room, as matching sees it.
struct RoomDevice {
  std::string ID;
  std::string Name;
  std::string Type;
};

// One device-like object to link: its kind after the alias table and the model's label.
struct WantedDevice {
  std::string Kind;
  std::string Label;
};

struct RoomReading {
  SpatialDetection Detection;
  std::vector<std::string> Unmatched;  // labels (or kinds) of device-like objects left unlinked
  std::vector<std::string> Missing;    // the cleaned missing list
  bool Complete = false;               // the answer's complete, and only with nothing missing
  std::size_t Scanned = 0;             // scan answers: the scan's objects
  std::size_t Added = 0;               // scan answers: the objects the answer added
};

// A photo answer (the model's JSON object) for room: 502 "unreadable" when it does not
// decode, 422 "not_a_room" with the answer's error text when it has one.
base::Result<RoomReading> ReadPhotoAnswer(const base::Json& answer, const std::string& room, bool supplement,
                                          const std::vector<RoomDevice>& devices);
// A scan answer for room and the scan it was made from: 502 "unreadable" when it does
// not decode.
base::Result<RoomReading> ReadScanAnswer(const base::Json& answer, const std::string& room,
                                         const SpatialDetection& scan, bool supplement,
                                         const std::vector<RoomDevice>& devices);

// The opening of width w at `at` (0 to 1) along wall ("north", "east", "south", "west")
// of a room W × L; none for any other wall.
struct Segment {
  Point Start;
  Point End;
};
std::optional<Segment> WallSegment(std::string_view wall, double at, double w, double W, double L);

// One device id per wanted entry ("" where none), linked greedily by score.
std::vector<std::string> MatchDevices(const std::vector<WantedDevice>& wanted, const std::vector<RoomDevice>& devices);

// Trimmed, blanks skipped, the first 6 kept, each cut at 120 bytes (then "…").
std::vector<std::string> MissingList(const std::vector<std::string>& missing);

// Rounded to 0.01, halves away from zero.
double Round2(double v);
// The text cut to at most max bytes on a character boundary, followed by "…" when cut.
std::string CutText(std::string_view text, std::size_t max);

// The scan's checks: width and length finite in -1..40 and at least 0.5; at most 200
// objects, 60 openings and 64 outline points; every object's position and dimensions
// finite in -1..40.
bool ValidScan(const SpatialDetection& scan);

}  // namespace tarvel::spatial
