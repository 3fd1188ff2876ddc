/*
 * Tests raw DEFLATE and gzip round trips, the output limit, damaged and cut input, and the shared
 * compressor pool under eight concurrent threads.
 */
#include "base/deflate.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace tarvel::base {
namespace {

TEST(Deflate, RawStreamRoundTrips) {
  std::string text;
  // 2000 records drawn from 37 names repeat heavily, so the packed size must fall below a quarter
  // of the text.
  for (int i = 0; i < 2000; i++) text += "{\"entity\":\"light.kitchen_" + std::to_string(i % 37) + "\"},";
  Result<std::string> packed = DeflateRaw(text);
  ASSERT_TRUE(packed.ok());
  EXPECT_LT(packed->size(), text.size() / 4);
  // A zlib stream would begin with 0x78; a raw stream starts with a block header.
  EXPECT_NE(static_cast<unsigned char>((*packed)[0]), 0x78);
  Result<std::string> back = InflateRaw(*packed, text.size());
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, text);

  // Empty input still gives a complete stream, which inflates to nothing within a limit of 0.
  EXPECT_EQ(*InflateRaw(*DeflateRaw(""), 0), "");
  // A limit one byte short of the true size must fail with "too_large" rather than return cut-off
  // data.
  Result<std::string> small = InflateRaw(*packed, text.size() - 1);
  ASSERT_FALSE(small.ok());
  EXPECT_EQ(small.error().code(), "too_large");
  EXPECT_FALSE(InflateRaw(packed->substr(0, packed->size() / 2), text.size()).ok());
  EXPECT_FALSE(InflateRaw("\xff\xff\xff\xff", 100).ok());
}

TEST(Deflate, PooledCompressorsServeManyThreads) {
  std::vector<std::thread> threads;
  std::vector<char> same(8, false);  // one byte each: vector<bool> packs the threads' flags into one word
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([t, &same] {
      bool ok = true;
      for (int i = 0; i < 50; i++) {
        // Every thread and iteration uses its own length and letter, so a pooled compressor left
        // with stale state would show as a mismatch.
        std::string text(1000 + t * 100 + i, static_cast<char>('a' + t));
        Result<std::string> p = DeflateRaw(text);
        ok = ok && p.ok() && *InflateRaw(*p, text.size()) == text;
      }
      same[t] = ok;
    });
  }
  for (auto& th : threads) th.join();
  for (char ok : same) EXPECT_TRUE(ok);
}

TEST(Deflate, GzipMembersRoundTripAndRefuseDamage) {
  const std::string text(50000, 'g');
  Result<std::string> packed = Gzip(text);
  ASSERT_TRUE(packed.ok());
  EXPECT_EQ(packed->substr(0, 3), "\x1f\x8b\x08");
  EXPECT_EQ(*Gunzip(*packed + "trailing", text.size()), text);
  EXPECT_EQ(Gunzip(*packed, text.size() - 1).error().code(), "too_large");
  EXPECT_EQ(Gunzip("PK\x03\x04", 10).error().message(), "gzip: invalid header");
  EXPECT_EQ(Gunzip(packed->substr(0, packed->size() - 4), text.size()).error().message(), "gzip: unexpected EOF");
  std::string flipped = *packed;
  flipped[flipped.size() - 6] ^= 1;  // the checksum
  EXPECT_FALSE(Gunzip(flipped, text.size()).ok());
}

}  // namespace
}  // namespace tarvel::base
