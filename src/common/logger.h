// The engine's logger and the topic lines.
//
// A Logger has two printf-style channels.  Verbosef writes
//   "DEBUG: " <prepend> "YYYY/MM/DD hh:mm:ss " <text> "\n"
// and Errorf the same with "ERROR: ", both on standard output, filtered by
// the level.  Topic lines ("Internal:", "Control:", "Transit:", "Normal:",
// "NTP:") carry no time stamp; callers print them with TopicPrintf when the
// matching LoggerInfo switch is on.
#pragma once

#include <cstdarg>
#include <string>

namespace bm {

enum LogLevel : int {
  LogLevelSilent = 0,
  LogLevelError = 1,
  LogLevelVerbose = 2,
};

// "debug"/"verbose" -> verbose, "silent" -> silent, anything else -> error.
LogLevel ParseLogLevel(const std::string& text);

class Logger {
 public:
  // Discards everything.
  Logger() = default;
  Logger(LogLevel level, std::string prepend) : level_(level), prepend_(std::move(prepend)) {}

  void Verbosef(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));
  void Errorf(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));

  bool verbose() const { return level_ >= LogLevelVerbose; }
  bool errors() const { return level_ >= LogLevelError; }
  LogLevel level() const { return level_; }
  const std::string& prepend() const { return prepend_; }

 private:
  void Write(const char* tag, const char* fmt, va_list ap) const;

  LogLevel level_ = LogLevelSilent;
  std::string prepend_;
};

// Edge start-up passes the prefix "(" name ") ".
Logger NewLogger(LogLevel level, const std::string& prepend);

// Writes one line to standard output atomically with respect to the other
// functions here (adds "\n" if the text lacks one).  For topic lines.
void TopicPrintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Writes `text` to standard output as one unit.
void StdoutWrite(const std::string& text);

}  // namespace bm
