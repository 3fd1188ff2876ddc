// The hub on 127.0.0.1 for whole-hub tests.
//
// Hub builds the hub with HubCore (hub_core.h), the builder hubdev shares: sign-in (the
// administrator "admin" with kAdminPassword, family members in members.json of a
// temporary directory that is also the setup directory), a store loaded from the lab's
// synthetic home through the replay player, and a FakeClient standing in for Home
// Assistant; then it serves the hub's handler on a loopback port. curl drives it with one
// cookie jar per name, so several callers can be signed in at once. Failures to build are
// reported as gtest failures.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/files.h"
#include "fake_client.h"
#include "hub_core.h"

namespace tarvel::hubkit {

struct Reply {
  int status = 0;
  std::string headers;  // the raw header block
  std::string body;

  // The value of the first header line with this name (as sent, case and all); "" when
  // there is none.
  std::string Header(const std::string& name) const;
};

class Hub;

struct HubOptions {
  bool load = true;             // install the synthetic home before serving
  int hashIterations = 10000;   // PBKDF2 count of new hashes (the least a hash may have)
  base::Time start = base::Time::Unix(1700000000);  // the replay's start
  // Changes the synthetic home before it is played (extra entities, labels, ...).
  std::function<void(replay::Registry&)> home = nullptr;
  std::vector<replay::Step> steps = {};  // played one at a time through player->Step()
  // Files written into the hub's directory before it starts, by name (live_flags.json,
  // a damaged identity.json, ...).
  std::map<std::string, std::string> files = {};
  // Called once the server is built and before it serves: what is set here (addresses,
  // the outgoing client, the logger, sign-in lookups, server options, the fake client's
  // hooks) is seen by every request.
  std::function<void(Hub&)> setup = {};
  // The HTTP server's settings (time-outs, limits).
  base::HttpServerOptions http = {};
  // The live engine's clock (it must outlive the hub); the wall clock when null.
  const base::Clock* liveClock = nullptr;
};

// The parts a test reaches directly, made before the hub and destroyed after it.
struct HubFixtures {
  HubFixtures();
  base::TempDir dir;
  base::ManualClock clock;
  FakeClient ha;
};

class Hub : public HubFixtures, public HubCore {
 public:
  explicit Hub(HubOptions o = {});
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // curl with the cookie jar of `who` ("" for none): args as curl takes them, the path
  // relative to the hub ("/api/v1/home").
  Reply Curl(const std::string& args, const std::string& who = "admin");
  Reply Get(const std::string& path, const std::string& who = "admin") { return Curl("'" + url + path + "'", who); }
  // A JSON request; body is sent with "Content-Type: application/json".
  Reply Send(const std::string& method, const std::string& path, const std::string& body,
             const std::string& who = "admin");
  // Signs name in with password into the jar `who` (the name itself when empty).
  Reply Login(const std::string& name, const std::string& password, const std::string& who = "");
  // Signs the administrator in under the jar "admin".
  Reply LoginAdmin() { return Login("admin", kAdminPassword, "admin"); }
  // The "Cookie" header value that the jar `who` holds ("name=value; ..."; "" when
  // empty), for clients other than curl.
  std::string CookieHeader(const std::string& who = "admin");
};

// s as one word for the shell, in single quotes.
std::string ShellQuote(const std::string& s);

// A device of the loaded store with this type, for picking test targets.
std::string FirstDeviceOfType(store::Store& s, const std::string& type);

}  // namespace tarvel::hubkit
