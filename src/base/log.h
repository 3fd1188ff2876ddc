// The one structured logger. A line is a level, a short lower-case message and key-value
// fields ("plugin crashed" plugin=demo.x err="exit status 2"). Where lines go is a
// LogSink: standard error as text, a discard sink, a ring buffer the hub serves, or a
// test recorder. Loggers are cheap to copy; With adds fields to every line.
//
// Thread-safe: sinks must accept concurrent writes.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tarvel::base {

enum class LogLevel { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// "DEBUG", "INFO", "WARN", "ERROR".
std::string_view LevelName(LogLevel level);

struct LogField {
  std::string key;
  std::string value;

  LogField(std::string_view k, std::string_view v) : key(k), value(v) {}
  LogField(std::string_view k, const std::string& v) : key(k), value(v) {}
  LogField(std::string_view k, const char* v) : key(k), value(v) {}
  LogField(std::string_view k, const Error& e) : key(k), value(e.message()) {}
  LogField(std::string_view k, bool v) : key(k), value(v ? "true" : "false") {}
  LogField(std::string_view k, int v) : key(k), value(std::to_string(v)) {}
  LogField(std::string_view k, long v) : key(k), value(std::to_string(v)) {}
  LogField(std::string_view k, long long v) : key(k), value(std::to_string(v)) {}
  LogField(std::string_view k, unsigned v) : key(k), value(std::to_string(v)) {}
  LogField(std::string_view k, unsigned long v) : key(k), value(std::to_string(v)) {}
  LogField(std::string_view k, unsigned long long v) : key(k), value(std::to_string(v)) {}
  LogField(std::string_view k, double v);
};

struct LogRecord {
  std::int64_t unix_nanos = 0;
  LogLevel level = LogLevel::kInfo;
  std::string message;
  std::vector<LogField> fields;
};

class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void Write(const LogRecord& record) = 0;
};
using LogSinkPtr = std::shared_ptr<LogSink>;

// Writes text lines "time=... level=INFO msg=... key=value" to standard error.
LogSinkPtr StderrSink(LogLevel min_level = LogLevel::kInfo);
// Drops everything.
LogSinkPtr DiscardSink();
// The text form of one record, without a final line break; values with spaces, quotes,
// '=' or control characters are quoted.
std::string FormatLogLine(const LogRecord& record);

class Logger {
 public:
  // A logger writing to standard error at INFO.
  Logger();
  explicit Logger(LogSinkPtr sink);

  void Debug(std::string_view msg, std::initializer_list<LogField> fields = {}) const;
  void Info(std::string_view msg, std::initializer_list<LogField> fields = {}) const;
  void Warn(std::string_view msg, std::initializer_list<LogField> fields = {}) const;
  void Error(std::string_view msg, std::initializer_list<LogField> fields = {}) const;
  void Log(LogLevel level, std::string_view msg, std::initializer_list<LogField> fields) const;
  void Log(LogLevel level, std::string_view msg, std::vector<LogField> fields) const;

  // A logger that adds these fields before each line's own.
  Logger With(std::initializer_list<LogField> fields) const;

  const LogSinkPtr& sink() const { return sink_; }

 private:
  LogSinkPtr sink_;
  std::vector<LogField> base_;
};

}  // namespace tarvel::base
