// Fuzz target for the session cookie parser: any bytes sent as the "Cookie" header (and
// as the value of a tarvel_session cookie) authenticate as nobody or as the person the
// cookie was signed for, never crash. "$A" and "$K" in the input stand for a cookie
// signed here for the administrator and for the member kid, so that the fuzzer reaches
// the checks behind the signature (the expiry, the member's end time). Built as a
// libFuzzer binary with TARVEL_FUZZ=ON, and as the plain test cookie_fuzz_replay.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "auth/auth.h"
#include "auth/password.h"
#include "base/clock.h"
#include "base/files.h"

namespace {

using namespace tarvel;

struct Hub {
  base::TempDir dir = *base::TempDir::Make("cookie-fuzz-");
  base::ManualClock clock;
  std::unique_ptr<auth::Authenticator> a;
  std::string admin, kid;  // signed cookie values

  Hub() {
    auth::Config c;
    c.AdminUser = "admin";
    c.AdminPasswordHashFile = dir.Join("admin_hash");
    c.SessionKeyFile = dir.Join("session_key");
    c.MembersFile = dir.Join("members.json");
    std::string kidHash = *auth::HashPassword("kid-password", auth::kMinHashIterations);
    if (!base::WriteFileDurable(c.SessionKeyFile, std::string(40, 's')).ok() ||
        !base::WriteFileDurable(c.AdminPasswordHashFile, kidHash).ok() ||
        !base::WriteFileDurable(c.MembersFile,
                                R"({"members":[{"name":"kid","hash":")" + kidHash +
                                    R"(","createdAt":"2023-01-02T03:04:05Z","expiresAt":"2023-11-20T00:00:00Z"}]})")
             .ok())
      __builtin_trap();
    a = std::make_unique<auth::Authenticator>(c, &clock);
    base::Request req = base::NewRequest("GET", "/");
    req.remote_addr = "192.0.2.1:1";
    admin = a->NewSession(req)->Value;
    auto k = a->Login(req, "kid", "kid-password");
    if (!k.ok()) __builtin_trap();
    kid = k->Value;
  }
};

std::string expanded(std::string_view in, const Hub& hub) {
  std::string out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '$' && i + 1 < in.size() && (in[i + 1] == 'A' || in[i + 1] == 'K')) {
      out += in[++i] == 'A' ? hub.admin : hub.kid;
    } else {
      out += in[i];
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Hub* hub = new Hub();  // lives as long as the process
  std::string text = expanded(std::string_view(reinterpret_cast<const char*>(data), size), *hub);
  for (const std::string& header : {text, std::string(auth::kCookieName) + "=" + text}) {
    base::Request req = base::NewRequest("GET", "/");
    req.headers.Add("Cookie", header);
    auto who = hub->a->Authenticate(req);
    if (who && who->Name != "admin" && who->Name != "kid") __builtin_trap();
  }
  return 0;
}
