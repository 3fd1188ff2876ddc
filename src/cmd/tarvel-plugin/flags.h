// Command-line flags of the tool's commands. A command declares its flags on a FlagSet
// named after its command word and parses its arguments with Parse, which lets flags
// stand before, between or after the positional words ("pack . --key-id dev-me" and
// "pack --key-id dev-me ." mean the same).
//
// The syntax is the one plugin developers know from other tools: one or two leading
// hyphens, the value as the next argument or after "=", boolean flags without a separate
// value ("-json", "-json=false"), a lone "--" ending flag parsing. A flag error is written
// to the FlagSet's output (standard error) as the message and the flag listing, and comes
// back as an Error with the code kFlagUsageCode; "-h" or "-help", when the command has no
// such flag, writes the listing alone and comes back with kFlagHelpCode. The entry turns
// the first into exit status 2 and the second into status 0 without printing anything
// more, so a handler only has to return the error it got:
//
//   FlagSet fs("pack");
//   std::string* key_id = fs.String("key-id", "", "signing key id");
//   TRY(auto positionals, Parse(fs, args));
//
// A FlagSet owns the storage behind the pointers it hands out; they stay valid as long
// as the FlagSet lives. Not thread-safe; one FlagSet per command run.
#pragma once

#include <chrono>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tarvel::cmd {

using base::Error;
using base::Result;
using base::Status;

// Error codes of flag parsing, for the entry to map to exit statuses.
inline constexpr std::string_view kFlagUsageCode = "flag_usage";  // exit status 2
inline constexpr std::string_view kFlagHelpCode = "flag_help";    // exit status 0

// The value behind one flag. Set parses the text given on the command line; String gives
// the current value as text (used for the "(default ...)" of the listing).
class FlagValue {
 public:
  virtual ~FlagValue() = default;
  virtual Status Set(std::string_view text) = 0;
  virtual std::string String() const = 0;
  // A boolean flag takes no separate value: "-json" sets it to true.
  virtual bool IsBoolFlag() const { return false; }
  // The word after the flag's name in the listing ("-key string"); empty for booleans.
  virtual std::string_view TypeName() const { return "value"; }
  // String() of a value that was never set; a default equal to it is not listed.
  virtual std::string ZeroText() const { return ""; }
  // Whether the listing quotes the default ("(default "~/x")").
  virtual bool QuotesDefault() const { return false; }
};

// A repeatable text flag: every occurrence appends its value, in the order given.
// String gives the values joined with ",".
class Multi : public FlagValue {
 public:
  Status Set(std::string_view text) override;
  std::string String() const override;

  const std::vector<std::string>& values() const { return values_; }

 private:
  std::vector<std::string> values_;
};

class FlagSet {
 public:
  // name is the command word; it appears in "Usage of NAME:".
  explicit FlagSet(std::string name);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  std::string* String(std::string_view name, std::string_view def, std::string_view usage);
  bool* Bool(std::string_view name, bool def, std::string_view usage);
  std::chrono::nanoseconds* Duration(std::string_view name, std::chrono::nanoseconds def,
                                     std::string_view usage);
  // Declares a flag over a value the caller owns; *value must outlive this FlagSet.
  void Var(FlagValue* value, std::string_view name, std::string_view usage);

  // Parses flags from the front of args and stops at the first word that is not a flag
  // (or after a lone "--"); the words from there on are Args().
  Status ParseFront(const std::vector<std::string>& args);
  const std::vector<std::string>& Args() const { return args_; }

  // Where messages and the listing go; standard error unless changed.
  void SetOutput(std::ostream* out) { out_ = out; }
  const std::string& name() const { return name_; }

  // "Usage of NAME:" and one entry per flag in name order, each line ending in "\n".
  std::string UsageText() const;

 private:
  struct Flag {
    std::string name;
    std::string usage;
    std::string def_text;
    FlagValue* value = nullptr;
  };

  // Parses one flag off the front of args_; false when there is none left to parse.
  Result<bool> parseOne();
  Error fail(std::string message);

  std::string name_;
  std::ostream* out_;
  std::map<std::string, Flag, std::less<>> flags_;
  std::vector<std::unique_ptr<FlagValue>> owned_;
  std::vector<std::string> args_;
};

// Parses the flags of fs out of args wherever they stand and returns the positional
// words in their order. The first word after a lone "--" is positional whatever it looks
// like; flag parsing goes on after it.
Result<std::vector<std::string>> Parse(FlagSet& fs, const std::vector<std::string>& args);

// Expands a leading "~/" to the user's home directory ($HOME). A lone "~", "~name/..."
// and every other path come back unchanged. Without a home directory the rest of the
// path after "~/" is returned, relative to the working directory.
std::string Home(std::string_view path);

// Reads a duration text: decimal numbers, each with a unit of ns, us (or µs), ms, s, m or
// h, several in a row ("1h30m", "1.5s", "-2ms"); a lone "0" is zero.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);
// The same form back: "0s", "1.5s", "1m30s", "2h0m0s", "250ms".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace tarvel::cmd
