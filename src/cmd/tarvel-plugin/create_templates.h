// The scaffolding templates that `create` writes: fixed texts kept as files under
// templates/ in the source tree and compiled into the tool, so a new plugin never needs
// a download. Names are the paths under templates/ ("manifest/process.json",
// "tarvelsdk/sdk.go"); the contents are the files' bytes as they are.
#pragma once

#include <string_view>
#include <vector>

namespace tarvel::cmd {

struct TemplateFile {
  std::string_view name;
  std::string_view content;
};

// Every embedded template file, in a fixed order. Lives as long as the program.
const std::vector<TemplateFile>& TemplateFiles();

}  // namespace tarvel::cmd
