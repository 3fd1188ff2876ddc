// The tool's entry after the plugin child mode: the command word, help requests, the
// command table and the exit status.
#pragma once

#include <string>
#include <vector>

namespace tarvel::cmd {

// Runs the tool on the program's arguments (without the program name) and returns the
// exit status: 0 done (help and the version line included), 1 a command failed ("error: "
// and its text on standard error), 2 no command word, a word not in the table (the usage
// text on standard error) or a flag error.
int Main(const std::vector<std::string>& args);

}  // namespace tarvel::cmd
