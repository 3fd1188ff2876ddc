/*
 * Checks model names and runs model downloads against the model server, folding each streamed JSON
 * progress line into one record per model. Begin claims or resets a record, and Run posts the pull
 * request with streaming on. Run then splits the body into lines and applies each one through
 * update under the table lock. It ends the record with FinishPull, or with the failure when no
 * reply or a refusal came. List copies the records under the same lock.
 */
#include "modules/localai.h"

#include <re2/re2.h>

#include "base/text.h"

namespace tarvel::modules {

namespace {

// A partial line longer than this ends the download rather than growing the buffer.
constexpr std::size_t kLineMax = 1 << 20;     // one progress line
// Only this many bytes of a non-200 body are kept for the error text.
constexpr std::size_t kRefusalMax = 300;      // the body of a refused download, as shown
constexpr char kStopped[] = "the download stopped before it finished";
// Error code a callback returns to stop DoStream. Once a status has arrived, Run does not read the
// resulting status, so this error never reaches a record.
constexpr char kEnough[] = "enough";          // a callback's way to end the transfer

}  // namespace

bool ValidModelName(std::string_view name) {
  // Compiled once. Each name part is 1 to 64 lower-case characters starting with a letter or
  // digit, and the tag may use upper case. "qwen2.5:3b" matches, while "Qwen" and "a/b/c" fail.
  static const RE2 form(
      R"(^[a-z0-9][a-z0-9._-]{0,63}(/[a-z0-9][a-z0-9._-]{0,63})?(:[a-zA-Z0-9._-]{1,64})?$)");
  return RE2::FullMatch(re2::StringPiece(name.data(), name.size()), form);
}

void jsonFields(base::JsonRecord& r, PullState& p) {
  r.Name("modules.PullState")
      .Field("model", p.Model)
      .Field("status", p.Status)
      .Field("completed", p.Completed)
      .Field("total", p.Total)
      .Field("done", p.Done)
      .Field("error", p.Error, base::kJsonOmitEmpty)
      .Field("startedAt", p.StartedAt);
}

void ApplyPullLine(PullState& st, std::string_view line) {
  base::Result<base::Json> got = base::ParseJson(line);
  if (!got.ok() || !got->is_object()) return;
  const base::Json& j = *got;
  // Every object line replaces the status, including lines that only carry counters.
  st.Status = j["status"].string_value();
  auto count = [](const base::Json& n) {
    // Accepts integers, or reals truncated toward zero; anything else counts as 0.
    return n.Int64().value_or(static_cast<std::int64_t>(n.Double().value_or(0)));
  };
  // Lines without a positive total keep the last counters, and completed is taken only together
  // with such a total.
  if (const std::int64_t total = count(j["total"]); total > 0) {
    st.Total = total;
    st.Completed = count(j["completed"]);
  }
  // A line with an error marks the download done with that text.
  if (const std::string& err = j["error"].string_value(); !err.empty()) {
    st.Done = true;
    st.Error = err;
  }
  if (st.Status == "success") st.Done = true;
}

void FinishPull(PullState& st) {
  // An earlier success or error is kept as it was.
  if (st.Done) return;
  st.Done = true;
  if (st.Status != "success") st.Error = kStopped;
}

void jsonFields(base::JsonRecord& r, SuggestedModel& m) {
  r.Name("modules.SuggestedModel")
      .Field("name", m.Name)
      .Field("sizeGB", m.SizeGB)
      .Field("ramGB", m.RamGB)
      .Field("note", m.Note);
}

const std::vector<SuggestedModel>& SuggestedModels() {
  // Notes are keyed by language code.
  static const std::vector<SuggestedModel> models = {
      {"qwen2.5:3b", 1.9, 4, {{"en", "Fast; good Chinese and English for everyday commands"}, {"zh", "速度快；中英文日常指令够用"}}},
      {"qwen2.5:7b", 4.7, 8,
       {{"en", "Better answers; needs 8 GB of memory for itself"}, {"zh", "回答更好；它自己就需要 8 GB 内存"}}},
      {"llama3.2:3b", 2.0, 4, {{"en", "Fast; best in English"}, {"zh", "速度快；英文更好"}}},
  };
  return models;
}

std::pair<PullState, bool> Pulls::Begin(const std::string& name, base::Time now) {
  std::lock_guard<std::mutex> lock(mu_);
  // A running download is returned unchanged, and the caller must not start a second one. A
  // finished record is reset, so old counters and errors vanish.
  if (auto it = table_.find(name); it != table_.end() && !it->second.Done) return {it->second, false};
  PullState& st = table_[name];
  st = PullState{};
  st.Model = name;
  st.Status = "starting";
  st.StartedAt = now;
  return {st, true};
}

std::vector<PullState> Pulls::List() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<PullState> out;
  out.reserve(table_.size());
  // Copies are taken under the lock, so no record is seen half updated.
  for (const auto& [name, st] : table_) out.push_back(st);
  return out;
}

template <typename Fn>
void Pulls::update(const std::string& name, Fn&& fn) {
  std::lock_guard<std::mutex> lock(mu_);
  // A missing record is ignored. fn runs while mu_ is held, so it must not call back into Pulls.
  if (auto it = table_.find(name); it != table_.end()) fn(it->second);
}

void Pulls::Run(const base::Context& ctx, base::HttpClient& http, const std::string& base, const std::string& name) {
  base::HttpRequest req;
  req.method = "POST";
  req.url = base + "/api/pull";
  req.headers.Set("Content-Type", "application/json");
  base::Json body = base::Json::Object();
  body.Set("model", name);
  body.Set("stream", true);
  // The body asks for a streamed pull: {"model":name,"stream":true}; "{}" if it cannot be
  // serialized.
  req.body = base::ToJson(body).value_or("{}");

  int status = 0;
  std::string statusText, refusal, pending;
  bool tooLong = false;
  auto line = [&](std::string_view text) { update(name, [&](PullState& st) { ApplyPullLine(st, text); }); };
  base::Status st = http.DoStream(
      ctx, req,
      [&](const base::HttpResponse& head) {
        status = head.status;
        statusText = head.status_text;
        return base::Ok();
      },
      [&](std::string_view chunk) -> base::Status {
        if (status != 200) {
          // The size never exceeds kRefusalMax, so the count cannot underflow. For example, chunks
          // of 200 and 200 bytes keep 200, then 100, and then stop the transfer.
          refusal.append(chunk.substr(0, kRefusalMax - refusal.size()));
          if (refusal.size() >= kRefusalMax) return base::Error::Code(kEnough, kEnough);
          return base::Ok();
        }
        pending.append(chunk);
        std::size_t from = 0;
        for (std::size_t nl; (nl = pending.find('\n', from)) != std::string::npos; from = nl + 1) {
          // A complete line that is too long stays in pending, and the size check below then stops
          // the transfer.
          if (nl - from > kLineMax) break;
          line(std::string_view(pending).substr(from, nl - from));
        }
        // Only the consumed prefix is dropped; an unfinished line waits for the next chunk.
        pending.erase(0, from);
        if (pending.size() > kLineMax) {
          tooLong = true;
          return base::Error::Code(kEnough, kEnough);
        }
        return base::Ok();
      });
  // No reply head at all: the transport's error message, or "no reply" when the stream ended
  // without one.
  if (status == 0) {
    const std::string text = st.ok() ? "no reply" : st.error().message();
    update(name, [&](PullState& p) {
      p.Done = true;
      p.Error = text;
    });
    return;
  }
  if (status != 200) {
    // The status text, a space and the trimmed start of the body, so a refusal shows the server's
    // own explanation.
    const std::string text = statusText + " " + std::string(base::TrimSpace(refusal));
    update(name, [&](PullState& p) {
      p.Done = true;
      p.Error = text;
    });
    return;
  }
  // The last line may end without a line feed; a cut or too long line ends the stream.
  if (!tooLong && !pending.empty()) line(pending);
  // A 200 stream that ends early, for example cut off by ctx, records "the download stopped before
  // it finished" unless success was seen.
  update(name, [](PullState& p) { FinishPull(p); });
}

}  // namespace tarvel::modules
