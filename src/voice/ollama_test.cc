/*
 * Checks the chat helpers by their output alone: which messages ChatWindow keeps and where it cuts
 * long ones, the exact JSON lines ChatReply and ChatStream write for one answer, and where
 * ChatErrorText cuts an error text.
 */
#include "voice/ollama.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvel::voice {
namespace {

TEST(ChatWindow, KeepsTheLastSixteenSpokenMessages) {
  std::vector<ChatMessage> in = {{"system", "be nice"}, {"user", "one"}, {"tool", "x"},
                                 {"assistant", "  "},   {"assistant", "two"}, {"user", "three"}};
  std::vector<ChatMessage> kept = ChatWindow(in);
  // The system, tool and blank assistant messages are dropped, which leaves user, assistant, user.
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[0].Content, "one");
  EXPECT_EQ(kept[1].Role, "assistant");
  EXPECT_EQ(kept[2].Content, "three");

  std::vector<ChatMessage> many;
  // Twenty alternating messages "0" to "19" plus "last" make 21; keeping 16 drops the first 5, so
  // the first kept is "5".
  for (int i = 0; i < 20; ++i) many.push_back({i % 2 ? "assistant" : "user", std::to_string(i)});
  many.push_back({"user", "last"});
  kept = ChatWindow(many);
  ASSERT_EQ(kept.size(), 16u);
  EXPECT_EQ(kept.front().Content, "5");
  EXPECT_EQ(kept.back().Content, "last");

  // The assistant speaking last, or nothing usable, leaves nothing to answer.
  EXPECT_TRUE(ChatWindow({{"user", "hi"}, {"assistant", "hello"}}).empty());
  EXPECT_TRUE(ChatWindow({{"system", "x"}}).empty());
}

TEST(ChatWindow, CutsLongMessagesAtACharacter) {
  std::string text;
  while (text.size() < 2500) text += "灯";  // three bytes each
  std::vector<ChatMessage> kept = ChatWindow({{"user", text}});
  ASSERT_EQ(kept.size(), 1u);
  // 834 three-byte characters make 2502 bytes; the expected text keeps 1998 bytes, 666 whole
  // characters, before the ellipsis, while exactly 2000 one-byte characters pass untouched.
  EXPECT_EQ(kept[0].Content, text.substr(0, 1998) + "…");
  EXPECT_EQ(ChatWindow({{"user", std::string(2000, 'a')}})[0].Content, std::string(2000, 'a'));
}

TEST(ChatReplies, CarryOneCreatedAtAndTheModel) {
  // The one-hour offset does not appear, since created_at ends in Z, and the 120000000 nanoseconds
  // print as .12.
  ChatAnswer a{"The lamp is on.", base::Time::Unix(1714550400, 120000000).WithOffset(3600), 1500};
  EXPECT_EQ(ChatReply(a),
            R"({"model":"tarvel:latest","created_at":"2024-05-01T08:00:00.12Z","message":{"role":"assistant",)"
            R"("content":"The lamp is on."},"done":true,"done_reason":"stop","total_duration":1500})");
  // Both lines share created_at; only the second, with empty content, carries done_reason and
  // total_duration.
  EXPECT_EQ(ChatStream(a),
            R"({"model":"tarvel:latest","created_at":"2024-05-01T08:00:00.12Z","message":{"role":"assistant",)"
            R"("content":"The lamp is on."},"done":false})"
            "\n"
            R"({"model":"tarvel:latest","created_at":"2024-05-01T08:00:00.12Z","message":{"role":"assistant",)"
            R"("content":""},"done":true,"done_reason":"stop","total_duration":1500})"
            "\n");
}

TEST(ChatErrorText, CutsAtThreeHundredBytes) {
  EXPECT_EQ(ChatErrorText("short"), "short");
  std::string long_text = "é" + std::string(299, 'x');  // 301 bytes
  // The two-byte "é" plus 299 bytes makes 301, so the expected text keeps 300 bytes and then the
  // ellipsis.
  EXPECT_EQ(ChatErrorText(long_text), "é" + std::string(298, 'x') + "…");
}

}  // namespace
}  // namespace tarvel::voice
