/*
 * Probes one server address for its model list, and discovers servers across several hosts and
 * ports. probeModels reduces the address with probeBase and tries up to three URLs through
 * readList: Ollama's tag list, then the OpenAI-style list under the base plus /v1, then the
 * address as given plus /models. The first 200 answer that decodes decides the kind and the
 * models. discoverModels runs probeModels in one thread per host and port over a shared client,
 * and merges the results under a mutex.
 */
#include "ai/probe.h"

#include <boost/url/parse.hpp>

#include <mutex>
#include <set>
#include <thread>

#include "ai/text.h"
#include "base/json.h"
#include "base/text.h"

namespace tarvel::ai {

namespace {

// Cap on each probe body, 1 MiB, handed to DoLimited.
constexpr std::size_t kReadLimit = 1 << 20;
// Server messages quoted in errors are cut to this many bytes.
constexpr std::size_t kMessageMax = 200;

// Shape read from /api/tags: {"models":[{"name":...}]}.
struct OllamaModel {
  std::string Name;
};
void jsonFields(base::JsonRecord& r, OllamaModel& m) { r.Name("ai.ollamaModel").Field("name", m.Name); }
struct OllamaList {
  std::vector<OllamaModel> Models;
};
void jsonFields(base::JsonRecord& r, OllamaList& l) { r.Name("ai.ollamaList").Field("models", l.Models); }

// Shape read from an OpenAI-style list: {"data":[{"id":...}]}.
struct OpenAIModel {
  std::string ID;
};
void jsonFields(base::JsonRecord& r, OpenAIModel& m) { r.Name("ai.openAIModel").Field("id", m.ID); }
struct OpenAIList {
  std::vector<OpenAIModel> Data;
};
void jsonFields(base::JsonRecord& r, OpenAIList& l) { r.Name("ai.openAIList").Field("data", l.Data); }

// One GET of a probe, its 200 body decoded into out.
template <typename T>
base::Status readList(const base::Context& ctx, base::HttpClient& client, const std::string& url,
                      std::string_view key, T& out) {
  base::HttpRequest req;
  req.url = url;
  // The bearer header goes out only with a non-empty key, and discovery passes none.
  if (!key.empty()) req.headers.Set("Authorization", "Bearer " + std::string(key));
  TRY(base::HttpResponse r, base::DoLimited(client, ctx, req, kReadLimit));
  // Any status but 200 fails this read, and probeModels then moves on to its next URL.
  if (r.status != 200) return base::Error(r.status_text + ": " + cutText(serverMessage(r.body), kMessageMax));
  // Non-strict, so a 200 body without the expected field, such as {"other":1}, still decodes to an
  // empty list and counts as an answer.
  base::JsonDecoder d(base::JsonDecodeOptions{.strict = false, .first_value_only = false});
  return d.Decode(r.body, out);
}

// The kind is guessed from the base text alone. ":1234" is checked before ":8080", and anything
// else is "openai".
std::string kindOf(std::string_view base) {
  if (base.find(":1234") != std::string_view::npos) return "lmstudio";
  if (base.find(":8080") != std::string_view::npos) return "llamacpp";
  return "openai";
}

}  // namespace

void jsonFields(base::JsonRecord& r, FoundModel& m) {
  r.Name("ai.foundModel").Field("baseURL", m.BaseURL).Field("kind", m.Kind).Field("models", m.Models);
}

base::HttpClientPtr newProbeClient() {
  base::HttpClientOptions o;
  o.timeout = kProbeReadTimeout;
  o.env_proxy = false;
  return base::NewHttpClient(o);
}

std::string probeBase(std::string_view address) {
  while (!address.empty() && address.back() == '/') address.remove_suffix(1);
  if (address.ends_with("/v1")) address.remove_suffix(3);
  return std::string(address);
}

base::Result<FoundModel> probeModels(const base::Context& ctx, base::HttpClient& client, std::string_view address,
                                     std::string_view key) {
  std::string_view trimmed = address;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  const std::string base = probeBase(address);
  FoundModel found;
  found.BaseURL = base + "/v1";
  if (OllamaList tags; readList(ctx, client, base + "/api/tags", key, tags).ok()) {
    found.Kind = "ollama";
    for (OllamaModel& m : tags.Models) found.Models.push_back(std::move(m.Name));
    return found;
  }
  OpenAIList list;
  base::Status st = readList(ctx, client, base + "/v1/models", key, list);
  if (!st.ok()) {
    // Cleared so the last read starts from an empty list, whatever the failed read left in it.
    list = OpenAIList{};
    // The /v1/models error is returned, not the one from this last read.
    if (!readList(ctx, client, std::string(trimmed) + "/models", key, list).ok()) return st.error();
  }
  found.Kind = kindOf(base);
  for (OpenAIModel& m : list.Data) found.Models.push_back(std::move(m.ID));
  return found;
}

base::Result<std::string> discoveryHost(std::string_view given) {
  std::string host(base::TrimSpace(given));
  if (auto u = boost::urls::parse_uri(host); u && u->has_authority() && !u->encoded_host().empty())
    host = std::string(u->host_address());
  // Checked after the reduction, so the path, query or user part of a parsed URL never trips it.
  if (host.size() > 100 || host.find_first_of("/?#@ ") != std::string::npos)
    return base::Error::Code("bad_host", "give the computer's IP address or name, e.g. 192.168.1.20");
  return host;
}

std::string probeAddress(std::string_view host, std::string_view port) {
  const bool v6 = host.find(':') != std::string_view::npos;
  return "http://" + (v6 ? "[" + std::string(host) + "]" : std::string(host)) + ":" + std::string(port) + "/v1";
}

std::vector<FoundModel> discoverModels(const base::Context& ctx, base::HttpClient& client,
                                       const std::vector<std::string>& hosts, std::string_view keep) {
  std::mutex mu;
  std::vector<FoundModel> found;  // guarded by mu
  std::set<std::string> seen;     // guarded by mu
  std::vector<std::thread> probes;
  for (const std::string& host : hosts)
    for (std::string_view port : kModelPorts)
      probes.emplace_back([&, url = probeAddress(host, port)] {
        base::Result<FoundModel> got = probeModels(ctx, client, url, "");
        if (!got.ok()) return;
        std::string key = got->Kind;
        // The dedupe key is the kind followed by the comma-joined models, e.g. "lmstudio" with
        // model "m" gives "lmstudiom". Equal keys from different addresses count as one server.
        for (std::size_t i = 0; i < got->Models.size(); i++) key += (i ? "," : "") + got->Models[i];
        std::lock_guard<std::mutex> lock(mu);
        const bool given = !keep.empty() && url.find(keep) != std::string::npos;
        // A probe whose URL contains keep is pushed even when its key was seen. Its key still
        // enters seen, so a later equal server from another host is dropped.
        if (!seen.insert(key).second && !given) return;
        found.push_back(std::move(*got));
      });
  // found lists servers in the order their probes took the lock.
  for (std::thread& t : probes) t.join();
  return found;
}

}  // namespace tarvel::ai
