// The entities of the editor's catalog (api/routes_editor.cc): one entity as the
// automation, scene and script editors offer it, with what a picker needs (its unit,
// whether its state is a number, the options it can take).
//
// Thread-safe: nothing here keeps state.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/json_record.h"

namespace tarvel::editor {

// The domains of helper entities, in the catalog's order.
inline constexpr std::array<std::string_view, 8> kHelperDomains = {
    "input_boolean", "input_number", "input_select", "input_text",
    "input_datetime", "input_button", "counter", "timer"};

struct CatalogEntity {
  std::string id;
  std::string name;
  std::string domain;
  std::string deviceClass;
  std::string unit;
  bool numeric = false;
  std::string state;
  std::vector<std::string> options;
};
void jsonFields(base::JsonRecord& r, CatalogEntity& e);

struct CatalogDevice {
  std::string id;
  std::string name;
  std::string room;
  std::string type;
  std::vector<CatalogEntity> entities;
};
void jsonFields(base::JsonRecord& r, CatalogDevice& d);

// Whether text is a whole 64-bit floating-point number as the hub reads numbers
// anywhere: decimal or hexadecimal (with a "p" exponent), "NaN", "Inf" or "Infinity"
// in any case, with no blanks; a value beyond the double range is not one.
bool parsesAsFloat(std::string_view text);

// One entity of the catalog from its state.
CatalogEntity catalogEntity(const std::string& entityID, const std::string& state, const base::Json& attributes);

}  // namespace tarvel::editor
