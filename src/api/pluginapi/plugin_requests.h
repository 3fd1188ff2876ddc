// The hub's side of talking with running plugins outside the call route: requests put
// into a plugin's inbox and answered by its inbox.reply (askPlugin), the plugin secret
// files with the substitution of secret references (fillSecrets), and the hourly
// counters that limit several plugin operations.
//
// Secret files: DATA/plugin_secrets/ID.json, one JSON object of texts per plugin (DATA
// is the setup directory). The owner's setting secrets are members under the setting's
// key; the plugin's own run-time secrets are members under "rt:" + its key. Every
// read-modify-write of one plugin's file runs under that plugin's secret lock, so two
// writers (the plugin's secrets.set, the owner's secret routes) never lose each other's
// change.
//
// Thread-safe. askPlugin blocks its caller until the reply, the time-out or the end of
// its context; nothing here holds a lock while it waits or writes a file, but the
// plugin's secret lock, which is held while its own file is rewritten.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "plugins/manager.h"

namespace tarvel::api {

class Server;

// The plugin's secret file; "" without a setup directory.
std::string pluginSecretPath(const Server& s, std::string_view pluginID);
// The members of the plugin's secret file; a missing, unreadable or invalid file (or no
// setup directory) reads as none.
std::map<std::string, std::string> pluginSecrets(Server& s, std::string_view pluginID);
// Under the plugin's secret lock: reads the file, lets change edit its members and, when
// change returns true, writes the file back durably (directory 0700, file 0600). An
// unreadable file is set aside first. Errors: "no data directory", the write's error.
base::Status updatePluginSecrets(Server& s, std::string_view pluginID,
                                 const std::function<bool(std::map<std::string, std::string>& members)>& change);
// Sets one member, or removes it when value is empty.
base::Status setPluginSecret(Server& s, std::string_view pluginID, const std::string& key, const std::string& value);
// Removes the plugin's secret file unless keep is set.
void setPluginSecretFile(Server& s, std::string_view pluginID, bool keep);

// A copy of value in which every text "{{secret:NAME}}" is replaced by the member NAME of
// secrets when it is not empty (an owner secret), else by the member "rt:NAME" (a
// run-time secret), else by "".
base::Json fillSecrets(const base::Json& value, const std::map<std::string, std::string>& secrets);

// Takes one from the hour bucket of key in the plugin host's netBuckets; false when the
// hour's limit is reached.
bool takeHourBucket(Server& s, const std::string& key, int limit);

// Puts a request of kind ("command", "skill") with payload into the running plugin's
// inbox and waits for its inbox.reply: the reply's result as raw JSON text, or a plain
// error holding the plugin's error text (redacted). Errors of its own: unavailable "the
// plugin did not answer in time" after timeout, and the context's error when ctx ends
// first. Either way the request is withdrawn, so a later reply answers not_found.
base::Result<std::string> askPlugin(Server& s, const base::Context& ctx, const plugins::SessionPtr& session,
                                    std::string_view kind, base::Json payload, std::chrono::milliseconds timeout);

// Answers the request id of a plugin (the inbox.reply operation): not_found "nothing is
// waiting for ID (it may have timed out)" when no request waits; a result whose JSON text
// is over 64 KiB reaches the asker as {"error":"result too large"}.
base::Status answerPluginRequest(Server& s, std::string_view pluginID, std::string_view requestID,
                                 const base::Json& result, std::string error);

// The compact JSON text of a value, members as they are.
std::string jsonText(const base::Json& v);

// n random bytes as 2n lower-case hexadecimal characters.
std::string randHex(std::size_t n);

}  // namespace tarvel::api
