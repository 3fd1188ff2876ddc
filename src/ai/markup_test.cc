/*
 * Table tests for textToolCalls: each Case gives an input text, the expected calls as name and
 * argument-text pairs, the cleaned text and the Found flag, and one loop checks them all under a
 * trace naming the case. A second test puts the three forms in reverse positional order to show
 * that numbering follows the parser's pass order across forms.
 */
#include "ai/markup.h"

#include <gtest/gtest.h>

namespace tarvel::ai {
namespace {

struct Case {
  const char* name;
  std::string text;
  std::vector<std::pair<std::string, std::string>> calls;  // name, arguments
  std::string cleaned;
  // Defaults to true; only the plain-text case, which has no marker word, expects false.
  bool found = true;
};

TEST(TextToolCalls, Forms) {
  const std::string fence = "```";
  const std::vector<Case> cases = {
      {"plain text", "The kitchen is 21 °C.", {}, "The kitchen is 21 °C.", false},
      {"function-call block",
       "Checking.<|DSML|function_calls><|DSML|invoke name=\"find_devices\">"
       "<|DSML|parameter name=\"room\" string=\"true\"> kitchen </|DSML|parameter>"
       "<|DSML|parameter name=\"limit\" string=\"false\">3</|DSML|parameter>"
       "<|DSML|parameter name=\"tag\">3</|DSML|parameter></|DSML|invoke></|DSML|function_calls>",
       {{"find_devices", R"({"limit":3,"room":"kitchen","tag":"3"})"}},
       "Checking."},
      {"full-width bars, unclosed block",
       "<｜DSML｜function_calls><｜DSML｜invoke name=\"a\"><｜DSML｜parameter name=\"x\" string=\"false\">[1]",
       {{"a", R"({"x":[1]})"}},
       ""},
      {"tool-call list, function form in a json fence",
       "<|tool▁calls▁begin|><|tool▁call▁begin|>function<|tool▁sep|>find_devices\n" + fence +
           "json\n{\"room\": \"hall\"}\n" + fence + "<|tool▁call▁end|><|tool▁calls▁end|>done<|end▁of▁sentence|>",
       {{"find_devices", "{\"room\": \"hall\"}"}},
       "done"},
      {"tool-call list, underscore joiners, name first",
       "<|tool_calls_begin|><|tool_call_begin|>get_time<|tool_sep|>{}<|tool_call_end|>"
       "<|tool_call_begin|>no separator<|tool_call_end|><|tool_call_begin|>lamp<|tool_sep|>",
       {{"get_time", "{}"}, {"lamp", "{}"}},
       ""},
      {"function form without a line break or brace",
       "<|tool▁calls▁begin|><|tool▁call▁begin|>function<|tool▁sep|>list_rooms<|tool▁call▁end|>",
       {{"list_rooms", "{}"}},
       ""},
      {"tagged JSON, one damaged, object and text arguments",
       "a<tool_call>{\"name\": \"x\", \"arguments\": {\"b\": 1, \"a\": \"<\"}}</tool_call>b"
       "<tool_call>not json</tool_call>c<tool_call>{\"name\": \" y \", \"arguments\": \" null \"}</tool_call>",
       {{"x", R"({"a":"\u003c","b":1})"}, {"y", "{}"}},
       "abc"},
      {"unclosed tagged call runs to the end", "go <tool_call>{\"name\":\"z\"}", {{"z", "{}"}}, "go"},
      {"markup without calls, stray tokens removed", "<|tool▁call▁end|> hi </tool_call>", {}, "hi"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Markup m = textToolCalls(c.text);
    EXPECT_EQ(m.Found, c.found);
    EXPECT_EQ(m.Text, c.cleaned);
    // ASSERT ends the case here, so the loop below never indexes past a short result.
    ASSERT_EQ(m.Calls.size(), c.calls.size());
    for (std::size_t i = 0; i < c.calls.size(); ++i) {
      EXPECT_EQ(m.Calls[i].ID, "text_call_" + std::to_string(i + 1));
      // add never sets Type, so this checks the value that LlmToolCall itself carries.
      EXPECT_EQ(m.Calls[i].Type, "function");
      EXPECT_EQ(m.Calls[i].Function.Name, c.calls[i].first);
      // Arguments compare as exact text, so key order, spacing and escaping all matter: the DSML
      // case expects sorted keys with no spaces, while the list case keeps the model's own
      // spacing.
      EXPECT_EQ(m.Calls[i].Function.Arguments, c.calls[i].second);
    }
  }
}

TEST(TextToolCalls, FormsAreReadInOrderAndNumberedAcross) {
  // In the text the order is tagged, list, DSML; the expected call order is the reverse, matching
  // the pass order.
  Markup m = textToolCalls("<tool_call>{\"name\":\"third\"}</tool_call>"
                           "<|tool▁calls▁begin|><|tool▁call▁begin|>second<|tool▁sep|>{}<|tool▁call▁end|><|tool▁calls▁end|>"
                           "<|DSML|function_calls><|DSML|invoke name=\"first\"></|DSML|invoke></|DSML|function_calls>");
  ASSERT_EQ(m.Calls.size(), 3u);
  EXPECT_EQ(m.Calls[0].Function.Name, "first");
  EXPECT_EQ(m.Calls[1].Function.Name, "second");
  EXPECT_EQ(m.Calls[2].Function.Name, "third");
  EXPECT_EQ(m.Calls[2].ID, "text_call_3");
  // All three blocks are erased and nothing else remains.
  EXPECT_EQ(m.Text, "");
}

}  // namespace
}  // namespace tarvel::ai
