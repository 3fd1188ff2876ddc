/*
 * Pulls tool calls out of model reply text in three markup forms and strips that markup from the
 * text. textToolCalls hands a copy of the text to a Reader, which runs one pass per form in a
 * fixed order: function-call blocks, then tool-call lists, then tagged JSON. Each pass repeatedly
 * finds the first remaining block, reads its calls and erases the block from the text. The
 * matching helpers scan byte by byte with small patterns in which '|' and '~' stand for the
 * variant bars and joiners. Every accepted call goes through add, which numbers calls across all
 * passes, so numbers follow pass order rather than position; finish then removes leftover tokens
 * and trims.
 */
#include "ai/markup.h"

#include <optional>
#include <span>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/text.h"

namespace tarvel::ai {

namespace {

constexpr std::string_view kBars[] = {"|", "\xEF\xBD\x9C"};      // "|" and "｜"
constexpr std::string_view kJoiners[] = {"\xE2\x96\x81", "_"};  // "▁" and "_"

// The length of the match of pat at s[pos], or npos. In pat, '|' stands for either bar
// and '~' for either joiner; every other byte stands for itself.
std::size_t matchAt(std::string_view s, std::size_t pos, std::string_view pat) {
  // at advances as pattern characters match; the result is the number of bytes of s consumed,
  // which differs from pat.size() when a multi-byte bar or joiner matched.
  std::size_t at = pos;
  for (char c : pat) {
    auto one = [&](std::span<const std::string_view> alts) {
      for (std::string_view a : alts)
        if (s.substr(at).starts_with(a)) {
          at += a.size();
          return true;
        }
      return false;
    };
    if (c == '|') {
      if (!one(kBars)) return std::string_view::npos;
    } else if (c == '~') {
      if (!one(kJoiners)) return std::string_view::npos;
    } else {
      // The bounds check matters because findPat cuts s at its search end, so a pattern can never
      // match past that end.
      if (at >= s.size() || s[at] != c) return std::string_view::npos;
      ++at;
    }
  }
  return at - pos;
}

// A default Hit means not found, and end() is meaningful only when found.
struct Hit {
  std::size_t pos = std::string_view::npos;
  std::size_t len = 0;
  bool found() const { return pos != std::string_view::npos; }
  std::size_t end() const { return pos + len; }
};

// The first match of pat in s[from, to).
Hit findPat(std::string_view s, std::string_view pat, std::size_t from = 0, std::size_t to = std::string_view::npos) {
  to = std::min(to, s.size());
  // Tries every start position in turn, so the cost grows with range times pattern length; a from
  // at or past to finds nothing.
  for (std::size_t i = from; i < to; ++i)
    if (std::size_t n = matchAt(s.substr(0, to), i, pat); n != std::string_view::npos) return {i, n};
  return {};
}

// A block from open to close (or to `to` when unclosed), found from `from`: its whole
// span and its inner span.
struct Block {
  std::size_t start = 0, end = 0;            // the whole block
  std::size_t innerStart = 0, innerEnd = 0;  // between the tags
};
std::optional<Block> findBlock(std::string_view s, std::string_view open, std::string_view close, std::size_t from,
                               std::size_t to) {
  Hit o = findPat(s, open, from, to);
  if (!o.found()) return std::nullopt;
  Hit c = findPat(s, close, o.end(), to);
  // An unclosed block ends at `to` clamped to the text: "<tool_call>" at 3 in a 20-byte text with
  // no closer gives start 3, innerStart 14, and end and innerEnd 20.
  Block b{o.pos, c.found() ? c.end() : std::min(to, s.size()), o.end(), c.found() ? c.pos : std::min(to, s.size())};
  return b;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Reads `name="X"` at s[*at], moving past it; none when the shape does not match.
std::optional<std::string> quotedAttr(std::string_view s, std::size_t* at, std::string_view attr) {
  std::string lead = std::string(attr) + "=\"";
  // The attribute name, the equals sign and the opening quote must follow one another directly,
  // with no blanks between them.
  if (!s.substr(*at).starts_with(lead)) return std::nullopt;
  std::size_t v = *at + lead.size();
  // The value ends at the next quote byte, with no escaping, so a value cannot contain a quote.
  std::size_t q = s.find('"', v);
  if (q == std::string_view::npos) return std::nullopt;
  *at = q + 1;
  return std::string(s.substr(v, q - v));
}

std::size_t skipBlanks(std::string_view s, std::size_t at) {
  while (at < s.size() && isBlank(s[at])) ++at;
  return at;
}

// An opening tag "<|DSML|TAG", blanks, name="X", then (when withString) optionally blanks
// and string="true|false", optional blanks and ">": the name, the string attribute ("" when
// absent) and where the tag ends.
struct Tag {
  std::string name;
  std::string stringAttr;
  std::size_t end = 0;
};
std::optional<Tag> readTag(std::string_view s, std::size_t afterOpen, bool withString) {
  std::size_t at = afterOpen;
  // At least one blank must follow the tag word, so "<|DSML|invokes" matches the search pattern
  // but is rejected here.
  if (at >= s.size() || !isBlank(s[at])) return std::nullopt;
  at = skipBlanks(s, at);
  std::optional<std::string> name = quotedAttr(s, &at, "name");
  if (!name) return std::nullopt;
  Tag t{*name, "", 0};
  if (withString) {
    std::size_t probe = skipBlanks(s, at);
    // The string attribute is taken only after a blank and only as true or false; otherwise at
    // stays put and the tag must close with '>' there, so string="yes" makes the whole tag
    // unreadable.
    if (probe > at)
      if (std::optional<std::string> v = quotedAttr(s, &probe, "string"); v && (*v == "true" || *v == "false")) {
        t.stringAttr = *v;
        at = probe;
      }
  }
  at = skipBlanks(s, at);
  if (at >= s.size() || s[at] != '>') return std::nullopt;
  t.end = at + 1;
  return t;
}

std::string compact(const base::Json& v) {
  base::JsonWriter w(base::JsonWriteOptions{.indent = 0, .escape_html = true});
  w.Value(v, base::JsonStyle::kGeneric);
  base::Result<std::string> text = w.Finish();
  return text.ok() ? *text : "{}";
}

class Reader {
 public:
  explicit Reader(std::string text) : text_(std::move(text)) {}

  void functionCalls() {
    // The block is erased at the end of each round, so each search from 0 finds the next remaining
    // block.
    while (std::optional<Block> b = findBlock(text_, "<|DSML|function_calls>", "</|DSML|function_calls>", 0,
                                              std::string_view::npos)) {
      // s views text_, so it stays valid only until the erase below; the inner loop must finish
      // before text_ changes.
      std::string_view s = text_;
      std::size_t at = b->innerStart;
      while (true) {
        Hit open = findPat(s, "<|DSML|invoke", at, b->innerEnd);
        if (!open.found()) break;
        std::optional<Tag> tag = readTag(s.substr(0, b->innerEnd), open.end(), false);
        // An unreadable invoke tag is skipped by resuming just past its opening word, so a later
        // good invoke in the same block is still read.
        if (!tag) {
          at = open.end();
          continue;
        }
        Hit close = findPat(s, "</|DSML|invoke>", tag->end, b->innerEnd);
        std::size_t bodyEnd = close.found() ? close.pos : b->innerEnd;
        // The body is cut at the invoke's close, or at the block end, so the parameter search
        // cannot run into the next invoke.
        add(tag->name, base::Json(compact(parameters(s.substr(0, bodyEnd), tag->end))));
        at = close.found() ? close.end() : b->innerEnd;
      }
      text_.erase(b->start, b->end - b->start);
    }
  }

  void toolCallLists() {
    while (std::optional<Block> b =
               findBlock(text_, "<|tool~calls~begin|>", "<|tool~calls~end|>", 0, std::string_view::npos)) {
      std::string_view s = text_;
      std::size_t at = b->innerStart;
      // After an unclosed call, c->end equals innerEnd, so the next search starts at the block end
      // and finds nothing.
      while (std::optional<Block> c = findBlock(s, "<|tool~call~begin|>", "<|tool~call~end|>", at, b->innerEnd)) {
        listCall(s.substr(c->innerStart, c->innerEnd - c->innerStart));
        at = c->end;
      }
      text_.erase(b->start, b->end - b->start);
    }
  }

  void taggedJSON() {
    while (std::optional<Block> b = findBlock(text_, "<tool_call>", "</tool_call>", 0, std::string_view::npos)) {
      std::string_view inner = std::string_view(text_).substr(b->innerStart, b->innerEnd - b->innerStart);
      // A block that fails to parse, is not an object or has a non-string name yields no call but
      // is still erased.
      base::Result<base::Json> j = base::ParseJson(base::TrimSpace(inner));
      if (j.ok() && j->is_object() && (j->Find("name") == nullptr || (*j)["name"].is_string())) {
        const base::Json& args = (*j)["arguments"];
        // Missing or null arguments become an empty string, which add turns into "{}".
        add((*j)["name"].string_value(), args.is_null() ? base::Json("") : args);
      }
      text_.erase(b->start, b->end - b->start);
    }
  }

  Markup finish() {
    static const re2::RE2 stray(
        "<\\/?(?:\\||｜)(?:DSML(?:\\||｜)[a-z_]+|tool(?:▁|_)[a-z_▁]+|end(?:▁|_)of(?:▁|_)sentence)(?:\\||｜)?>"
        "|<\\/?tool_call>");
    re2::RE2::GlobalReplace(&text_, stray, "");
    Markup m;
    m.Calls = std::move(calls_);
    m.Text = std::string(base::TrimSpace(text_));
    m.Found = true;
    return m;
  }

 private:
  // The parameter tags of one invoke body, from `from` on, as an object.
  static base::Json parameters(std::string_view body, std::size_t from) {
    base::Json args = base::Json::Object();
    std::size_t at = from;
    while (true) {
      Hit open = findPat(body, "<|DSML|parameter", at);
      if (!open.found()) break;
      std::optional<Tag> tag = readTag(body, open.end(), true);
      if (!tag) {
        at = open.end();
        continue;
      }
      Hit close = findPat(body, "</|DSML|parameter>", tag->end);
      // An unclosed parameter takes the rest of the body as its value.
      std::size_t valueEnd = close.found() ? close.pos : body.size();
      std::string value(base::TrimSpace(body.substr(tag->end, valueEnd - tag->end)));
      base::Json v(value);
      // Only string="false" asks for JSON, and a value that does not parse stays text: limit 3
      // becomes the number 3, while tag with no string attribute keeps "3" as a string.
      if (tag->stringAttr == "false")
        if (base::Result<base::Json> parsed = base::ParseJson(value); parsed.ok()) v = *parsed;
      args.Set(tag->name, std::move(v));
      at = close.found() ? close.end() : body.size();
    }
    return args;
  }

  void listCall(std::string_view piece) {
    Hit first = findPat(piece, "<|tool~sep|>");
    if (!first.found()) return;
    std::string_view head = piece.substr(0, first.pos);
    std::size_t lastStart = first.end();
    // Only the text before the first separator and after the last one is used; pieces between them
    // are ignored.
    for (Hit h = findPat(piece, "<|tool~sep|>", first.end()); h.found(); h = findPat(piece, "<|tool~sep|>", h.end()))
      lastStart = h.end();
    std::string_view last = piece.substr(lastStart);
    std::string_view name, args;
    // In the function form the name runs to the first line break or brace, so
    // "find_devices\n{...}" splits at the line break; with neither, the whole tail is the name and
    // the arguments are "{}".
    if (base::TrimSpace(head) == "function") {
      std::size_t cut = last.find_first_of("\n{");
      if (cut == std::string_view::npos) {
        name = last;
        args = "{}";
      } else {
        name = last.substr(0, cut);
        args = last.substr(cut);
      }
    } else {
      name = head;
      args = last;
    }
    args = base::TrimSpace(args);
    // A fence such as "```json\n{...}\n```" is stripped, leaving line breaks that add trims. The
    // arguments stay text and are not checked as JSON.
    if (args.starts_with("```json"))
      args.remove_prefix(7);
    else if (args.starts_with("```"))
      args.remove_prefix(3);
    if (args.ends_with("```")) args.remove_suffix(3);
    add(name, base::Json(std::string(args)));
  }

  void add(std::string_view rawName, const base::Json& rawArgs) {
    std::string name(base::TrimSpace(rawName));
    // Calls without a name are dropped before numbering, so ids stay consecutive among the kept
    // calls.
    if (name.empty()) return;
    std::string args = rawArgs.is_string() ? std::string(base::TrimSpace(rawArgs.string_value())) : compact(rawArgs);
    // Empty or literal null arguments become "{}", for text arguments as well as compacted JSON.
    if (args.empty() || args == "null") args = "{}";
    LlmToolCall c;
    c.ID = fmt::format("text_call_{}", calls_.size() + 1);
    c.Function.Name = std::move(name);
    c.Function.Arguments = std::move(args);
    calls_.push_back(std::move(c));
  }

  std::string text_;
  std::vector<LlmToolCall> calls_;
};

}  // namespace

Markup textToolCalls(std::string_view text) {
  // Both bar forms pass this check, since the words searched for contain no bars.
  if (text.find("DSML") == std::string_view::npos && text.find("tool\xE2\x96\x81" "call") == std::string_view::npos &&
      text.find("tool_call") == std::string_view::npos)
    return Markup{{}, std::string(text), false};
  Reader r{std::string(text)};
  // The pass order fixes the numbering: function-call blocks first, then lists, then tagged JSON,
  // whatever their positions in the text.
  r.functionCalls();
  r.toolCallLists();
  r.taggedJSON();
  return r.finish();
}

}  // namespace tarvel::ai
