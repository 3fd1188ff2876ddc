/*
 * Keeps the tool's fixed table of command words and their handlers, finds a handler by its word,
 * and picks where build progress is written.
 */
#include "cmd/tarvel-plugin/commands.h"

#include <unistd.h>

#include <iostream>

namespace tarvel::cmd {

const std::vector<Command>& Commands() {
  // Built once, on the first call, and never deleted, so the returned reference stays valid until
  // the program ends.
  static const std::vector<Command>* table = [] {
    // Makes a handler that passes its word to cmdLifecycle as op; op views a string literal, which
    // lives as long as the program.
    auto lifecycle = [](std::string_view op) {
      return [op](const Args& args) { return cmdLifecycle(op, args); };
    };
    return new std::vector<Command>{
        {"create", cmdCreate},
        {"validate", cmdValidate},
        {"test", cmdTest},
        {"dev", cmdDev},
        {"lab", cmdLab},
        {"keygen", cmdKeygen},
        {"pack", cmdPack},
        {"inspect", cmdInspect},
        {"devmode", cmdDevmode},
        {"enroll", cmdEnroll},
        {"unenroll", cmdUnenroll},
        {"install-local", cmdInstallLocal},
        {"list", cmdList},
        {"status", cmdStatus},
        {"view", cmdView},
        {"skill", cmdSkill},
        {"command", cmdCommand},
        {"perf", cmdPerf},
        {"latency", cmdLatency},
        {"settings", cmdSettings},
        {"enable", lifecycle("enable")},
        {"disable", lifecycle("disable")},
        {"start", lifecycle("start")},
        {"stop", lifecycle("stop")},
        {"restart", lifecycle("restart")},
        {"rollback", lifecycle("rollback")},
        {"uninstall", cmdUninstall},
        {"login", cmdLogin},
        {"publish", cmdPublish},
        {"submissions", cmdSubmissions},
        {"registry", cmdRegistry},
        {"version", cmdVersion},
    };
  }();
  return *table;
}

const Command* FindCommand(std::string_view word) {
  // Only these two spellings are rewritten, so "-version" still finds nothing.
  if (word == "-v" || word == "--version") word = "version";
  for (const Command& c : Commands())
    if (c.word == word) return &c;
  return nullptr;
}

// A null result means progress is not shown at all.
std::ostream* BuildProgress(bool verbose) { return verbose || ::isatty(STDERR_FILENO) ? &std::cerr : nullptr; }

}  // namespace tarvel::cmd
