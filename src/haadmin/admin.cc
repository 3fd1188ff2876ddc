/*
 * Builds the three outgoing HTTP clients the administration owns and sends its plain requests
 * through them. Each call trims trailing slashes from the given base, builds one request and
 * streams it. The answer is kept, cut or passed on to the caller's callbacks depending on the
 * call.
 */
#include "haadmin/admin.h"

#include <chrono>

#include "base/encoding.h"

namespace tarvel::haadmin {

namespace {

// Used both as the relay client's own limit and on each callback request.
constexpr auto kRelayTimeout = std::chrono::seconds(20);
constexpr auto kPluginsTimeout = std::chrono::seconds(360);
// Error code the plugins body callback returns to stop the stream once the limit is reached.
// CallPlugins recognises it and treats it as success.
constexpr const char* kCut = "plugins_reply_cut";

// No redirects, no proxy from the environment, and a body cap of 1 << 20 bytes (1 MiB), although
// DeliverCallback drops every body chunk.
base::HttpClientPtr relayClient() {
  base::HttpClientOptions o;
  o.timeout = kRelayTimeout;
  o.follow_redirects = false;
  o.env_proxy = false;
  o.max_body = 1 << 20;
  return base::NewHttpClient(o);
}

// Sets no timeout, so only the caller's context bounds a backup transfer, whatever its size.
base::HttpClientPtr backupClient() {
  base::HttpClientOptions o;
  o.follow_redirects = false;
  o.env_proxy = false;
  return base::NewHttpClient(o);
}

base::HttpClientPtr pluginsClient() {
  base::HttpClientOptions o;
  o.timeout = kPluginsTimeout;
  o.follow_redirects = false;
  o.env_proxy = false;
  return base::NewHttpClient(o);
}

}  // namespace

// Any transport left null in the options is replaced by the matching default client. The file
// service receives its pointer as given, null included. The integration and HACS caches share the
// one clock, and optionsFlows_ is default-built.
Admin::Admin(AdminOptions options)
    : files_(std::move(options.files)),
      relay_(options.relay ? std::move(options.relay) : relayClient()),
      backups_(options.backups ? std::move(options.backups) : backupClient()),
      plugins_(options.plugins ? std::move(options.plugins) : pluginsClient()),
      integrations_(options.clock),
      hacs_(options.clock) {}

base::Result<PluginsReply> Admin::CallPlugins(const base::Context& ctx, std::string_view base, std::string_view method,
                                              std::string_view path) {
  while (base.ends_with('/')) base.remove_suffix(1);
  base::HttpRequest req;
  req.method = std::string(method);
  req.url = std::string(base) + std::string(path);
  req.timeout = kPluginsTimeout;
  PluginsReply reply;
  // The head callback only records the status. The body callback appends up to the room left under
  // kPluginsReplyLimit.
  base::Status st = plugins_->DoStream(
      ctx, req,
      [&](const base::HttpResponse& h) {
        reply.status = h.status;
        return base::Ok();
      },
      [&](std::string_view chunk) {
        const std::size_t room = kPluginsReplyLimit - reply.body.size();
        reply.body.append(chunk.substr(0, room));
        // Returning kCut when the chunk fills or overflows the room stops the transfer. A body of
        // exactly the limit stops the same way as a longer one.
        if (chunk.size() >= room) return base::Status(base::Error::Code(kCut, "reply cut"));
        return base::Ok();
      });
  // Any error other than the planned cut is passed on; after a cut the partial reply is returned
  // as a success.
  if (!st.ok() && !st.error().Is(kCut)) return st.error();
  return reply;
}

base::Status Admin::DownloadBackup(const base::Context& ctx, std::string_view homeAssistant, std::string_view token,
                                   std::string_view id, std::string_view agent,
                                   const base::HttpClient::HeadFn& onHead, const base::HttpClient::ChunkFn& onChunk) {
  while (homeAssistant.ends_with('/')) homeAssistant.remove_suffix(1);
  base::HttpRequest req;
  req.method = "GET";
  // For example, id "a b" and agent "backup.local" give
  // "/api/backup/download/a%20b?agent_id=backup.local".
  req.url = std::string(homeAssistant) + "/api/backup/download/" + base::PathEscape(id) +
            "?agent_id=" + base::QueryEscape(agent);
  req.headers.Set("Authorization", "Bearer " + std::string(token));
  return backups_->DoStream(ctx, req, onHead, onChunk);
}

base::Result<base::HttpResponse> Admin::DeliverCallback(const base::Context& ctx, std::string_view homeAssistant,
                                                        std::string_view target) {
  while (homeAssistant.ends_with('/')) homeAssistant.remove_suffix(1);
  base::HttpRequest req;
  req.method = "GET";
  req.url = std::string(homeAssistant) + std::string(target);
  req.timeout = kRelayTimeout;
  base::HttpResponse head;
  // Only the head is copied out; every body chunk is accepted and thrown away.
  base::Status st = relay_->DoStream(
      ctx, req,
      [&](const base::HttpResponse& h) {
        head = h;
        return base::Ok();
      },
      [](std::string_view) { return base::Ok(); });
  if (!st.ok()) return st.error();
  return head;
}

}  // namespace tarvel::haadmin
