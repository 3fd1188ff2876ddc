// The Home Assistant administration's one object on the hub: the outgoing clients its
// routes use beside the Home Assistant client, which are the configuration-file service,
// the OAuth callback relay, the backup download and the plugins service, and the small
// in-memory caches of the integration pages (translations and descriptions, the options
// flows under way, the HACS list) with the restart-required flag. Everything else of the
// administration lives in Home Assistant itself.
//
// Thread-safe: made once with the hub, used by any number of requests at once.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/http_client.h"
#include "base/result.h"
#include "haadmin/files.h"
#include "haadmin/flows.h"
#include "haadmin/hacs.h"
#include "haadmin/integrations.h"

namespace tarvel::haadmin {

struct AdminOptions {
  base::HttpClientPtr files;  // the file service's transport; null for the real one
  base::HttpClientPtr relay;  // the relay's transport; null for the real one
  base::HttpClientPtr backups;  // the backup download's transport; null for the real one
  base::HttpClientPtr plugins;  // the plugins service's transport; null for the real one
  const base::Clock* clock = nullptr;  // the caches' clock; the wall clock when null
};

// One answer of the plugins service: its status and at most kPluginsReplyLimit bytes
// of its body.
struct PluginsReply {
  int status = 0;
  std::string body;
};
inline constexpr std::size_t kPluginsReplyLimit = 4 << 20;

class Admin {
 public:
  explicit Admin(AdminOptions options = {});

  FileService& files() { return files_; }
  Integrations& integrations() { return integrations_; }
  OptionsFlows& optionsFlows() { return optionsFlows_; }
  HACSCache& hacs() { return hacs_; }

  // Calls the plugins service: method on base (trailing slashes removed) + path, no body
  // and no extra headers, within 360 seconds. A longer body is cut at the limit. Errors
  // are the transport's.
  base::Result<PluginsReply> CallPlugins(const base::Context& ctx, std::string_view base, std::string_view method,
                                         std::string_view path);

  // Delivers an OAuth callback: GET homeAssistant (trailing slashes removed) followed by
  // target, with no token (the webhook is public, as it is for the browser) and a
  // 20-second limit. Redirects are not followed: the answer as it comes, whatever its
  // status; the body is not kept. Errors are the transport's.
  base::Result<base::HttpResponse> DeliverCallback(const base::Context& ctx, std::string_view homeAssistant,
                                                   std::string_view target);

  // Streams one backup from Home Assistant: GET homeAssistant (trailing slashes removed)
  // + "/api/backup/download/" + id + "?agent_id=" + agent, both escaped, with the bearer
  // token. The transport has no time-out of its own: only ctx bounds the transfer, and
  // nothing is held in memory. onHead sees the answer's head, onChunk its body as it
  // comes; errors are the transport's or the callbacks'.
  base::Status DownloadBackup(const base::Context& ctx, std::string_view homeAssistant, std::string_view token,
                              std::string_view id, std::string_view agent, const base::HttpClient::HeadFn& onHead,
                              const base::HttpClient::ChunkFn& onChunk);

 private:
  FileService files_;
  base::HttpClientPtr relay_;
  base::HttpClientPtr backups_;
  base::HttpClientPtr plugins_;
  Integrations integrations_;
  OptionsFlows optionsFlows_;
  HACSCache hacs_;
};

}  // namespace tarvel::haadmin
