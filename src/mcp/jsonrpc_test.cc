/*
 * Checks how ReadBody splits bodies into requests and marks batches, and its two error kinds.
 * Checks that params of the wrong kind read as absent. Checks that EncodeReplies echoes ids in
 * their arrived form and escapes HTML characters.
 */
#include "mcp/jsonrpc.h"

#include <gtest/gtest.h>

namespace tarvel::mcp {
namespace {

TEST(ReadBody, RequestsBatchesAndFaults) {
  struct Case {
    const char* body;
    int code;      // 0: read
    bool batch;
    int requests;  // how many were read
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":7,"method":"ping"})", 0, false, 1},
      {R"({"method":"notifications/initialized"} trailing bytes)", 0, false, 1},
      {R"( [{"method":"a"},{"id":1,"method":""}])", 0, true, 2},
      {"[]", 0, true, 0},
      {"[1]", kInvalidRequest, true, 0},
      {R"({"id":1})", kInvalidRequest, false, 0},
      {R"({"id":1,"method":5})", kInvalidRequest, false, 0},
      {R"("ping")", kInvalidRequest, false, 0},
      {R"({"id":)", kParseError, false, 0},
      {"", kParseError, false, 0},
  };
  // Of note: bytes after the first value are ignored, a space before "[" still gives a batch, "[]"
  // is a batch of zero requests, and an empty body is a parse error rather than an invalid
  // request.
  for (const Case& c : cases) {
    RpcBody body;
    std::optional<RpcError> err = ReadBody(c.body, body);
    if (c.code != 0) {
      ASSERT_TRUE(err) << c.body;
      EXPECT_EQ(err->code, c.code) << c.body;
      EXPECT_EQ(err->message, c.code == kParseError ? "parse error" : "invalid request");
      continue;
    }
    ASSERT_FALSE(err) << c.body << ": " << err->message;
    EXPECT_EQ(body.batch, c.batch) << c.body;
    EXPECT_EQ(static_cast<int>(body.requests.size()), c.requests) << c.body;
  }
}

TEST(ReadBody, ParamsOfTheWrongKindCountAsAbsent) {
  RpcBody body;
  // The id null is present, so this is a request. The array params are replaced by an empty
  // object.
  ASSERT_FALSE(ReadBody(R"({"id":null,"method":"tools/call","params":[1]})", body));
  ASSERT_TRUE(body.requests[0].id);
  EXPECT_TRUE(body.requests[0].id->is_null());  // an id of null is not a notification
  EXPECT_TRUE(body.requests[0].params.is_object());
  EXPECT_EQ(ParamText(body.requests[0].params, "name"), "");

  // A name of 3 is not a text, so it reads as "". Arguments "x" is not an object, so it reads as
  // {}.
  ASSERT_FALSE(ReadBody(R"({"id":1,"method":"m","params":{"name":3,"arguments":"x","uri":"u"}})", body));
  const base::Json& p = body.requests[0].params;
  EXPECT_EQ(ParamText(p, "name"), "");
  EXPECT_EQ(ParamText(p, "uri"), "u");
  EXPECT_EQ(*base::ToJson(ParamObject(p, "arguments")), "{}");
}

// Ids come back as they arrived; texts are HTML-escaped; a batch is an array.
TEST(EncodeReplies, IdsAsTheyArrivedAndHtmlEscaped) {
  RpcBody body;
  ASSERT_FALSE(ReadBody(R"([{"id":1.50,"method":"a"},{"id":"x<y","method":"b"}])", body));
  base::Json result = base::Json::Object();
  result.Set("text", "a<b & c>");
  std::vector<RpcReply> replies = {{*body.requests[0].id, result, std::nullopt},
                                   {*body.requests[1].id, std::nullopt, RpcError{kMethodNotFound, "unknown method b"}}};
  EXPECT_EQ(EncodeReplies(replies, true),
            R"([{"jsonrpc":"2.0","id":1.50,"result":{"text":"a\u003cb \u0026 c\u003e"}},)"
            R"({"jsonrpc":"2.0","id":"x\u003cy","error":{"code":-32601,"message":"unknown method b"}}])"
            "\n");
  // A default base::Json id is written as null; without batch there is no array, and the final
  // newline still follows.
  EXPECT_EQ(EncodeReplies({{base::Json(), std::nullopt, RpcError{kParseError, "parse error"}}}, false),
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})"
            "\n");
}

}  // namespace
}  // namespace tarvel::mcp
