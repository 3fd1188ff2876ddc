// The community store commands: login, publish and submissions. Their flags are parsed
// once, from the front: words after the first positional are all positionals.
#include "cmd/tarvel-plugin/commands.h"
#include "cmd/tarvel-plugin/flags.h"

namespace tarvel::cmd {
namespace {

// The public community store service.
constexpr std::string_view kDefaultStoreURL = "https://store.tarvel.dev/tarvel/store";

constexpr std::string_view kStoreHelp = "the community store (default: the one you signed in to)";

}  // namespace

base::Status cmdLogin(const Args& args) {
  FlagSet fs("login");
  fs.String("store", kDefaultStoreURL, "the community store");
  RETURN_IF_ERROR(fs.ParseFront(args));
  return NotAvailable("login");
}

base::Status cmdPublish(const Args& args) {
  FlagSet fs("publish");
  fs.String("store", "", kStoreHelp);
  fs.Bool("no-wait", false, "do not wait for the review");
  RETURN_IF_ERROR(fs.ParseFront(args));
  return NotAvailable("publish");
}

base::Status cmdSubmissions(const Args& args) {
  FlagSet fs("submissions");
  fs.String("store", "", kStoreHelp);
  RETURN_IF_ERROR(fs.ParseFront(args));
  return NotAvailable("submissions");
}

}  // namespace tarvel::cmd
