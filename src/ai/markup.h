// Tool calls that a model wrote into its reply text instead of sending native tool
// calls, in the three markup forms models use: function-call blocks
// (<|DSML|function_calls> with invoke and parameter tags), tool-call lists
// (<|tool▁calls▁begin|> ... <|tool▁sep|> ...) and tagged JSON (<tool_call>{...}</tool_call>).
// Either bar ("|" or the full-width "｜") and, in the list form, either joiner ("▁" or
// "_") are read; a block without its closing tag runs to the end of the text.
//
// Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ai/wire.h"

namespace tarvel::ai {

struct Markup {
  std::vector<LlmToolCall> Calls;  // in the order found; ids "text_call_1", "text_call_2", ...
  std::string Text;                // the text with the markup and stray markup tokens removed, trimmed
  bool Found = false;              // markup was seen, also when no call could be read
};

// Without "DSML", "tool▁call" or "tool_call" in the text: no calls, the text unchanged
// and Found false.
Markup textToolCalls(std::string_view text);

}  // namespace tarvel::ai
