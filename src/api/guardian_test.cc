/*
 * Tests the order of notGuest's checks and the byte-range helpers pickRange and writeRanged, with
 * table cases traced against exact results.
 */
#include "api/guardian.h"

#include <gtest/gtest.h>

#include "api/guard.h"
#include "api/ranged.h"
#include "api/server.h"

namespace tarvel::api {
namespace {

// A read-scope user named "sam"; a guest gets an Access value with Guest set.
auth::Principal member(bool guest) {
  auth::Principal p{"user", "", "sam", auth::kScopeRead, false, std::nullopt};
  if (guest) {
    p.Access.emplace();
    p.Access->Guest = true;
  }
  return p;
}

// The guard refuses guests before the handler; notGuest is the handler's own refusal,
// checked first, even while the hub holds no guardian.
TEST(GuardianGate, NotGuestThenNotReady) {
  // A server built from an empty Config has no guardian, so a non-guest reaches the 503 answer.
  Server s(Config{}, base::Logger(base::DiscardSink()));
  int ran = 0;
  base::Handler h = notGuest(s, [&](base::ResponseWriter&, base::Request&) { ++ran; });
  struct Case {
    bool guest;
    int status;
    std::string body;
  } cases[] = {
      {true, 403, "{\"error\":{\"code\":\"forbidden\",\"message\":\"not for guests\"}}\n"},
      {false, 503, "{\"error\":{\"code\":\"not_ready\",\"message\":\"Guardian is not running (Roda Zadov off)\"}}\n"},
  };
  for (const Case& c : cases) {
    base::Request req = base::NewRequest("GET", "/api/v1/guardian/cabinet");
    req.SetValue(kPrincipalKey, member(c.guest));
    base::ResponseRecorder w;
    h(w, req);
    EXPECT_EQ(w.code(), c.status);
    EXPECT_EQ(w.body(), c.body);
  }
  // next must never run, because both cases are refused before it.
  EXPECT_EQ(ran, 0);
}

TEST(Ranged, PickRange) {
  struct Case {
    const char* header;
    std::int64_t size;
    RangeAnswer answer;
    std::int64_t start, length;
  } cases[] = {
      {"bytes=0-3", 10, RangeAnswer::kPart, 0, 4},
      {"bytes=2-", 10, RangeAnswer::kPart, 2, 8},
      {"bytes=5-100", 10, RangeAnswer::kPart, 5, 5},
      {"bytes=-3", 10, RangeAnswer::kPart, 7, 3},
      {"bytes=-30", 10, RangeAnswer::kPart, 0, 10},
      {"bytes=9-9", 10, RangeAnswer::kPart, 9, 1},
      {"bytes=10-", 10, RangeAnswer::kUnsatisfiable, 0, 0},
      {"bytes=0-3", 0, RangeAnswer::kWhole, 0, 0},
      {"bytes=3-1", 10, RangeAnswer::kWhole, 0, 0},
      {"bytes=-0", 10, RangeAnswer::kWhole, 0, 0},
      {"bytes=0-1,4-5", 10, RangeAnswer::kWhole, 0, 0},
      {"items=0-1", 10, RangeAnswer::kWhole, 0, 0},
      {"bytes=a-b", 10, RangeAnswer::kWhole, 0, 0},
      {"bytes=1", 10, RangeAnswer::kWhole, 0, 0},
      {"", 10, RangeAnswer::kWhole, 0, 0},
  };
  for (const Case& c : cases) {
    ByteRange part;
    EXPECT_EQ(pickRange(c.header, c.size, part), c.answer) << c.header;
    if (c.answer == RangeAnswer::kPart) {
      EXPECT_EQ(part.start, c.start) << c.header;
      EXPECT_EQ(part.length, c.length) << c.header;
    }
  }
}

TEST(Ranged, WritesInPieces) {
  // The body is 204807 bytes, so the range "bytes=100-" covers 204707 bytes. With reads of at most
  // 64 KiB that is 65536 × 3 plus 8099, which makes 4 reads.
  std::string body(200 * 1024 + 7, 'a');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
  int reads = 0;
  BodyReader read = [&](std::int64_t offset, std::int64_t length) -> base::Result<std::string> {
    ++reads;
    EXPECT_LE(length, 64 * 1024);
    return body.substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(length));
  };
  base::Request req = base::NewRequest("GET", "/");
  req.headers.Set("Range", "bytes=100-");
  base::ResponseRecorder w;
  writeRanged(w, req, static_cast<std::int64_t>(body.size()), true, read);
  EXPECT_EQ(w.code(), 206);
  EXPECT_EQ(w.body(), body.substr(100));
  EXPECT_EQ(w.sent_header().Get("Content-Length"), std::to_string(body.size() - 100));
  EXPECT_EQ(reads, 4);

  base::ResponseRecorder whole;
  // With this argument false the same Range header is ignored, and the whole body goes out with
  // 200.
  writeRanged(whole, req, static_cast<std::int64_t>(body.size()), false, read);
  EXPECT_EQ(whole.code(), 200);
  EXPECT_EQ(whole.body(), body);
}

}  // namespace
}  // namespace tarvel::api
