// The saved spatial model of the home as the live world reads it: the model's revision
// and its objects, each with the room it stands in, its category, label, place, size,
// rotation, floor level, the device placed on it and its free-form attributes. The floor
// plan editor owns the model and its file; this is the part of its record that the hub
// projects into the world bindings (Server::projectWorld).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tarvel::api {

struct SpatialPoint {
  double X = 0;
  double Y = 0;
  double Z = 0;
};

struct SpatialRotation {
  double Yaw = 0;
  double Pitch = 0;
  double Roll = 0;
};

struct SpatialObject {
  std::string ID;
  std::string RoomID;
  std::string Category;
  std::string Label;
  SpatialPoint Position;
  SpatialPoint Dimensions;
  SpatialRotation Rotation;
  int Level = 0;
  std::string DeviceID;  // the device placed on the object; "" for none
  std::map<std::string, std::string> Attributes;
};

struct HomeSpatialModel {
  std::int64_t Revision = 0;
  std::vector<SpatialObject> Objects;
};

}  // namespace tarvel::api
