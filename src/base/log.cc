/*
 * Formats and routes log records. Logger stamps each call with the wall-clock time in nanoseconds,
 * puts its With fields ahead of the call's own, and hands the LogRecord to its shared sink.
 * StderrLogSink drops records below its minimum level and writes the FormatLogLine text, one line
 * per record. FormatLogLine renders the UTC time to the millisecond, the level name and key=value
 * pairs, quoting values through appendValue.
 */
#include "base/log.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

#include <fmt/format.h>

namespace tarvel::base {

std::string_view LevelName(LogLevel level) {
  switch (level) {
    case LogLevel::kDebug: return "DEBUG";
    case LogLevel::kInfo: return "INFO";
    case LogLevel::kWarn: return "WARN";
    case LogLevel::kError: return "ERROR";
  }
  // Reached only for a value outside the four enumerators, which is reported as INFO.
  return "INFO";
}

// fmt's "{}" gives the shortest text that reads back as the same double.
LogField::LogField(std::string_view k, double v) : key(k), value(fmt::format("{}", v)) {}

namespace {

bool needsQuote(std::string_view v) {
  // An empty value is quoted so it shows as "" rather than vanishing after '='.
  if (v.empty()) return true;
  for (unsigned char c : v)
    if (c <= ' ' || c == '"' || c == '=' || c == '\\' || c == 0x7f) return true;
  return false;
}

void appendValue(std::string& out, std::string_view v) {
  if (!needsQuote(v)) {
    out += v;
    return;
  }
  out += '"';
  for (unsigned char c : v) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // For example, byte 0x1b is written as \x1b.
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\x{:02x}", c);
        else out += static_cast<char>(c);
    }
  }
  out += '"';
}

class StderrLogSink : public LogSink {
 public:
  explicit StderrLogSink(LogLevel min) : min_(min) {}
  void Write(const LogRecord& r) override {
    // The enum values order the levels: kDebug is -4 and kInfo is 0, so the default INFO sink
    // drops Debug lines.
    if (r.level < min_) return;
    std::string line = FormatLogLine(r);
    line += '\n';
    // The line is built outside the lock and written in one fwrite under it, so lines from
    // concurrent writers do not interleave.
    std::lock_guard<std::mutex> lock(mu_);
    std::fwrite(line.data(), 1, line.size(), stderr);
  }

 private:
  LogLevel min_;
  std::mutex mu_;
};

class DiscardLogSink : public LogSink {
 public:
  void Write(const LogRecord&) override {}
};

}  // namespace

std::string FormatLogLine(const LogRecord& r) {
  // Example: 2'345'000'000 ns gives secs 2 and millis 345.
  std::time_t secs = static_cast<std::time_t>(r.unix_nanos / 1000000000);
  int millis = static_cast<int>((r.unix_nanos / 1000000) % 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  std::string out = fmt::format("time={:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z level={} msg=",
                                tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                                tm.tm_min, tm.tm_sec, millis, LevelName(r.level));
  appendValue(out, r.message);
  for (const auto& f : r.fields) {
    out += ' ';
    // Keys are written as given, neither quoted nor escaped.
    out += f.key;
    out += '=';
    appendValue(out, f.value);
  }
  return out;
}

LogSinkPtr StderrSink(LogLevel min_level) { return std::make_shared<StderrLogSink>(min_level); }
LogSinkPtr DiscardSink() { return std::make_shared<DiscardLogSink>(); }

Logger::Logger() : sink_(StderrSink()) {}
// A null sink becomes the discard sink, so sink_ is never null and Log calls it without a check.
Logger::Logger(LogSinkPtr sink) : sink_(sink ? std::move(sink) : DiscardSink()) {}

void Logger::Debug(std::string_view msg, std::initializer_list<LogField> f) const { Log(LogLevel::kDebug, msg, f); }
void Logger::Info(std::string_view msg, std::initializer_list<LogField> f) const { Log(LogLevel::kInfo, msg, f); }
void Logger::Warn(std::string_view msg, std::initializer_list<LogField> f) const { Log(LogLevel::kWarn, msg, f); }
void Logger::Error(std::string_view msg, std::initializer_list<LogField> f) const { Log(LogLevel::kError, msg, f); }

void Logger::Log(LogLevel level, std::string_view msg, std::initializer_list<LogField> fields) const {
  Log(level, msg, std::vector<LogField>(fields));
}

void Logger::Log(LogLevel level, std::string_view msg, std::vector<LogField> fields) const {
  LogRecord r;
  r.unix_nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  r.level = level;
  r.message = std::string(msg);
  // The With fields come first, then the call's own are moved in after them.
  r.fields = base_;
  r.fields.insert(r.fields.end(), std::make_move_iterator(fields.begin()),
                  std::make_move_iterator(fields.end()));
  sink_->Write(r);
}

Logger Logger::With(std::initializer_list<LogField> fields) const {
  // The copy shares the same sink through the shared pointer; the original logger's fields are
  // unchanged.
  Logger l = *this;
  l.base_.insert(l.base_.end(), fields.begin(), fields.end());
  return l;
}

}  // namespace tarvel::base
