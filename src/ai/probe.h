// Finding model servers and what they offer: one address is probed for the model lists
// of an Ollama server (/api/tags) and of an OpenAI-compatible one (/v1/models, then the
// address itself + /models), and the first list that reads names the server's kind and
// the base address chat requests go to. Discovery probes the usual ports of a few hosts
// at once and keeps each server once.
//
// Thread-safe: nothing here keeps state; the client is shared and may serve any number
// of probes at once.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/http_client.h"
#include "base/json.h"
#include "base/json_record.h"
#include "base/result.h"

namespace tarvel::ai {

// One model server found by a probe.
struct FoundModel {
  std::string BaseURL;              // the probed base + "/v1"
  std::string Kind;                 // "ollama", "lmstudio", "llamacpp" or "openai"
  std::vector<std::string> Models;  // in the server's order
};
void jsonFields(base::JsonRecord& r, FoundModel& m);

// Each read of a probe ends after this long.
inline constexpr std::chrono::milliseconds kProbeReadTimeout{2500};

// The client probes go through: every request ends after kProbeReadTimeout, and no
// proxy stands between the hub and a server of the home network.
base::HttpClientPtr newProbeClient();

// The address without its trailing "/"s and then without one trailing "/v1".
std::string probeBase(std::string_view address);

// The server at address, read with key as the bearer token when it is not empty. The
// error is that of the "/v1/models" read when no list reads: the transport's, the
// decoder's, or the status line, ": " and the server's message cut to 200 bytes.
base::Result<FoundModel> probeModels(const base::Context& ctx, base::HttpClient& client, std::string_view address,
                                     std::string_view key);

// The ports discovery tries on every host: Ollama's, LM Studio's and llama.cpp's.
inline constexpr std::string_view kModelPorts[] = {"11434", "1234", "8080"};
// The name under which a container reaches the computer it runs on, and the default
// gateway of the container bridge network: with the hub's own computer between them,
// the hosts discovery always tries, in this order.
inline constexpr std::string_view kContainerHostAlias = "host.docker.internal";
inline constexpr std::string_view kBridgeGateway = "172.17.0.1";

// The host the owner named for discovery: trimmed, reduced to the host name (without
// port or brackets) when written as an address with a scheme. Error code "bad_host"
// for more than 100 bytes or any of "/", "?", "#", "@" and a space.
base::Result<std::string> discoveryHost(std::string_view given);

// "http://HOST:PORT/v1", with a host that holds ":" in brackets.
std::string probeAddress(std::string_view host, std::string_view port);

// Probes every port of every host at once, without a key, and answers the servers found
// in the order their probes finished, each kept once by its kind and models unless its
// address contains keep (when not empty). Every probe ends with ctx.
std::vector<FoundModel> discoverModels(const base::Context& ctx, base::HttpClient& client,
                                       const std::vector<std::string>& hosts, std::string_view keep);

}  // namespace tarvel::ai
