// Fuzz target for the sign-in component's files as a restored backup brings them back:
// any bytes as members.json, grants.json and security_questions.json at once. The
// members are listed and their access read, the questions and when they were last used
// are read, and the grants are listed, matched and spent; a member's access is written
// and the members read again as written. Built as a libFuzzer binary with TARVEL_FUZZ=ON,
// and as the plain test accounts_fuzz_replay.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "auth/auth.h"
#include "auth/grants.h"
#include "auth/members.h"
#include "base/clock.h"
#include "base/fuzz_files.h"

using namespace tarvel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  base::FuzzFiles& files = base::FuzzFiles::Fresh();
  auth::Config c;
  c.AdminUser = "admin";
  c.AdminPasswordFile = files.Put("admin_password", "");
  c.MembersFile = files.Put("members.json", bytes);
  const std::string grants = files.Put("grants.json", bytes);
  files.Put("security_questions.json", bytes);
  (void)auth::decodeMembers(bytes);

  static base::ManualClock clock;
  const base::Time now = base::Time::FromSys(clock.Now());
  auth::Authenticator a(c, &clock);
  std::vector<auth::MemberInfo> members = a.Members();
  for (const auth::MemberInfo& m : members) (void)a.MemberAccess(m.Name);
  (void)a.Questions();
  (void)a.QuestionsLastUsed();
  if (!members.empty() && a.SetMemberAccess(members.front().Name, auth::MemberAccess{}).ok()) {
    std::vector<auth::MemberInfo> again = a.Members();
    if (again.size() != members.size() || again.front().Name != members.front().Name) __builtin_trap();
  }

  std::unique_ptr<auth::Grants> g = auth::NewGrants(grants);
  for (const auth::Grant& x : g->List("", now)) {
    (void)g->Active(x.Member, x.Device, now);
    (void)g->Take(x.Member, x.Device, now);
  }
  return 0;
}
