/*
 * Stands in for a Home Assistant client in tests: it records each command and service call it
 * accepts and answers them from results and errors the test sets. Every recording and lookup
 * happens under mu_, so tests can set answers and read the records while the hub calls from other
 * threads. Command and CallService first refuse when not connected or when the context has ended,
 * then run the test's hook outside the lock, then record and answer. REST goes only through
 * OnREST.
 */
#include "fake_client.h"

namespace tarvel::hubkit {

// Writes a Call as the record "hubkit.Call".
void jsonFields(base::JsonRecord& r, FakeClient::Call& c) {
  r.Name("hubkit.Call")
      .Field("domain", c.domain)
      .Field("service", c.service)
      .Field("entities", c.entities)
      .Field("data", c.data);
}

void FakeClient::SetResult(const std::string& type, base::Json result) {
  std::lock_guard<std::mutex> l(mu_);
  results_[type] = std::move(result);
}
void FakeClient::SetError(const std::string& type, const std::string& message) {
  std::lock_guard<std::mutex> l(mu_);
  errors_[type] = message;
}
void FakeClient::SetServiceError(const std::string& message) {
  std::lock_guard<std::mutex> l(mu_);
  serviceError_ = message;
}
// Returns a copy taken under the lock, so the caller can read it while calls keep arriving.
std::vector<FakeClient::Call> FakeClient::Calls() const {
  std::lock_guard<std::mutex> l(mu_);
  return calls_;
}
std::vector<base::Json> FakeClient::Commands() const {
  std::lock_guard<std::mutex> l(mu_);
  return commands_;
}

// Blocks until the context ends; the wait's result is ignored.
void FakeClient::Run(const base::Context& ctx) { (void)ctx.WaitFor(std::chrono::hours(24 * 365)); }

base::Result<base::Json> FakeClient::Command(const base::Context& ctx, base::Json command) {
  if (!connected) return base::Error(ha::kNotConnected);
  if (auto st = ctx.Err(); !st.ok()) return st.error();
  // Runs before the lock is taken, so a hook that blocks does not stall other calls.
  if (OnCommand) OnCommand(command);
  std::string type;
  // A missing or non-string "type" leaves type empty, so only the "" entries apply.
  if (const base::Json* t = command.Find("type"); t && t->is_string()) type = t->string_value();
  std::lock_guard<std::mutex> l(mu_);
  commands_.push_back(command);
  // The error for this type wins, then the one set for every type; with only errors_[""] = "down",
  // a "get_states" command fails with "down".
  for (const std::string& key : {type, std::string()}) {
    if (auto it = errors_.find(key); it != errors_.end()) return base::Error(it->second);
  }
  if (type == "call_service" && !serviceError_.empty()) return base::Error(serviceError_);
  if (auto it = results_.find(type); it != results_.end()) return it->second;
  return base::Json();
}

base::Status FakeClient::CallService(const base::Context& ctx, std::string_view domain, std::string_view service,
                                     const std::vector<std::string>& entityIDs, const base::Json& data) {
  if (!connected) return base::Error(ha::kNotConnected);
  if (auto st = ctx.Err(); !st.ok()) return st;
  // Runs before the lock, like OnCommand.
  if (BeforeCall) BeforeCall(domain, service, entityIDs);
  std::lock_guard<std::mutex> l(mu_);
  // Recorded even when the call then fails with serviceError_.
  calls_.push_back({std::string(domain), std::string(service), entityIDs, data});
  if (!serviceError_.empty()) return base::Error(serviceError_);
  return base::Status();
}

base::Status FakeClient::CallServiceData(const base::Context& ctx, std::string_view domain,
                                         std::string_view service, const base::Json& data) {
  return CallService(ctx, domain, service, {}, data);
}

base::Status FakeClient::REST(const base::Context& ctx, std::string_view method, std::string_view path,
                              const base::Json* body, base::Json* out) {
  if (OnREST) return OnREST(ctx, method, path, body, out);
  return base::Error("no REST in the fake client");
}

base::Status FakeClient::Ping(const base::Context&) {
  // Ignores the context.
  if (!connected) return base::Error("dial refused");
  return base::Status();
}

}  // namespace tarvel::hubkit
