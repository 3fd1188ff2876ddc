// The Home Assistant administration's one object on the hub: the outgoing clients its
// routes use beside the Home Assistant client, which are the configuration-file service,
// the OAuth callback relay and the backup download. Everything else of the administration lives in Home
// Assistant itself, so there is nothing more to hold.
//
// Thread-safe: made once with the hub, used by any number of requests at once.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/http_client.h"
#include "base/result.h"
#include "haadmin/files.h"

namespace tarvel::haadmin {

struct AdminOptions {
  base::HttpClientPtr files;  // the file service's transport; null for the real one
  base::HttpClientPtr relay;  // the relay's transport; null for the real one
  base::HttpClientPtr backups;  // the backup download's transport; null for the real one
};

class Admin {
 public:
  explicit Admin(AdminOptions options = {});

  FileService& files() { return files_; }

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
};

}  // namespace tarvel::haadmin
