/*
 * Checks the reply helpers through recorded responses: JSON encoding conventions, the content-type
 * rule for bodies, lenient decoding, the 503 and backend error replies, and the forwarded prefix
 * and public address. Each test builds requests with base::NewRequest and reads back what
 * base::ResponseRecorder captured. Device and Login, with their toJson and fromJson overloads,
 * exist only to drive the encoder and decoder.
 */
#include "api/reply.h"

#include <gtest/gtest.h>

#include "ha/client.h"

namespace tarvel::api {
namespace {

struct Device {
  std::string id;
  std::vector<std::string> tags;
  std::map<std::string, std::vector<int>> slots;
  std::optional<std::string> room;
};

void toJson(const Device& d, base::JsonWriter& w) {
  w.BeginObject();
  w.Field("id", d.id).Field("tags", d.tags).Field("slots", d.slots).Field("room", d.room);
  w.EndObject();
}

TEST(Reply, WriteJSONConventions) {
  base::ResponseRecorder w;
  // Hits each convention at once: "<&>" stays unescaped, the empty tags vector writes [], the
  // map's keys come out as "a" then "b" though given b first, and the empty room writes null.
  Device d{"lamp<&>", {}, {{"b", {}}, {"a", {1}}}, std::nullopt};
  writeJSON(w, 201, std::vector<Device>{d});
  EXPECT_EQ(w.code(), 201);
  EXPECT_EQ(w.sent_header().Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(w.body(), "[{\"id\":\"lamp<&>\",\"tags\":[],\"slots\":{\"a\":[1],\"b\":[]},\"room\":null}]\n");

  base::ResponseRecorder n;
  writeJSON(n, 200, nullptr);
  EXPECT_EQ(n.body(), "null\n");
}

TEST(Reply, ContentTypeMustBeJson) {
  struct Case {
    const char* ctype;
    bool ok;
  } cases[] = {{"application/json", true},  {"application/json; charset=utf-8", true},
               {"Application/JSON", false}, {"text/plain", false},
               {nullptr, false},            {"application/jso", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ctype ? c.ctype : "(none)");
    // Every case has a valid JSON body, so only the header decides. The null ctype case sends no
    // Content-Type, which fails the length check.
    base::Request req = base::NewRequest("POST", "/x", "{\"a\":1}");
    if (c.ctype) req.headers.Set("Content-Type", c.ctype);
    base::Json v;
    base::Status st = readBody(req, v);
    EXPECT_EQ(st.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(st.error().message(), "Content-Type must be application/json");
    }
  }
}

struct Login {
  std::string username;
  std::string password;
};
base::Status fromJson(const base::Json& j, Login& l, base::JsonDecoder& d) {
  return base::JsonFields(d, "api.Login").Field("username", l.username).Field("password", l.password).Bind(j);
}

TEST(Reply, DecodeMatchesKeysWithoutCaseAndIgnoresTheRest) {
  // "UserName" still fills username, and "extra" has no member and is dropped. The trailing
  // "{junk" is never read because only the first value is decoded.
  base::Request req = base::NewRequest("POST", "/x", "{\"UserName\":\"ann\",\"extra\":1,\"password\":\"pw\"} {junk");
  req.headers.Set("Content-Type", "application/json");
  base::ResponseRecorder w;
  Login l;
  ASSERT_TRUE(decode(w, req, l));
  EXPECT_EQ(l.username, "ann");
  EXPECT_EQ(l.password, "pw");

  // A number where a string member is expected fails decoding, which decode turns into a 400
  // carrying the decoder's message unchanged.
  base::Request bad = base::NewRequest("POST", "/x", "{\"username\":1}");
  bad.headers.Set("Content-Type", "application/json");
  base::ResponseRecorder w2;
  EXPECT_FALSE(decode(w2, bad, l));
  EXPECT_EQ(w2.code(), 400);
  EXPECT_EQ(w2.body(),
            "{\"error\":{\"code\":\"bad_request\",\"message\":\"json: cannot unmarshal number into Go struct field "
            "Login.username of type string\"}}\n");
}

TEST(Reply, NotReady) {
  base::ResponseRecorder ok;
  EXPECT_FALSE(notReady(ok, base::Ok()));
  // Status 0 shows that nothing was written for an OK status.
  EXPECT_EQ(ok.status(), 0);
  base::ResponseRecorder w;
  EXPECT_TRUE(notReady(w, base::Error("store not loaded")));
  EXPECT_EQ(w.code(), 503);
  EXPECT_EQ(w.body(),
            "{\"error\":{\"code\":\"backend_unavailable\",\"message\":\"Home Assistant data is not available yet: "
            "store not loaded\"}}\n");
}

TEST(Reply, BackendErr) {
  struct Case {
    base::Error err;
    int status;
    std::string code, message;
  } cases[] = {
      {base::Error::Http(404, std::string(kRESTErrorCode), "{\"message\":\"Entity not found.\"}"), 404,
       "home_assistant", "Entity not found."},
      {base::Error::Http(500, std::string(kRESTErrorCode), "500 Internal Server Error").Wrap("calling light.turn_on"),
       502, "home_assistant", "500 Internal Server Error"},
      {base::Error::Http(400, std::string(kRESTErrorCode), "{\"code\":\"x\"}"), 400, "home_assistant",
       "{\"code\":\"x\"}"},
      {ha::RESTError{400, R"({"message":"Message malformed"})"}.ToError(), 400, "home_assistant",
       "Message malformed"},
      {ha::RESTError{503, "busy"}.ToError().Wrap("saving"), 502, "home_assistant", "busy"},
      {base::Error("dial tcp: connection refused"), 502, "backend_error", "dial tcp: connection refused"},
  };
  // The cases cover a JSON body with a message, a wrapped 500 mapped to 502 with its raw body, and
  // a JSON body without "message" sent whole. They also cover the client's RESTError form, wrapped
  // and not, and a plain error outside any REST chain.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    base::ResponseRecorder w;
    backendErr(w, c.err);
    EXPECT_EQ(w.code(), c.status);
    auto doc = base::ParseJson(w.body());
    ASSERT_TRUE(doc.ok());
    EXPECT_EQ((*doc)["error"]["code"].string_value(), c.code);
    EXPECT_EQ((*doc)["error"]["message"].string_value(), c.message);
  }
}

TEST(Reply, ForwardedPrefixAndPublicURL) {
  struct Case {
    std::string header, want;
  } cases[] = {{"/hub", "/hub"}, {"/hub/", "/hub"},  {"/hub//", "/hub"},     {"/a/b-c.d~_", "/a/b-c.d~_"},
               {"/h b", ""},     {"hub", ""},        {"/", ""},             {"/a//b", ""},
               {"", ""}};
  for (const auto& c : cases) {
    base::Request req = base::NewRequest("GET", "/");
    if (!c.header.empty()) req.headers.Set("X-Forwarded-Prefix", c.header);
    EXPECT_EQ(forwardedPrefix(req), c.want) << c.header;
  }
  base::Request req = base::NewRequest("GET", "/");
  req.host = "hub.local:8080";
  req.headers.Set("X-Forwarded-Proto", "https");
  req.headers.Set("X-Forwarded-Prefix", "/tarvel/");
  EXPECT_EQ(publicURL(req), "https://hub.local:8080/tarvel");
  // The proto value is matched case-sensitively, so "HTTPS" falls back to http until req.tls is
  // set.
  req.headers.Set("X-Forwarded-Proto", "HTTPS");
  EXPECT_EQ(publicURL(req), "http://hub.local:8080/tarvel");
  req.tls = true;
  EXPECT_EQ(publicURL(req), "https://hub.local:8080/tarvel");
}

}  // namespace
}  // namespace tarvel::api
