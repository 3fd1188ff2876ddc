#include "cmd/tarvel-plugin/entry.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>

#include "base/gofmt.h"
#include "cmd/tarvel-plugin/commands.h"
#include "cmd/tarvel-plugin/flags.h"
#include "cmd/tarvel-plugin/help.h"

namespace tarvel::cmd {
namespace {

bool isHelpWord(std::string_view s) { return s == "-h" || s == "--help" || s == "help"; }

int usage() {
  std::string_view text = UsageText();
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fputc('\n', stderr);
  return 2;
}

// An error's text as the terminal shows it: its lines and tabs kept (compiler output,
// the two-line permission refusal), every other control character escaped, since
// errors quote what packages, manifests and the hub's replies hold.
std::string shownError(std::string_view message) {
  std::string out;
  while (!message.empty()) {
    std::size_t cut = std::min(message.find_first_of("\n\t"), message.size());
    out += base::EscapeControls(message.substr(0, cut));
    if (cut < message.size()) out += message[cut++];
    message.remove_prefix(cut);
  }
  return out;
}

int fail(std::string_view message) {
  std::fflush(stdout);
  std::string shown = shownError(message);
  std::fprintf(stderr, "error: %s\n", shown.c_str());
  return 1;
}

}  // namespace

int Main(const std::vector<std::string>& args) {
  if (args.empty()) return usage();
  const std::string& word = args[0];
  if (isHelpWord(word)) {
    PrintHelp(args.size() > 1 ? std::string_view(args[1]) : std::string_view());
    return 0;
  }
  for (size_t i = 1; i < args.size(); ++i) {
    if (isHelpWord(args[i])) {
      PrintHelp(word);
      return 0;
    }
  }
  const Command* command = FindCommand(word);
  if (command == nullptr) return usage();

  Args rest(args.begin() + 1, args.end());
  base::Status status;
  // The outermost edge: a library throwing (out of memory, say) ends as a failed command.
  try {
    status = command->run(rest);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  std::fflush(stdout);
  if (status.ok()) return 0;
  const base::Error& err = status.error();
  if (err.Is(kFlagHelpCode)) return 0;
  if (err.Is(kFlagUsageCode)) return 2;
  return fail(err.message());
}

}  // namespace tarvel::cmd
