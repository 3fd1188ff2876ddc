// Pairing companion apps on hubdev --pairing: the discovery document and the private CA
// certificate (served by python's http.server, made by openssl), pairing by code and by
// approval with the events stream watched by a python websockets client, the token's
// use and revocation, the pairing file, the refusals of bad input and the attempt limit
// (each phase from its own address through X-Real-IP, which the hub believes from
// loopback), the edge routes, a hub without a pairing store, and the install report.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "hubdev_client.h"

namespace tarvel {
namespace {

using namespace hubdevtest;

// Directory of the test data from the build; it holds the pairing_events.py client that EventWatch
// runs.
const std::string kTestdata = TARVEL_HUBDEV_TESTDATA;

// One curl reply split by answer(): the status, the body as printed and the body parsed, which is
// an empty base::Json when the body is not JSON (a PEM certificate, for one).
struct Answer {
  int status = 0;
  std::string body;  // as sent: a JSON reply ends in a newline
  base::Json json;
  // "STATUS CODE MESSAGE" of an error answer.
  std::string refusal() const {
    // Joins the status with the error's code and message, so a refusal compares as one string,
    // e.g. "404 not_found no such client".
    return std::to_string(status) + " " + json["error"]["code"].string_value() + " " +
           json["error"]["message"].string_value();
  }
};

// The curl arguments of one JSON request; headers are extra curl arguments.
std::string request(Hubdev& hub, const std::string& method, const std::string& path, const std::string& body,
                    const std::string& headers) {
  // -w prints the status on its own line after the body, which answer() splits off at the last
  // newline. The body flag is left out when the body is empty, so GETs send none. Headers are
  // pasted in as they are, so callers quote their own values.
  return "-X " + method + " -H 'Content-Type: application/json' " + headers + " -w '\n%{http_code}' " +
         (body.empty() ? std::string() : "--data-binary " + shellQuote(body) + " ") + shellQuote(hub.url + path);
}

// The body and status curl printed.
Answer answer(const std::string& out) {
  // A reply of {"revoked":true} then the status line prints as "{\"revoked\":true}\n\n200".
  // Splitting at the last newline keeps the JSON's own newline in the body and reads 200 as the
  // status.
  Answer a;
  const std::size_t nl = out.rfind('\n');
  // Without any newline the output cannot be split, so the body stays empty and the status is 0.
  a.body = out.substr(0, nl == std::string::npos ? 0 : nl);
  a.status = nl == std::string::npos ? 0 : std::atoi(out.c_str() + nl + 1);
  // A body that does not parse leaves an empty Json, and refusal() then reads empty code and
  // message.
  a.json = base::ParseJson(a.body).value_or(base::Json());
  return a;
}

// One request with the administrator's cookies.
Answer ask(Hubdev& hub, const std::string& method, const std::string& path, const std::string& body = "",
           const std::string& headers = "") {
  // Runs through hub.Curl, which carries the administrator's sign-in cookies.
  return answer(hub.Curl(request(hub, method, path, body, headers)));
}

// A request without cookies, from the given address.
Answer app(Hubdev& hub, const std::string& method, const std::string& path, const std::string& body,
           const std::string& ip, const std::string& headers = "") {
  // Plain curl via output(), with no cookies. X-Real-IP gives the address the hub counts pairing
  // attempts against, so each phase can start with its own fresh limit. --max-time keeps a stuck
  // request from hanging the test.
  return answer(output("curl -s --max-time 30 -H 'X-Real-IP: " + ip + "' " + request(hub, method, path, body, headers)));
}

// Starts a process, sending its stdout to the file out when one is given. A failed spawn records a
// non-fatal failure and returns nullptr, so the callers check the pointer before they use it.
base::ProcessPtr spawn(std::vector<std::string> argv, const std::string& out = "") {
  base::SpawnOptions o;
  o.argv = std::move(argv);
  if (!out.empty()) o.out = base::Stdio::WriteTo(out);
  auto p = base::Process::Spawn(o);
  EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error().message());
  return p.ok() ? std::move(*p) : nullptr;
}

// A self-signed certificate served over HTTP by python's http.server.
struct CAServer {
  // Declared before proc, so the directory outlives the server: members are destroyed in reverse
  // order, after the destructor has already stopped the process.
  base::TempDir dir = *base::TempDir::Make("pairing-ca-");
  base::ProcessPtr proc;
  std::string url, pem, fingerprint;

  CAServer() {
    const std::string d = shellQuote(dir.path());
    // A self-signed P-256 certificate valid for two days, with an unencrypted key; openssl's
    // chatter on stderr is dropped.
    output("cd " + d + " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout k.pem "
           "-out ca.pem -days 2 -subj /CN=tarvel-test 2>/dev/null");
    pem = base::ReadFile(dir.Join("ca.pem")).value_or("");
    // SHA-256 of the certificate's DER form. sha256sum prints the hex digest followed by "  -", so
    // the first 64 characters are the fingerprint the pairing link carries as ca=.
    fingerprint = output("openssl x509 -in " + shellQuote(dir.Join("ca.pem")) + " -outform DER | sha256sum").substr(0, 64);
    // The server binds port 0 to get a free port. It writes that port to a temporary file and then
    // renames it, so the test never reads a partly written number.
    proc = spawn({"/usr/bin/python3", "-c",
                  "import functools, http.server, sys\n"
                  "h = functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[1])\n"
                  "s = http.server.ThreadingHTTPServer(('127.0.0.1', 0), h)\n"
                  "open(sys.argv[2] + '.tmp', 'w').write(str(s.server_address[1]))\n"
                  "import os; os.rename(sys.argv[2] + '.tmp', sys.argv[2])\n"
                  "s.serve_forever()\n",
                  dir.path(), dir.Join("port")});
    // Waits for the port file before reading it; the "0" fallback below only gives a URL that
    // cannot connect.
    EXPECT_TRUE(eventually([&] { return base::Exists(dir.Join("port")); }));
    url = "http://127.0.0.1:" + base::ReadFile(dir.Join("port")).value_or("0") + "/ca.pem";
  }
  ~CAServer() {
    // Stops the HTTP server with a two-second grace period.
    if (proc) proc->Terminate(std::chrono::milliseconds(2000));
  }
};

// The pairing events the python client saw, as "type" lines, once it has seen count.
class EventWatch {
 public:
  // Gives the script the hub's URL, the administrator's password, the path of a ready file and the
  // number of events to wait for; its stdout goes to the out file. The constructor blocks until
  // the ready file exists, so the pairing steps the test takes afterwards happen only after the
  // script has created it.
  EventWatch(Hubdev& hub, int count) : dir_(*base::TempDir::Make("pairing-events-")) {
    proc_ = spawn({"/usr/bin/python3", kTestdata + "/pairing_events.py", hub.url, "right-password",
                   dir_.Join("ready"), std::to_string(count)},
                  dir_.Join("out"));
    EXPECT_TRUE(eventually([&] { return base::Exists(dir_.Join("ready")); }));
  }
  ~EventWatch() {
    // Only a client still running is terminated; one that already saw its count has exited.
    if (proc_ && !proc_->Exited()) proc_->Terminate(std::chrono::milliseconds(2000));
  }
  // Waits for the script to exit, then reads one JSON event per line. A last line without a
  // newline is dropped, and a line that does not parse becomes an empty Json, so the count still
  // matches the lines written.
  std::vector<base::Json> Events() {
    if (proc_) proc_->Wait();
    std::vector<base::Json> out;
    std::string text = base::ReadFile(dir_.Join("out")).value_or("");
    for (std::size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
      out.push_back(base::ParseJson(text.substr(at, nl - at)).value_or(base::Json()));
    return out;
  }

 private:
  base::TempDir dir_;
  base::ProcessPtr proc_;
};

TEST(HubdevPairing, DiscoveryCodeClaimApprovalAndRevocation) {
  CAServer ca;
  ASSERT_EQ(ca.fingerprint.size(), 64u);
  // CAURL points the hub at the python server, so the hub serves that certificate and puts its
  // fingerprint in pairing links.
  Hubdev hub({"--data", "DATA", "--pairing", "--cfg", "CAURL=" + ca.url});
  ASSERT_TRUE(hub.Serving());
  // The server id is read from the store file the hub writes when it starts, then compared with
  // the discovery document, the link and the claim reply.
  base::Json stored = base::ParseJson(base::ReadFile(hub.data + "/pairing.json").value_or("")).value_or(base::Json());
  const std::string serverID = stored["server"]["id"].string_value();
  ASSERT_FALSE(serverID.empty());

  base::Json d = hub.GetJSON("/api/v1/discovery");
  EXPECT_EQ(pyCheck(base::ToJson(d).value_or(""),
                    "assert d['product'] == 'Tarvel OS' and d['apiVersion'] == 1, d\n"
                    "assert d['serverId'] == d['homeId'] == '" + serverID + "', d\n"
                    "assert d['node'] is None and d['pairing'] == {'methods': ['code', 'approval', 'account']}, d\n"
                    "assert d['claimable'] is False and d['role'] == 'server', d"),
            "ok\n");

  // -D dumps the response headers to a file so the Content-Type can be checked apart from the
  // body.
  Answer caPEM = ask(hub, "GET", "/api/v1/discovery/ca.pem", "", "-D " + shellQuote(hub.data + "/ca.headers"));
  EXPECT_EQ(caPEM.status, 200);
  EXPECT_EQ(caPEM.body, ca.pem);
  EXPECT_NE(base::ReadFile(hub.data + "/ca.headers").value_or("").find("Content-Type: application/x-pem-file"),
            std::string::npos);

  // Started before the first pairing so that it sees all three events: the claim, the request and
  // the decision.
  EventWatch events(hub, 3);

  // By code, with the code between a blank and a line break.
  Answer code = ask(hub, "POST", "/api/v1/pairing/code");
  ASSERT_EQ(code.status, 200) << code.body;
  const std::string link = code.json["link"].string_value();
  // The link carries the 64-hex CA fingerprint, a six-digit code, the server id and the hub URL
  // percent-encoded, in that order.
  EXPECT_TRUE(std::regex_match(link, std::regex(R"(^tarvel://pair\?ca=[0-9a-f]{64}&code=\d{6}&id=[^&]+&server=http%3A%2F%2F127\.0\.0\.1%3A\d+$)")))
      << link;
  EXPECT_NE(link.find("ca=" + ca.fingerprint + "&code=" + code.json["code"].string_value() + "&id=" + serverID + "&"),
            std::string::npos)
      << link;
  // The code is sent wrapped in a leading blank and an escaped newline inside the JSON string; the
  // claim succeeding shows the hub trims both.
  Answer claim = app(hub, "POST", "/api/v1/pairing/claim",
                     "{\"code\":\" " + code.json["code"].string_value() + "\\n\",\"name\":\"Ann's phone\",\"platform\":\"ios\"}",
                     "10.1.0.1");
  ASSERT_EQ(claim.status, 200) << claim.body;
  const std::string token = claim.json["token"].string_value();
  const std::string clientID = claim.json["client"]["id"].string_value();
  EXPECT_TRUE(std::regex_match(token, std::regex(R"(^tvc_c_[A-Za-z0-9_-]{11}\.[A-Za-z0-9_-]{43}$)"))) << token;
  EXPECT_EQ(claim.json["server"]["id"].string_value(), serverID);
  EXPECT_EQ(claim.json["server"]["version"].string_value(), "0.2.50-lab");
  EXPECT_EQ(claim.json["client"]["pairedBy"].string_value(), "code");

  // The pairing file: mode 0600, indented by two spaces, the token's hash and never the token.
  const std::string file = base::ReadFile(hub.data + "/pairing.json").value_or("");
  // Only owner read and write may be set on the store file that holds the token hashes.
  struct stat st{};
  ASSERT_EQ(::stat((hub.data + "/pairing.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // rfind with position 0 tests the prefix: the file starts with the server object, indented by
  // two spaces.
  EXPECT_EQ(file.rfind("{\n  \"server\": {\n    \"id\": ", 0), 0u) << file;
  // printf %s hashes the token without a trailing newline, as the stored hash must if the two are
  // to match.
  const std::string sum = output("printf %s " + shellQuote(token) + " | sha256sum").substr(0, 64);
  EXPECT_NE(file.find("\"tokenHash\": \"" + sum + "\""), std::string::npos) << file;
  // The part after the dot is the token's secret; it must not appear anywhere in the file.
  EXPECT_EQ(file.find(token.substr(token.find('.') + 1)), std::string::npos);

  // The token opens read routes.
  const std::string bearer = "-H 'Authorization: Bearer " + token + "'";
  EXPECT_EQ(app(hub, "GET", "/api/v1/home", "", "10.1.0.1", bearer).status, 200);
  EXPECT_EQ(app(hub, "GET", "/api/v1/rooms", "", "10.1.0.1", bearer).status, 200);

  // By approval.
  Answer request = app(hub, "POST", "/api/v1/pairing/requests", R"({"name":"Tablet","platform":"android"})", "10.1.0.2");
  // A request by approval answers 201 with its id, the secret to poll with and a check code that
  // the administrator compares.
  ASSERT_EQ(request.status, 201) << request.body;
  const std::string rid = request.json["id"].string_value();
  const std::string secret = request.json["secret"].string_value();
  EXPECT_TRUE(std::regex_match(request.json["checkCode"].string_value(), std::regex(R"(\d{4})")));
  EXPECT_EQ(request.json["pollIntervalSeconds"].Int64(), 2);
  Answer pending = ask(hub, "GET", "/api/v1/pairing/pending");
  ASSERT_EQ(pending.json["requests"].size(), 1u) << pending.body;
  EXPECT_EQ(pending.json["requests"][0]["checkCode"].string_value(), request.json["checkCode"].string_value());
  EXPECT_EQ(pending.json["requests"][0]["remoteAddr"].string_value(), "10.1.0.2");
  const std::string poll = "-H 'X-Pairing-Secret: " + secret + "'";
  EXPECT_EQ(app(hub, "GET", "/api/v1/pairing/requests/" + rid, "", "10.1.0.2", poll).body, R"({"status":"pending"})" "\n");

  Answer approved = ask(hub, "POST", "/api/v1/pairing/requests/" + rid + "/approve");
  ASSERT_EQ(approved.status, 200) << approved.body;
  EXPECT_TRUE(approved.json["approved"].bool_value());
  EXPECT_EQ(approved.json["client"]["pairedBy"].string_value(), "approval");
  // Once approved, the request is no longer pending, so a second approval is refused.
  EXPECT_EQ(ask(hub, "POST", "/api/v1/pairing/requests/" + rid + "/approve").refusal(),
            "404 not_found no such pending request (it may have expired)");
  Answer fetched = app(hub, "GET", "/api/v1/pairing/requests/" + rid, "", "10.1.0.2", poll);
  ASSERT_EQ(fetched.status, 200) << fetched.body;
  EXPECT_EQ(fetched.json["status"].string_value(), "approved");
  EXPECT_EQ(fetched.json["client"]["id"].string_value(), approved.json["client"]["id"].string_value());
  EXPECT_EQ(fetched.json["client"]["name"].string_value(), "Tablet");
  // An approval token has the form tvc_<client id>.<secret>.
  EXPECT_TRUE(fetched.json["token"].string_value().starts_with("tvc_" + approved.json["client"]["id"].string_value() + "."));
  // After one successful poll the request is gone, so the token is handed out only once.
  EXPECT_EQ(app(hub, "GET", "/api/v1/pairing/requests/" + rid, "", "10.1.0.2", poll).refusal(),
            "404 not_found no such pairing request");

  // The stream saw the pairing, the request and the decision; never the secret.
  std::vector<base::Json> seen = events.Events();
  std::vector<std::string> types;
  for (const base::Json& e : seen) types.push_back(e["type"].string_value());
  EXPECT_EQ(types, (std::vector<std::string>{"pairing.paired", "pairing.request", "pairing.decided"}))
      << base::ToJson(seen).value_or("");
  // Guarded so that a wrong count reports through the check above instead of indexing past the
  // end.
  if (seen.size() == 3) {
    EXPECT_EQ(seen[0]["id"].string_value(), clientID);
    EXPECT_EQ(seen[1]["data"]["checkCode"].string_value(), request.json["checkCode"].string_value());
    EXPECT_EQ(base::ToJson(seen[1]).value_or("").find(secret), std::string::npos);
    EXPECT_TRUE(seen[2]["data"]["approved"].bool_value());
  }

  // Revocation: the token is refused at once.
  Answer list = ask(hub, "GET", "/api/v1/clients");
  ASSERT_EQ(list.json["clients"].size(), 2u) << list.body;
  EXPECT_EQ(list.json["clients"][0]["id"].string_value(), clientID);
  // The listing must not expose the stored token hash.
  EXPECT_EQ(list.json["clients"][0].Find("tokenHash"), nullptr);
  EXPECT_EQ(ask(hub, "DELETE", "/api/v1/clients/" + clientID).body, R"({"revoked":true})" "\n");
  // Revocation takes effect on the next request: the same bearer token now gets 401.
  EXPECT_EQ(app(hub, "GET", "/api/v1/home", "", "10.1.0.1", bearer).status, 401);
  EXPECT_EQ(ask(hub, "DELETE", "/api/v1/clients/" + clientID).refusal(), "404 not_found no such client");
  EXPECT_EQ(base::ReadFile(hub.data + "/pairing.json").value_or("").find(clientID), std::string::npos);
}

TEST(HubdevPairing, RefusalsLimitsEdgeAndInstallReport) {
  Hubdev hub({"--data", "DATA", "--pairing", "--cfg", "Deployment=home", "--cfg", "HAMode=external"});
  ASSERT_TRUE(hub.Serving());

  // Without CAURL: no "ca" in the link, no certificate.
  Answer code = ask(hub, "POST", "/api/v1/pairing/code");
  ASSERT_EQ(code.status, 200);
  EXPECT_TRUE(code.json["link"].string_value().starts_with("tarvel://pair?code=")) << code.body;
  EXPECT_EQ(ask(hub, "GET", "/api/v1/discovery/ca.pem").refusal(),
            "404 no_private_ca this server uses a public certificate");

  const std::string right = code.json["code"].string_value();
  // Any code other than the right one will do; 000001 is used only when the right code happens to
  // be 000000.
  const std::string wrong = right == "000000" ? "000001" : "000000";
  auto claim = [&](const std::string& c, const std::string& ip) {
    return app(hub, "POST", "/api/v1/pairing/claim", R"({"code":")" + c + R"(","name":"x"})", ip);
  };
  // Four wrong codes answer 401. The fifth ends the code with 410, after which even the right code
  // finds no active code.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(claim(wrong, "10.2.0.1").refusal(), "401 wrong_code wrong pairing code");
  EXPECT_EQ(claim(wrong, "10.2.0.1").refusal(), "410 no_code too many wrong codes; create a new one in Tarvel Web");
  EXPECT_EQ(claim(right, "10.2.0.1").refusal(), "410 no_code no pairing code is active; create one in Tarvel Web");

  // An empty code uses none of the tries; a body over 64 KiB is refused.
  const std::string next = ask(hub, "POST", "/api/v1/pairing/code").json["code"].string_value();
  const std::string wrongNext = next == "000000" ? "000001" : "000000";
  // An empty code is refused as bad input before it is checked, so it uses none of the tries: four
  // wrong codes afterwards still answer 401.
  EXPECT_EQ(app(hub, "POST", "/api/v1/pairing/claim", R"({"code":"","name":"x"})", "10.2.0.2").refusal(),
            "400 bad_request code and name are required");
  for (int i = 0; i < 4; ++i) EXPECT_EQ(claim(wrongNext, "10.2.0.2").refusal(), "401 wrong_code wrong pairing code");
  std::string big = R"({"code":")" + next + R"(","name":")";
  big += std::string(65537 - big.size() - 2, 'n') + "\"}";
  ASSERT_EQ(big.size(), 65537u);
  EXPECT_EQ(app(hub, "POST", "/api/v1/pairing/claim", big, "10.2.0.2").refusal(),
            "400 bad_request code and name are required");
  EXPECT_EQ(claim(next, "10.2.0.3").status, 200);

  // Five requests wait; a sixth is refused; the eleventh attempt of an address in a
  // minute is throttled.
  std::string firstID, firstSecret;
  for (int i = 0; i < 5; ++i) {
    Answer r = app(hub, "POST", "/api/v1/pairing/requests", R"({"name":"app"})", "10.2.0.4");
    ASSERT_EQ(r.status, 201) << r.body;
    // The first request's id and secret are kept for the poll and deny checks below.
    if (i == 0) firstID = r.json["id"].string_value(), firstSecret = r.json["secret"].string_value();
  }
  EXPECT_EQ(app(hub, "POST", "/api/v1/pairing/requests", R"({"name":"app"})", "10.2.0.4").refusal(),
            "429 too_many_requests too many pairing requests are waiting; try again in a few minutes");
  for (int i = 0; i < 4; ++i) EXPECT_EQ(claim(wrong, "10.2.0.4").status, 410);
  EXPECT_EQ(claim(wrong, "10.2.0.4").refusal(), "429 throttled too many pairing attempts, wait a minute");
  EXPECT_EQ(app(hub, "POST", "/api/v1/pairing/requests", R"({"name":"app"})", "10.2.0.4").refusal(),
            "429 throttled too many pairing attempts, wait a minute");
  // A fresh address, so the empty name is refused as bad input and not throttled.
  EXPECT_EQ(app(hub, "POST", "/api/v1/pairing/requests", R"({"name":""})", "10.2.0.5").refusal(),
            "400 bad_request name is required");

  // A wrong poll secret answers exactly as an unknown id does.
  Answer wrongSecret = app(hub, "GET", "/api/v1/pairing/requests/" + firstID, "", "10.2.0.6",
                           "-H 'X-Pairing-Secret: " + firstSecret + "x'");
  // The real secret with an id that does not exist; its body must equal the wrong-secret body, so
  // the answer does not tell a known id from an unknown one.
  Answer unknown = app(hub, "GET", "/api/v1/pairing/requests/pr_AAAAAAAAAAA", "", "10.2.0.6",
                       "-H 'X-Pairing-Secret: " + firstSecret + "'");
  EXPECT_EQ(wrongSecret.status, 404);
  EXPECT_EQ(wrongSecret.body, unknown.body);
  Answer denied = ask(hub, "POST", "/api/v1/pairing/requests/" + firstID + "/deny");
  EXPECT_EQ(denied.body, R"({"approved":false,"client":null})" "\n");

  // The edge routes: no edge link here.
  EXPECT_EQ(ask(hub, "GET", "/api/v1/edge").body, R"({"enabled":false})" "\n");
  // Without any bearer token the edge connect route asks for an edge token.
  EXPECT_EQ(ask(hub, "GET", "/api/v1/edge/connect").refusal(), "401 unauthenticated a Tarvel Edge token is required");
  // pair-edge is a hub console command that answers "ok " followed by JSON; substr(3) drops that
  // prefix.
  std::string paired = hub.Command("pair-edge Garage edge");
  ASSERT_TRUE(paired.starts_with("ok {\"token\":\"tvc_c_")) << paired;
  const std::string edgeToken = base::ParseJson(paired.substr(3)).value_or(base::Json())["token"].string_value();
  // With a valid edge token this hub still refuses edges with 409 on connect, stream and info
  // alike.
  EXPECT_EQ(app(hub, "GET", "/api/v1/edge/connect", "", "10.2.0.7", "-H 'Authorization: Bearer " + edgeToken + "'").refusal(),
            "409 edge_disabled Tarvel Local does not accept edges");
  EXPECT_EQ(app(hub, "GET", "/api/v1/edge/stream", "", "10.2.0.7", "-H 'Authorization: Bearer " + edgeToken + "'").status,
            409);
  EXPECT_EQ(app(hub, "GET", "/api/v1/edge/info", "", "10.2.0.7", "-H 'Authorization: Bearer " + edgeToken + "'").refusal(),
            "409 edge_disabled Tarvel Local does not accept edges");
  EXPECT_EQ(ask(hub, "GET", "/api/v1/edge/update").body, R"({"connected":false})" "\n");

  // A revocation whose write fails answers 500 and refuses the token all the same; the
  // next change writes the file without the client.
  const std::string edgeID = edgeToken.substr(4, edgeToken.find('.') - 4);
  const std::string file = hub.data + "/pairing.json";
  ASSERT_TRUE(base::RemoveAll(file).ok());
  // A directory with an entry replaces the store file, so the revocation's write cannot put a file
  // there.
  ASSERT_TRUE(base::MkdirAll(file + "/in-the-way", 0700).ok());
  // edgeID is the text of the token between "tvc_" and the dot, which is the client id.
  Answer failed = ask(hub, "DELETE", "/api/v1/clients/" + edgeID);
  EXPECT_EQ(failed.status, 500) << failed.body;
  EXPECT_EQ(failed.json["error"]["code"].string_value(), "internal");
  // The revocation took effect in memory even though saving it failed.
  EXPECT_EQ(app(hub, "GET", "/api/v1/edge/connect", "", "10.2.0.7", "-H 'Authorization: Bearer " + edgeToken + "'").status,
            401);
  // With the obstacle gone, the next claim writes a new file that has the code client and not the
  // revoked edge client.
  ASSERT_TRUE(base::RemoveAll(file).ok());
  const std::string third = ask(hub, "POST", "/api/v1/pairing/code").json["code"].string_value();
  EXPECT_EQ(claim(third, "10.2.0.8").status, 200);
  const std::string rewritten = base::ReadFile(file).value_or("");
  EXPECT_NE(rewritten.find("\"pairedBy\": \"code\""), std::string::npos) << rewritten;
  EXPECT_EQ(rewritten.find(edgeID), std::string::npos) << rewritten;

  // The install report before and after the host takes requests.
  auto install = [&] { return base::ToJson(hub.GetJSON("/api/v1/system")["install"]).value_or(""); };
  // The report before the apply directory exists under the data directory.
  EXPECT_EQ(pyCheck(install(),
                    "c = d['caps']\n"
                    "assert d['type'] == 'container' and d['simple'] is False and d['update'] == 'command', d\n"
                    "assert sorted(k for k, v in c.items() if v) == "
                    "['addons', 'clustering', 'components', 'hardware', 'terminalOnly'], c"),
            "ok\n");
  // Once the apply directory exists, the report turns simple, with updates from the page and the
  // host capabilities switched on.
  ASSERT_TRUE(base::MkdirAll(hub.data + "/apply", 0700).ok());
  EXPECT_EQ(pyCheck(install(),
                    "c = d['caps']\n"
                    "assert d['simple'] is True and d['update'] == 'page', d\n"
                    "assert all(c[k] for k in ['oneTapUpdate', 'hostSettings', 'wifi', 'backupRestore']), c\n"
                    "assert c['terminalOnly'] is False, c"),
            "ok\n");
}

TEST(HubdevPairing, WithoutAStoreOnlyDiscoveryAndEdgeAnswer) {
  // No --pairing flag, so this hub has no pairing store.
  Hubdev hub({"--data", "DATA"});
  ASSERT_TRUE(hub.Serving());
  base::Json d = hub.GetJSON("/api/v1/discovery");
  // Without a store, discovery still answers but with empty server and home ids.
  EXPECT_EQ(d["serverId"].string_value(), "");
  EXPECT_EQ(d["homeId"].string_value(), "");
  EXPECT_TRUE(d["node"].is_null());
  EXPECT_EQ(ask(hub, "GET", "/api/v1/discovery/ca.pem").status, 404);
  EXPECT_EQ(ask(hub, "GET", "/api/v1/edge").body, R"({"enabled":false})" "\n");
  const std::string off = "404 pairing_off pairing is not available on this hub";
  EXPECT_EQ(ask(hub, "POST", "/api/v1/pairing/code").refusal(), off);
  EXPECT_EQ(ask(hub, "GET", "/api/v1/clients").refusal(), off);
  EXPECT_EQ(ask(hub, "GET", "/api/v1/pairing/requests/pr_x").refusal(), off);
  // Eleven claims from one address all answer pairing_off, never throttled, unlike the eleventh
  // attempt at 658.
  for (int i = 0; i < 11; ++i)
    EXPECT_EQ(app(hub, "POST", "/api/v1/pairing/claim", R"({"code":"1","name":"x"})", "10.3.0.1").refusal(), off);
  // The same route without cookies is refused for sign-in before pairing is looked at.
  EXPECT_EQ(app(hub, "POST", "/api/v1/pairing/code", "", "10.3.0.2").refusal(), "401 unauthenticated sign in first");
  // Nothing in the test made the hub write a pairing file.
  EXPECT_FALSE(base::Exists(hub.data + "/pairing.json"));
}

}  // namespace
}  // namespace tarvel
