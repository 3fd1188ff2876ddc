// The owner commands: they manage plugins on a real hub over its HTTP API, at the address
// of --url (default $TARVEL_URL) with the developer token of $TARVEL_TOKEN. Each command
// parses its flags, checks its words and the address, sends its requests one after the
// other through Api and prints what the hub answered.
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/gofmt.h"
#include "base/json.h"
#include "cmd/tarvel-plugin/commands.h"
#include "cmd/tarvel-plugin/flags.h"
#include "cmd/tarvel-plugin/owner_api.h"
#include "plugins/package.h"
#include "pluginkit/inspect.h"
#include "pluginkit/keys.h"

namespace tarvel::cmd {
namespace {

using base::Json;

// The content type of every request except install-local's upload, which sends the package bytes
// as octet-stream.
constexpr std::string_view kJSONType = "application/json";

// Declares --url on fs with its default from the environment.
std::string* ownerURL(FlagSet& fs) {
  // The environment is read when the flag is declared, so an explicit --url takes the place of it;
  // an unset variable gives an empty default that checkAddress refuses.
  const char* env = std::getenv("TARVEL_URL");
  return fs.String("url", env != nullptr ? env : "", "your Tarvel's address (or set TARVEL_URL)");
}

// Only emptiness is checked here; the http(s) scheme test happens later, inside Api through
// CheckHubAddress, after the token check.
Status checkAddress(const std::string& url) {
  if (url.empty()) return Error(std::string(kNoHubAddress));
  return base::Ok();
}

// The route of an installed plugin, with the id as one escaped path segment.
std::string pluginRoute(std::string_view id) {
  // The id is escaped so that a "/" or "?" in it stays within this one segment instead of
  // splitting the route.
  return "/api/v1/store/installed/" + base::PathEscape(id);
}

// The reply as a JSON value, null when it does not parse.
Json parseOrNull(std::string_view body) {
  auto parsed = base::ParseJson(body);
  // A reply that does not parse becomes null rather than an error, so the command goes on to read
  // its fields from null.
  return parsed.ok() ? std::move(parsed).value() : Json();
}

// The %v of a reply's value as the text lines and tables print it: the hub's texts come
// from plugins and their packages, so their control characters are escaped.
std::string shown(const Json& v) { return base::EscapeControls(FormatV(v)); }

std::string joinTexts(const Json& list, std::string_view sep) {
  std::string out;
  // Items are joined with sep between them and none before the first: two items give "x, y" for
  // sep ", ", where x and y are their shown texts.
  for (std::size_t i = 0; i < list.items().size(); ++i) {
    if (i > 0) out += sep;
    out += shown(list.items()[i]);
  }
  return out;
}

// A missing or non-numeric value counts as zero; latency relies on this to tell that nothing was
// measured.
double number(const Json& v) { return v.Double().value_or(0); }

// A JSON object given on the command line as a plugin's arguments.
Result<Json> argsObject(std::string_view text) {
  auto parsed = base::ParseJson(text);
  if (!parsed.ok()) return Error("arguments must be a JSON object: " + parsed.error().message());
  // JSON null is accepted as well as an object; an array, number, string or bool is refused, with
  // its kind named in the message.
  if (!parsed->is_object() && !parsed->is_null())
    return Error(fmt::format("arguments must be a JSON object: json: cannot unmarshal {} into Go value of "
                             "type map[string]interface {{}}",
                             base::JsonKindName(parsed->kind())));
  return std::move(parsed).value();
}

// The public half of a developer signing key file, as a hub enrolls it.
Result<std::string> loadPublicKey(const std::string& path) {
  // Only key.Public() is returned, so the enroll body carries the public half alone.
  TRY(auto key, pluginkit::LoadKey(path, ""));
  return key.Public();
}

// The install accepts the package's required permissions (approve=1), so they are shown
// first, on standard error. A file that does not open as a package shows nothing: the
// hub refuses it with its own reason.
void printRequiredPermissions(std::string_view data) {
  auto pkg = plugins::Open(data);
  // Nothing is printed when the package has no required permissions either.
  if (!pkg.ok() || pkg->Manifest.Permissions.Required.empty()) return;
  const plugins::Manifest& m = pkg->Manifest;
  std::string text = fmt::format("{} {} requires these permissions; installing it grants them:\n", m.ID, m.Version);
  for (const std::string& id : m.Permissions.Required) text += pluginkit::requiresLine(id);
  // Standard output is flushed first so that the install notice printed just before comes out
  // ahead of this list when both streams go to one terminal.
  std::cout << std::flush;
  std::cerr << text << std::flush;
}

// Whether a reply reads as {"enabled": boolean, "keys": list of text}; members may be
// missing or null.
bool devModeRecord(const Json& r) {
  if (!r.is_object()) return false;
  const Json& enabled = r["enabled"];
  const Json& keys = r["keys"];
  // Each member may be absent or null; otherwise enabled must be a boolean and keys a list of
  // strings only. For example {"enabled":true} passes, while {"enabled":"yes"} or {"keys":[1]}
  // fails.
  if (!enabled.is_null() && !enabled.is_bool()) return false;
  if (keys.is_null()) return true;
  if (!keys.is_array()) return false;
  return std::all_of(keys.items().begin(), keys.items().end(), [](const Json& k) { return k.is_string(); });
}

// Parses the flags of a command whose only flag is --url.
Result<std::vector<std::string>> urlOnly(std::string_view word, const Args& args, std::string& url) {
  FlagSet fs{std::string(word)};
  std::string* u = ownerURL(fs);
  TRY(auto positionals, Parse(fs, args));
  // The flag's value is copied into the caller's string so that it outlives fs, which is local to
  // this function.
  url = *u;
  return positionals;
}

}  // namespace

base::Status cmdEnroll(const Args& args) {
  FlagSet fs("enroll");
  std::string* url = ownerURL(fs);
  std::string* key = fs.String("key", "~/.tarvel/dev-plugin.key", "key file");
  std::string* key_id = fs.String("key-id", "", "key id");
  TRY(auto positionals, Parse(fs, args));
  (void)positionals;
  // The key file is read before the id check, so a bad key file is reported even when --key-id is
  // missing too; the path goes through Home, and the default starts with "~".
  TRY(auto public_key, loadPublicKey(Home(*key)));
  // A hub cannot trust a key under no name; pack refuses an empty id the same way.
  if (key_id->empty()) return Error("enroll --url URL --key FILE --key-id ID");
  Json body = Json::Object();
  body.Set("keyId", *key_id);
  body.Set("publicKey", public_key);
  // The reply body is printed whatever the status, so the hub's own words appear above the error
  // that is returned.
  ApiReply reply = Api(*url, "POST", "/api/v1/store/dev/keys", CompactJSON(body), kJSONType);
  std::cout << reply.body << "\n";
  return reply.status;
}

base::Status cmdInstallLocal(const Args& args) {
  FlagSet fs("install-local");
  std::string* url = ownerURL(fs);
  bool* approve = fs.Bool("approve", false, "accept new required permissions of an update");
  bool* force = fs.Bool("force", false, "reinstall the same version (developer packages only)");
  TRY(auto positionals, Parse(fs, args));
  if (positionals.empty()) return Error("install-local <file.tvx> [--url URL] [--approve] [--force]");
  RETURN_IF_ERROR(checkAddress(*url));
  // The package file is read only after the address is known to be non-empty.
  TRY(auto data, base::ReadFile(positionals[0]));
  std::cout << "Installing a local development package. You are responsible for using it in line with "
               "the laws and service terms that apply to you.\n";
  printRequiredPermissions(data);
  // approve=1 is always sent because the install grants the package's required permissions, which
  // is why they were listed just before. With --force --approve the query is
  // "?approve=1&force=1&approveUpdate=1".
  std::string query = "?approve=1";
  if (*force) query += "&force=1";
  if (*approve) query += "&approveUpdate=1";
  ApiReply reply = Api(*url, "POST", "/api/v1/store/dev/install" + query, data, "application/octet-stream");
  if (!reply.status.ok()) {
    // A reply shaped as {"error":{"code":…,"message":…}} gives a clearer message than Api's
    // generic status text. A permission_escalation code lists the permissions that the update adds
    // and points to --approve.
    auto parsed = base::ParseJson(reply.body);
    if (parsed.ok() && parsed->is_object()) {
      const Json& err = (*parsed)["error"];
      const std::string& code = err["code"].string_value();
      const std::string& message = err["message"].string_value();
      if (code == "permission_escalation")
        return Error(fmt::format("the new version asks for more permissions: {}\n  review them, then run "
                                 "again with --approve",
                                 joinTexts(err["permissions"], ", ")));
      // Otherwise code and message are shown together; with no message, or a body that is not a
      // JSON object, Api's "Tarvel answered" error stands.
      if (!message.empty()) return Error(fmt::format("{}: {}", code, message));
    }
    return reply.status;
  }
  Json r = parseOrNull(reply.body);
  const Json& installed = r["installed"];
  // The first word depends on the reply's "updated" flag. Each value goes through shown, because
  // the id, version and state come from the package.
  std::cout << fmt::format("{} {} {}: {}, health {}\n", r["updated"].bool_value() ? "updated" : "installed",
                           shown(installed["id"]), shown(installed["version"]), shown(installed["state"]),
                           shown(installed["health"]));
  const Json& changes = r["permissionChanges"];
  if (!changes["addedRequired"].empty())
    std::cout << "  new permissions approved: " << joinTexts(changes["addedRequired"], ", ") << "\n";
  if (!changes["removed"].empty())
    std::cout << "  permissions no longer used: " << joinTexts(changes["removed"], ", ") << "\n";
  if (!r["warning"].string_value().empty()) std::cout << "  note: " << shown(r["warning"]) << "\n";
  // A warning is only noted, but an "error" in a reply that had a good status still fails the
  // command, after the summary lines have been printed.
  if (!r["error"].string_value().empty())
    return Error("the update did not take: " + r["error"].string_value());
  return base::Ok();
}

base::Status cmdList(const Args& args) {
  FlagSet fs("list");
  std::string* url = ownerURL(fs);
  bool* json = fs.Bool("json", false, "print the full JSON");
  TRY(auto positionals, Parse(fs, args));
  (void)positionals;
  RETURN_IF_ERROR(checkAddress(*url));
  ApiReply reply = Api(*url, "GET", "/api/v1/store/installed", "", kJSONType);
  RETURN_IF_ERROR(reply.status);
  // With --json the reply is printed re-encoded and the table is skipped.
  if (*json) {
    PrintJSON(reply.body);
    return base::Ok();
  }
  Json r = parseOrNull(reply.body);
  if (r["safeMode"].bool_value()) std::cout << "plugin safe mode is on: only official plugins run\n";
  const Json& plugins = r["plugins"];
  if (plugins.items().empty()) std::cout << "no plugins installed\n";
  for (const Json& p : plugins.items()) {
    // Columns are padded to 40, 10, 10 and 9 characters, and the tier ends the line unpadded.
    // Every value goes through shown, so text supplied by a plugin reaches the terminal with its
    // control characters escaped.
    std::cout << base::PadRight(shown(p["id"]), 40) << " " << base::PadRight(shown(p["version"]), 10) << " "
              << base::PadRight(shown(p["state"]), 10) << " " << base::PadRight(shown(p["health"]), 9) << " "
              << shown(p["tier"]) << "\n";
  }
  return base::Ok();
}

base::Status cmdStatus(const Args& args) {
  std::string url;
  TRY(auto positionals, urlOnly("status", args, url));
  if (positionals.empty()) return Error("status <plugin-id>");
  RETURN_IF_ERROR(checkAddress(url));
  const std::string route = pluginRoute(positionals[0]);
  Json all = Json::Object();
  // Three GETs follow: the plugin record, its logs and its metrics. The first that fails ends the
  // command before anything is printed, and each reply is stored under its key, as null when it
  // does not parse.
  const std::pair<std::string_view, std::string_view> parts[] = {
      {"", "plugin"}, {"/logs", "logs"}, {"/metrics", "metrics"}};
  for (const auto& [suffix, key] : parts) {
    ApiReply reply = Api(url, "GET", route + std::string(suffix), "", kJSONType);
    RETURN_IF_ERROR(reply.status);
    all.Set(key, parseOrNull(reply.body));
  }
  base::JsonWriter w(base::kJsonTool);
  w.Value(all, base::JsonStyle::kGeneric);
  TRY(auto text, w.Finish());
  std::cout << text;
  return base::Ok();
}

// op is both the flag set's name and the last route segment: "restart" posts an empty object to
// /api/v1/store/installed/<id>/restart.
base::Status cmdLifecycle(std::string_view op, const Args& args) {
  std::string url;
  TRY(auto positionals, urlOnly(op, args, url));
  if (positionals.empty()) return Error(fmt::format("{} <plugin-id>", op));
  RETURN_IF_ERROR(checkAddress(url));
  const std::string& id = positionals[0];
  ApiReply reply = Api(url, "POST", pluginRoute(id) + "/" + std::string(op), "{}", kJSONType);
  RETURN_IF_ERROR(reply.status);
  Json r = parseOrNull(reply.body);
  const Json& installed = r["installed"];
  // A reply with an "installed" object prints one line of state and health; any other reply is
  // printed whole.
  if (installed.is_object()) {
    std::cout << fmt::format("{}: {}, health {}\n", base::EscapeControls(id), shown(installed["state"]),
                             shown(installed["health"]));
  } else {
    PrintJSON(reply.body);
  }
  return base::Ok();
}

base::Status cmdUninstall(const Args& args) {
  FlagSet fs("uninstall");
  std::string* url = ownerURL(fs);
  bool* keep =
      fs.Bool("keep-data", false, "keep the plugin's stored data (it comes back if you install it again)");
  TRY(auto positionals, Parse(fs, args));
  if (positionals.empty()) return Error("uninstall <plugin-id> [--keep-data]");
  RETURN_IF_ERROR(checkAddress(*url));
  // Data is deleted unless --keep-data is given; either way the query states the choice.
  std::string route = pluginRoute(positionals[0]) + (*keep ? "?deleteData=0" : "?deleteData=1");
  ApiReply reply = Api(*url, "DELETE", route, "", kJSONType);
  RETURN_IF_ERROR(reply.status);
  PrintJSON(reply.body);
  return base::Ok();
}

base::Status cmdSettings(const Args& args) {
  std::string url;
  TRY(auto positionals, urlOnly("settings", args, url));
  if (positionals.empty()) return Error("settings <plugin-id> [key=value …]");
  RETURN_IF_ERROR(checkAddress(url));
  const std::string route = pluginRoute(positionals[0]);
  // With only the id, the current settings are read from the plugin record and printed; with
  // key=value words they are saved instead.
  if (positionals.size() == 1) {
    ApiReply reply = Api(url, "GET", route, "", kJSONType);
    RETURN_IF_ERROR(reply.status);
    Json r = parseOrNull(reply.body);
    base::JsonWriter w(base::kJsonTool);
    w.Value(r["settings"], base::JsonStyle::kGeneric);
    TRY(auto text, w.Finish());
    std::cout << text;
    return base::Ok();
  }
  Json values = Json::Object();
  for (std::size_t i = 1; i < positionals.size(); ++i) {
    const std::string& word = positionals[i];
    auto eq = word.find('=');
    // Each word must contain "=", and the first one splits the key from the value, so "a=b=c"
    // gives a the value "b=c".
    if (eq == std::string::npos) return Error(base::Quote(word) + ": use key=value");
    std::string value = word.substr(eq + 1);
    auto parsed = base::ParseJson(value);
    // A value that parses as JSON is sent as JSON, otherwise as text: "n=5" sends the number 5,
    // "on=true" a boolean and "name=hall" the string "hall".
    values.Set(word.substr(0, eq), parsed.ok() ? std::move(parsed).value() : Json(value));
  }
  ApiReply reply = Api(url, "PUT", route + "/settings", CompactJSON(values), kJSONType);
  RETURN_IF_ERROR(reply.status);
  std::cout << "saved; the plugin gets a settings message\n";
  return base::Ok();
}

base::Status cmdView(const Args& args) {
  FlagSet fs("view");
  std::string* url = ownerURL(fs);
  std::string* room = fs.String("room", "", "room context (room sections)");
  std::string* device = fs.String("device", "", "device context (device sections)");
  std::string* automation = fs.String("automation", "", "automation context");
  TRY(auto positionals, Parse(fs, args));
  if (positionals.size() < 2) return Error("view <plugin-id> <view-id> [--room R | --device D]");
  RETURN_IF_ERROR(checkAddress(*url));
  base::UrlValues query;
  // Only the contexts that were given go into the query, and any number of the three may be sent
  // together.
  if (!automation->empty()) query["automation"] = {*automation};
  if (!device->empty()) query["device"] = {*device};
  if (!room->empty()) query["room"] = {*room};
  // The plugin id and the view id are each escaped as a single path segment.
  std::string route = pluginRoute(positionals[0]) + "/views/" + base::PathEscape(positionals[1]);
  if (!query.empty()) route += "?" + base::EncodeQuery(query);
  ApiReply reply = Api(*url, "GET", route, "", kJSONType);
  RETURN_IF_ERROR(reply.status);
  PrintJSON(reply.body);
  return base::Ok();
}

base::Status cmdDevmode(const Args& args) {
  std::string url;
  TRY(auto positionals, urlOnly("devmode", args, url));
  RETURN_IF_ERROR(checkAddress(url));
  ApiReply reply;
  // With no word the mode is read; "on" or "off" sets it with a fixed body; any other word is
  // refused before any request.
  if (positionals.empty()) {
    reply = Api(url, "GET", "/api/v1/store/dev", "", kJSONType);
  } else if (positionals[0] == "on" || positionals[0] == "off") {
    reply = Api(url, "PUT", "/api/v1/store/dev",
                positionals[0] == "on" ? R"({"enabled":true})" : R"({"enabled":false})", kJSONType);
  } else {
    return Error("devmode [on|off]");
  }
  RETURN_IF_ERROR(reply.status);
  // A reply that is not the mode's record is shown as it is, never read as "off".
  Json r = parseOrNull(reply.body);
  // A reply that is not shaped as the record is an error that carries the raw body.
  if (!devModeRecord(r)) return Error("Tarvel's answer is not its plugin development mode: " + reply.body);
  std::cout << fmt::format("plugin development mode: {}; enrolled developer keys: {}\n",
                           r["enabled"].bool_value() ? "on" : "off", joinTexts(r["keys"], ", "));
  return base::Ok();
}

base::Status cmdUnenroll(const Args& args) {
  std::string url;
  TRY(auto positionals, urlOnly("unenroll", args, url));
  if (positionals.empty()) return Error("unenroll <key-id>");
  RETURN_IF_ERROR(checkAddress(url));
  const std::string& id = positionals[0];
  // The key id is escaped as one path segment; the line printed after success echoes it with its
  // control characters escaped.
  ApiReply reply = Api(url, "DELETE", "/api/v1/store/dev/keys/" + base::PathEscape(id), "", kJSONType);
  RETURN_IF_ERROR(reply.status);
  std::cout << "developer key " << base::EscapeControls(id) << " is no longer trusted; plugins installed with it keep running\n";
  return base::Ok();
}

base::Status cmdSkill(const Args& args) {
  std::string url;
  TRY(auto positionals, urlOnly("skill", args, url));
  if (positionals.empty()) return Error(R"(skill <plugin-id> [skill-name ['{"arg":1}']])");
  RETURN_IF_ERROR(checkAddress(url));
  const std::string route = pluginRoute(positionals[0]) + "/skills";
  ApiReply reply;
  // With one word the plugin's skills are listed; with a skill name that skill is called, with the
  // third word as its arguments or else an empty object.
  if (positionals.size() == 1) {
    reply = Api(url, "GET", route, "", kJSONType);
  } else {
    Json arguments = Json::Object();
    if (positionals.size() > 2) {
      // The parsed value replaces the empty default; since argsObject accepts null, the text
      // "null" sends {"args":null}.
      TRY(arguments, argsObject(positionals[2]));
    }
    Json body = Json::Object();
    body.Set("args", std::move(arguments));
    reply = Api(url, "POST", route + "/" + base::PathEscape(positionals[1]), CompactJSON(body), kJSONType);
  }
  RETURN_IF_ERROR(reply.status);
  PrintJSON(reply.body);
  return base::Ok();
}

base::Status cmdCommand(const Args& args) {
  FlagSet fs("command");
  std::string* url = ownerURL(fs);
  bool* confirm = fs.Bool("confirm", false, "confirm a command that changes something outside Tarvel");
  TRY(auto positionals, Parse(fs, args));
  if (positionals.size() < 2) return Error(R"(command <plugin-id> <command> ['{"arg":1}'] [--confirm])");
  RETURN_IF_ERROR(checkAddress(*url));
  Json arguments = Json::Object();
  // As with skill, the third word supplies the arguments; the --confirm value is always sent,
  // false by default.
  if (positionals.size() > 2) {
    TRY(arguments, argsObject(positionals[2]));
  }
  Json body = Json::Object();
  body.Set("args", std::move(arguments));
  body.Set("confirm", *confirm);
  ApiReply reply = Api(*url, "POST", pluginRoute(positionals[0]) + "/commands/" + base::PathEscape(positionals[1]),
                       CompactJSON(body), kJSONType);
  RETURN_IF_ERROR(reply.status);
  PrintJSON(reply.body);
  return base::Ok();
}

base::Status cmdPerf(const Args& args) {
  std::string url;
  TRY(auto positionals, urlOnly("perf", args, url));
  RETURN_IF_ERROR(checkAddress(url));
  ApiReply reply = Api(url, "GET", "/api/v1/store/perf", "", kJSONType);
  RETURN_IF_ERROR(reply.status);
  Json r = parseOrNull(reply.body);
  std::cout << base::PadRight("operation", 28) << " " << base::PadLeft("calls", 7) << " "
            << base::PadLeft("p50 ms", 9) << " " << base::PadLeft("p95 ms", 9) << " "
            << base::PadLeft("p99 ms", 9) << "\n";
  for (const Json& op : r["ops"].items()) {
    const Json& p99 = op["p99Ms"];
    // A missing or non-numeric p99 prints as "–", while a missing p50 or p95 prints as 0.00
    // through number.
    std::string last = p99.is_number() ? fmt::format("{:.2f}", number(p99)) : "–";
    std::cout << base::PadRight(shown(op["op"]), 28) << " " << base::PadLeft(shown(op["count"]), 7) << " "
              << fmt::format("{:9.2f} {:9.2f} ", number(op["p50Ms"]), number(op["p95Ms"]))
              << base::PadLeft(last, 9) << "\n";
  }
  return base::Ok();
}

base::Status cmdLatency(const Args& args) {
  std::string url;
  TRY(auto positionals, urlOnly("latency", args, url));
  RETURN_IF_ERROR(checkAddress(url));
  ApiReply reply = Api(url, "GET", "/api/v1/live/latency", "", kJSONType);
  RETURN_IF_ERROR(reply.status);
  // Unlike the other commands, a latency reply that does not parse is an error instead of a null
  // value.
  TRY(auto r, base::ParseJson(reply.body));
  const Json& summary = r["summary"];
  double traces = number(summary["traces"]);
  // A missing summary or traces count also reads as zero and gives the nothing-measured message.
  if (traces == 0) {
    std::cout << "no automation has run since Tarvel started: nothing measured yet\n";
    return base::Ok();
  }
  // The trace count is printed as a whole number, its fraction dropped.
  std::cout << fmt::format("{} changes followed end to end\n\n", static_cast<long long>(traces))
            << base::PadRight("from", 10) << " " << base::PadRight("to", 10) << " " << base::PadRight("whose", 9)
            << " " << base::PadLeft("p50 ms", 9) << " " << base::PadLeft("p95 ms", 9) << "\n";
  for (const Json& s : summary["segments"].items()) {
    // The segment texts are escaped directly here rather than through shown.
    std::cout << base::PadRight(base::EscapeControls(s["from"].string_value()), 10) << " "
              << base::PadRight(base::EscapeControls(s["to"].string_value()), 10) << " "
              << base::PadRight(base::EscapeControls(s["kind"].string_value()), 9) << " "
              << fmt::format("{:9.2f} {:9.2f}\n", number(s["p50Ms"]), number(s["p95Ms"]));
  }
  return base::Ok();
}

}  // namespace tarvel::cmd
