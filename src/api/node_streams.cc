// The stream servers of home replication that the peer links hand streams to. The home
// files are not replicated yet: their stream is refused as a service this node does not
// offer. The devices stream is served in federation.cc, the home view in mirror.cc.
#include "api/node_channel.h"

namespace tarvel::api {

void serveHomeFiles(Server&, const tnp::StreamPtr& stream) { stream->Reset("unknown service"); }

}  // namespace tarvel::api
