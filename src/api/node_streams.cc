// The stream servers of home replication that the peer links hand streams to. The home
// view and the home files are not replicated yet: each refuses its stream as a service
// it does not offer. The devices stream is served in federation.cc.
#include "api/node_channel.h"

namespace tarvel::api {

void serveHomeView(Server&, const tnp::StreamPtr& stream) { stream->Reset("unknown service"); }

void serveHomeFiles(Server&, const tnp::StreamPtr& stream) { stream->Reset("unknown service"); }

}  // namespace tarvel::api
