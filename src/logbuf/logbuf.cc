/*
 * Implements the in-memory log ring. Numeric levels turn into names with signed offsets and are
 * parsed back. A mutex-guarded Buffer keeps the newest records in a fixed vector. A RingSink turns
 * each logger record into a Record, adds it to the Buffer and forwards it to the next sink.
 * Readers call Records, which walks the ring backwards from the write position and filters by
 * parsed level.
 */
#include "logbuf/logbuf.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "base/text.h"

namespace tarvel::logbuf {

void jsonFields(base::JsonRecord& r, Record& x) {
  r.Name("logbuf.Record")
      .Field("time", x.Time)
      .Field("level", x.Level)
      .Field("message", x.Message)
      .Field("attrs", x.Attrs, base::kJsonOmitEmpty);
}

// Picks the highest named level not above level and appends the difference; with DEBUG -4, INFO 0,
// WARN 4 and ERROR 8, 6 gives WARN+2, and -5 gives DEBUG-1 because everything below INFO falls
// under DEBUG.
std::string LevelText(int level) {
  auto named = [](std::string_view base, int off) {
    return off == 0 ? std::string(base) : fmt::format("{}{:+d}", base, off);
  };
  constexpr int kDebug = static_cast<int>(base::LogLevel::kDebug);
  constexpr int kInfo = static_cast<int>(base::LogLevel::kInfo);
  constexpr int kWarn = static_cast<int>(base::LogLevel::kWarn);
  constexpr int kError = static_cast<int>(base::LogLevel::kError);
  if (level < kInfo) return named("DEBUG", level - kDebug);
  if (level < kWarn) return named("INFO", level - kInfo);
  if (level < kError) return named("WARN", level - kWarn);
  return named("ERROR", level - kError);
}

std::optional<int> ParseLevel(std::string_view text) {
  std::string_view name = text;
  std::int64_t offset = 0;
  // Only the first sign splits name from offset, so WARN+-2 leaves -2, which fails the digit
  // check, and +2 leaves an empty name that matches nothing.
  if (std::size_t i = text.find_first_of("+-"); i != std::string_view::npos) {
    name = text.substr(0, i);
    std::string_view num = text.substr(i + 1);
    // One sign, then decimal digits only.
    if (num.empty() || num.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    std::uint64_t mag = 0;
    auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), mag);
    if (ec != std::errc() || end != num.data() + num.size()) return std::nullopt;
    // from_chars rejects magnitudes past 64 bits and this caps them at int max, so the 64-bit sum
    // below cannot overflow before its own int range check.
    if (mag > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) return std::nullopt;
    offset = text[i] == '-' ? -static_cast<std::int64_t>(mag) : static_cast<std::int64_t>(mag);
  }
  std::string upper = base::ToUpper(name);
  base::LogLevel base;
  if (upper == "DEBUG") base = base::LogLevel::kDebug;
  else if (upper == "INFO") base = base::LogLevel::kInfo;
  else if (upper == "WARN") base = base::LogLevel::kWarn;
  else if (upper == "ERROR") base = base::LogLevel::kError;
  else return std::nullopt;
  std::int64_t level = static_cast<std::int64_t>(base) + offset;
  if (level < std::numeric_limits<int>::min() || level > std::numeric_limits<int>::max()) return std::nullopt;
  return static_cast<int>(level);
}

// A zero capacity becomes 1, so the modulo in Add and Records never divides by zero.
Buffer::Buffer(std::size_t capacity) : ring_(capacity == 0 ? 1 : capacity) {}

void Buffer::Add(Record r) {
  std::lock_guard<std::mutex> g(mu_);
  ring_[next_] = std::move(r);
  // Wrapping to slot 0 marks the ring full; from then on every slot holds a record and next_
  // points at the oldest.
  next_ = (next_ + 1) % ring_.size();
  if (next_ == 0) full_ = true;
}

std::vector<Record> Buffer::Records(base::LogLevel min) const {
  const int least = static_cast<int>(min);
  std::lock_guard<std::mutex> g(mu_);
  const std::size_t cap = ring_.size();
  const std::size_t n = full_ ? cap : next_;
  std::vector<Record> out;
  out.reserve(n);
  // k counts back from the newest: with capacity 3 after seven adds, next_ is 1, so k = 1, 2, 3
  // read slots 0, 2, 1, that is g, f, e.
  for (std::size_t k = 1; k <= n; ++k) {
    const Record& r = ring_[(next_ + cap - k) % cap];
    int level = ParseLevel(r.Level).value_or(static_cast<int>(base::LogLevel::kInfo));
    if (level >= least) out.push_back(r);
  }
  return out;
}

namespace {

class RingSink : public base::LogSink {
 public:
  RingSink(std::shared_ptr<Buffer> buf, base::LogSinkPtr next, base::LogLevel min)
      : buf_(std::move(buf)), next_(std::move(next)), min_(min) {}

  void Write(const base::LogRecord& rec) override {
    if (buf_ && rec.level >= min_) {
      Record r;
      r.Time = base::Time::Unix(0, rec.unix_nanos);
      r.Level = LevelText(static_cast<int>(rec.level));
      r.Message = rec.message;
      for (const base::LogField& f : rec.fields) r.Attrs[f.key] = f.value;
      buf_->Add(std::move(r));
    }
    // The next sink gets every record, including those below min_, so it applies its own level.
    if (next_) next_->Write(rec);
  }

 private:
  const std::shared_ptr<Buffer> buf_;
  const base::LogSinkPtr next_;
  const base::LogLevel min_;
};

}  // namespace

base::LogSinkPtr NewSink(std::shared_ptr<Buffer> buf, base::LogSinkPtr next, base::LogLevel min) {
  return std::make_shared<RingSink>(std::move(buf), std::move(next), min);
}

}  // namespace tarvel::logbuf
