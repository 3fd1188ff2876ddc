// The engine switches' routes in process: the whole file on every change, bad bodies,
// the local fallback's refusal and a write that fails.
#include "api/engines.h"

#include <gtest/gtest.h>

#include "api/guard.h"
#include "api/pairing_stub.h"
#include "api/server.h"
#include "base/files.h"

namespace tarvel::api {
namespace {

// A pairing that reports itself read-only, the local fallback's state, which makes writable refuse
// the PUT.
class ReadOnlyPairing : public StubPairing {
 public:
  bool ReadOnly() const override { return true; }
};

// Sent through serveInProcess with one trailing newline dropped, so a reply compares as a single
// "CODE BODY" string.
std::string call(Server& s, std::string_view method, std::string body = "") {
  base::Request req = base::NewRequest(method, "/api/v1/engines/smart", std::move(body));
  req.headers.Set("Content-Type", "application/json");
  base::ResponseRecorder rec = s.serveInProcess(std::move(req));
  std::string out = rec.body();
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return std::to_string(rec.code()) + " " + out;
}

// The beginning of got, as long as want.
std::string head(const std::string& got, const std::string& want) { return got.substr(0, want.size()); }

// The guard ignores the scope asked for and puts labPrincipal on the request, so the routes see an
// owner as the caller.
void asOwner(Server& s) {
  s.need = [](int, base::Handler h) -> base::Handler {
    return [h](base::ResponseWriter& w, base::Request& req) {
      req.SetValue(kPrincipalKey, labPrincipal());
      h(w, req);
    };
  };
}

TEST(EngineSmartRoutes, WritesTheWholeFileAndRefusesWhatItMustNot) {
  base::TempDir dir = *base::TempDir::Make("engine-smart-");
  Server s{Config{}, base::Logger(base::DiscardSink())};
  s.setupDir = dir.path();
  asOwner(s);
  const std::string file = dir.Join("engine_smart.json");
  ASSERT_TRUE(base::WriteFileDurable(file, R"({"showerFan":true})").ok());

  const std::string changed =
      R"({"preArrival":false,"weatherPreDry":true,"laundryBoost":true,"showerFan":true,"tankAtArrival":true})";
  // Changing one switch writes the whole file: showerFan keeps its stored true, and every switch
  // the file lacked comes out true.
  EXPECT_EQ(call(s, "PUT", R"({"preArrival":false})"), R"(200 {"settings":)" + changed + "}");
  EXPECT_EQ(base::ReadFile(file).value_or(""), changed);
  // Compared by its beginning only, since the GET reply has more fields after the settings.
  EXPECT_EQ(head(call(s, "GET"), R"(200 {"settings":)" + changed), R"(200 {"settings":)" + changed);

  const std::string bad = R"(400 {"error":{"code":"bad_request")";
  EXPECT_EQ(head(call(s, "PUT", "[1"), bad), bad);
  // A string of about 70 KiB pushes the body past the 64 KiB limit, which gives 400.
  EXPECT_EQ(head(call(s, "PUT", R"({"showerFan":")" + std::string(70 * 1024, 'x') + R"("})"), bad), bad);

  s.Pairing = std::make_shared<ReadOnlyPairing>();
  EXPECT_EQ(call(s, "PUT", R"({"preArrival":true})"),
            R"(409 {"error":{"code":"pairing_on_server","message":"this is the local fallback: pair and manage )"
            R"(devices on the Tarvel server"}})");
  s.Pairing = nullptr;
  // The refused PUT left the file as it was.
  EXPECT_EQ(base::ReadFile(file).value_or(""), changed);

  // A data directory that cannot hold the file: the change is refused and not in force.
  Server broken{Config{}, base::Logger(base::DiscardSink())};
  // The setup directory is a regular file, so engine_smart.json cannot be written under it.
  broken.setupDir = file;
  asOwner(broken);
  const std::string failed = R"(500 {"error":{"code":"save_failed")";
  EXPECT_EQ(head(call(broken, "PUT", R"({"tankAtArrival":false})"), failed), failed);
  // After the failed save the switch still reads true.
  EXPECT_TRUE(smartSettings(broken).TankAtArrival);
}

}  // namespace
}  // namespace tarvel::api
