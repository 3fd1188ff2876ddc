// Home Assistant's automation blueprints as the owner's pages show them: the list of
// "blueprint/list" made flat (every input of a blueprint at one level, the inputs of its
// sections lifted out), and the checks of an import's address, of the file name an
// import is saved under and of a path to delete. Home Assistant keeps the blueprints.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/json_record.h"
#include "base/result.h"

namespace tarvel::haadmin {

struct Blueprint {
  std::string Path;  // Home Assistant's path of the blueprint file, the key of its list
  std::string Name;  // the blueprint's name; the path when it has none
  std::string Description;
  std::string SourceURL;
  std::map<std::string, base::Json> Inputs;  // each input's definition as Home Assistant gave it
  std::string Error;                         // Home Assistant's text for a blueprint it could not read
};
void jsonFields(base::JsonRecord& r, Blueprint& b);

// The entries of a "blueprint/list" result (an object keyed by path), sorted by name
// byte by byte. A result that is not an object lists nothing.
std::vector<Blueprint> ListBlueprints(const base::Json& result);

// The address to import from, written out again: the trimmed text must be an https
// address with a host, and the text as sent at most 500 bytes; else code "bad_url"
// with the message the owner's page shows.
base::Result<std::string> BlueprintImportURL(std::string_view sent);

// The file name an import is saved under: the suggested name without a final ".yaml",
// then ".yaml".
std::string BlueprintFileName(std::string_view suggested);

// Whether a path names a blueprint to delete: not empty, no "..", ending ".yaml".
bool BlueprintPathOK(std::string_view path);

}  // namespace tarvel::haadmin
