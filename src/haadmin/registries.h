// Home Assistant's floor and label registries as the owner's pages show and change
// them. Home Assistant keeps both; these functions only shape what its registry lists
// give and build the registry commands, so that a refused change sends nothing.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/json_record.h"
#include "base/result.h"
#include "ha/records.h"

namespace tarvel::haadmin {

// The 25 colour names a label may carry, matched exactly.
inline constexpr std::array<std::string_view, 25> kLabelColors = {
    "primary", "accent",     "red",        "pink",      "purple",     "deep-purple", "indigo",
    "blue",    "light-blue", "cyan",       "teal",      "green",      "light-green", "lime",
    "yellow",  "amber",      "orange",     "deep-orange", "brown",    "light-grey",  "grey",
    "dark-grey", "blue-grey", "black",     "white"};

inline constexpr std::size_t kMaxLabels = 50;
inline constexpr std::string_view kBadNameText = "a name needs 1 to 60 characters";

// The objects of a registry list's result (anything else in it is dropped).
std::vector<base::Json> RegistryObjects(const base::Json& result);

// The floor list: one object per registry floor (`id`, `name`, `level`, `icon`,
// `rooms`), rooms from the areas' `floor_id` in the area registry's order (none when
// areas is null), sorted stably by the level truncated to an integer (missing or not a
// number: 0).
base::Json FloorList(const std::vector<base::Json>& floors, const base::Json* areas);

// A floor as the owner sends it.
struct FloorBody {
  std::string Name;
  std::optional<std::int64_t> Level;
  std::string Icon;
};
void jsonFields(base::JsonRecord& r, FloorBody& b);

// "config/floor_registry/create" (id empty) or ".../update" with `floor_id`: the
// cleaned name, the level when given (0 too) and the icon when not empty. A bad name
// fails with code "bad_name".
base::Result<base::Json> FloorCommand(const FloorBody& body, std::string_view id);

// A label as the owner sends it.
struct LabelBody {
  std::string Name;
  std::string Color;
  std::string Icon;
  std::string Description;
};
void jsonFields(base::JsonRecord& r, LabelBody& b);

// "config/label_registry/create" or ".../update" with `label_id`: the cleaned name;
// the colour only when it is one of kLabelColors, the icon when not empty and the
// description trimmed when it then has 1 to 299 bytes (anything else is dropped).
base::Result<base::Json> LabelCommand(const LabelBody& body, std::string_view id);

// What the label list needs of the home state store.
struct LabelHome {
  std::vector<ha::Device> devices;   // the device registry
  std::vector<ha::Entity> entities;  // the entity registry, in entity id order
  std::function<std::optional<std::string>(std::string_view haDevice)> deviceOfHA;
  std::function<std::optional<std::string>(std::string_view entity)> deviceOf;
};

// The label list: one object per registry label (`id`, `name`, `color`, `icon`,
// `description`, `devices`, `entities`), sorted by lower-cased name. A label's devices
// are the hub devices that carry it through a registry device or one of their
// entities; its entities those of no hub device.
base::Json LabelList(const std::vector<base::Json>& labels, const LabelHome& home);

}  // namespace tarvel::haadmin
