// The stream servers of home replication that the peer links hand streams to. This hub
// replicates no home yet: each refuses its stream as a service it does not offer.
#include "api/node_channel.h"

namespace tarvel::api {

void serveDeviceStream(Server&, const tnp::StreamPtr& stream, const std::string&) { stream->Reset("unknown service"); }

void serveHomeView(Server&, const tnp::StreamPtr& stream) { stream->Reset("unknown service"); }

void serveHomeFiles(Server&, const tnp::StreamPtr& stream) { stream->Reset("unknown service"); }

}  // namespace tarvel::api
