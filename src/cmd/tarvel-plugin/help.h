// The tool's help: the general usage text and one help entry per command word. The
// entry prints the usage text on standard error when it is used wrongly (no command, an
// unknown word) and help on standard output when asked for it ("help pack", "pack -h").
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarvel::cmd {

// The general usage text: 22 lines, without a final line end.
std::string_view UsageText();

// The help entry of a command word, or nullptr when the table has none. disable, start,
// stop, restart and rollback have none of their own: PrintHelp shows enable's for them.
const std::string_view* HelpText(std::string_view word);

// Every word with an entry of its own, in the table's order.
std::vector<std::string_view> HelpWords();

// Writes the help entry of word (or the general usage text when it has none) and a line
// end to standard output.
void PrintHelp(std::string_view word);

}  // namespace tarvel::cmd
