// Fuzz target for what Home Assistant sends: any bytes read as a WebSocket frame (the
// authentication frames, command replies and events) and as a REST reply, and every
// record the client binds from them (states, the configuration, the registries, a state
// change) read leniently as the client reads them. A record's own JSON reads again. Built as a libFuzzer binary with TARVEL_FUZZ=ON, and as the plain test
// ha_fuzz_replay.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "ha/records.h"
#include "ha/wire.h"

namespace {

using namespace tarvel;

// Binds the value as T; when it binds, T's own JSON binds again.
template <typename T>
void bindsAgain(const ha::Json& j) {
  base::Result<T> first = ha::Decode<T>(j);
  if (!first.ok()) return;
  base::Result<std::string> text = base::ToJson(*first);
  if (!text.ok()) return;
  base::Result<ha::Json> parsed = ha::DecodeJson(*text);
  if (!parsed.ok()) __builtin_trap();
  if (!ha::Decode<T>(*parsed).ok()) __builtin_trap();
}

void records(const ha::Json& j) {
  bindsAgain<std::vector<ha::State>>(j);
  bindsAgain<ha::State>(j);
  bindsAgain<ha::Config>(j);
  bindsAgain<std::vector<ha::Entity>>(j);
  bindsAgain<std::vector<ha::Device>>(j);
  bindsAgain<std::vector<ha::Area>>(j);
  bindsAgain<ha::StateChanged>(j);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (base::Result<ha::Message> m = ha::DecodeMessage(text); m.ok()) {
    if (m->result) records(*m->result);
    if (m->event) records(m->event->data);
  }
  if (base::Result<ha::Json> reply = ha::DecodeJson(text); reply.ok()) records(*reply);
  return 0;
}
