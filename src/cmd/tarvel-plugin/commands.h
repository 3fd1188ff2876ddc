// The command table: every command word of the tool and the handler that runs it. A
// handler receives the arguments that follow its word and returns an error or nothing;
// the entry prints "error: " and the error's text and exits with status 1 on an error.
// Flag errors come back as errors with the codes of flags.h and become statuses 2 and 0.
// A wrong use of a command (a missing directory, key id or file) is an error whose text
// is the command's short synopsis, such as "pack <dir> --key FILE --key-id ID".
//
// To plug in a command, implement its handler in the file of its family (declared
// below) and keep its one row in the table of commands.cc. The table is a fixed list;
// nothing registers itself.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tarvel::cmd {

using Args = std::vector<std::string>;
using Handler = std::function<base::Status(const Args&)>;

struct Command {
  std::string_view word;
  Handler run;
};

// The 32 command words in the order of the usage text.
const std::vector<Command>& Commands();

// The command of a word ("-v" and "--version" are version), or nullptr.
const Command* FindCommand(std::string_view word);

// Where the commands that compile a plugin say "building OS-ARCH…" per target: standard
// error when it is a terminal or --verbose was given, else nowhere (nullptr).
std::ostream* BuildProgress(bool verbose);
inline constexpr std::string_view kVerboseUsage = "say on standard error what the build is doing";

// From the first call on, SIGINT and SIGTERM kill the running toolchain builds with their
// process groups, remove their directories, take down the open labs and end the tool by
// that signal. lab_commands.cc
void watchSignals();

// Build commands. create.cc
base::Status cmdCreate(const Args& args);
// validate.cc
base::Status cmdValidate(const Args& args);
// lab_commands.cc: test, dev, lab.
base::Status cmdTest(const Args& args);
base::Status cmdDev(const Args& args);
base::Status cmdLab(const Args& args);
// package_commands.cc: keygen, pack, inspect, registry.
base::Status cmdKeygen(const Args& args);
base::Status cmdPack(const Args& args);
base::Status cmdInspect(const Args& args);
base::Status cmdRegistry(const Args& args);

// Owner commands over the hub's HTTP API. owner_commands.cc
base::Status cmdDevmode(const Args& args);
base::Status cmdEnroll(const Args& args);
base::Status cmdUnenroll(const Args& args);
base::Status cmdInstallLocal(const Args& args);
base::Status cmdList(const Args& args);
base::Status cmdStatus(const Args& args);
base::Status cmdView(const Args& args);
base::Status cmdSkill(const Args& args);
base::Status cmdCommand(const Args& args);
base::Status cmdPerf(const Args& args);
base::Status cmdLatency(const Args& args);
base::Status cmdSettings(const Args& args);
// enable, disable, start, stop, restart and rollback: op is the command word.
base::Status cmdLifecycle(std::string_view op, const Args& args);
base::Status cmdUninstall(const Args& args);

// Community store commands. store_commands.cc
base::Status cmdLogin(const Args& args);
base::Status cmdPublish(const Args& args);
base::Status cmdSubmissions(const Args& args);

// version.cc
base::Status cmdVersion(const Args& args);

}  // namespace tarvel::cmd
