// Fuzz target for developer.json as a restored backup may hold it: any bytes as the
// document the developer store opens. The store opens (a damaged file is set aside), its
// tokens, webhooks and call log are read, a token text is checked, and a new token is
// written; the document it wrote opens again with the same tokens and webhooks. Built as
// a libFuzzer binary with TARVEL_FUZZ=ON, and as the plain test developer_fuzz_replay.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/fuzz_files.h"
#include "devapi/devapi.h"

using namespace tarvel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  base::FuzzFiles& files = base::FuzzFiles::Fresh();
  const std::string path = files.Put("developer.json", std::string_view(reinterpret_cast<const char*>(data), size));
  std::size_t tokens = 0, webhooks = 0;
  {
    std::shared_ptr<devapi::Store> s = devapi::Store::Open(path);
    (void)s->Activity(10);
    (void)s->Authenticate("tpd_abcdefghijklmnopqrstuvwxyz0123456789ABCDEFG", "127.0.0.1");
    (void)s->CreateToken("fuzz", "read", false, 0, "fuzz");
    s->Flush();
    tokens = s->Tokens().size();
    webhooks = s->Webhooks().size();
    s->Stop();
  }
  std::shared_ptr<devapi::Store> again = devapi::Store::Open(path);
  if (again->Tokens().size() != tokens || again->Webhooks().size() != webhooks) __builtin_trap();
  again->Stop();
  return 0;
}
