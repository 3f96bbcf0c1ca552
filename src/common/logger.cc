/*
 * Formats printf-style messages and writes them to standard output as whole lines. Logger messages
 * pass a level check and then gain a tag, prefix and local time in Write, while topic lines skip
 * these steps. Both paths end in StdoutWrite, whose process-wide mutex keeps concurrent lines from
 * mixing.
 */
#include "common/logger.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

namespace bm {
namespace {

// A function-local static is created on first use, so logging works even while other globals are
// being initialised.
std::mutex& StdoutMutex() {
  static std::mutex mu;
  return mu;
}

std::string VFormat(const char* fmt, va_list ap) {
  va_list ap2;
  // The first vsnprintf consumes ap, so the second pass needs a copy taken beforehand.
  va_copy(ap2, ap);
  char small[512];
  int n = std::vsnprintf(small, sizeof(small), fmt, ap);
  std::string out;
  if (n < 0) {
    va_end(ap2);
    return out;
  }
  // n leaves out the terminating zero: 511 characters fit the buffer, 512 need the second pass.
  if (static_cast<size_t>(n) < sizeof(small)) {
    out.assign(small, static_cast<size_t>(n));
  } else {
    out.resize(static_cast<size_t>(n));
    std::vsnprintf(out.data(), out.size() + 1, fmt, ap2);
  }
  va_end(ap2);
  return out;
}

}  // namespace

LogLevel ParseLogLevel(const std::string& text) {
  // Matching is case-sensitive, so "Debug" gives the error level.
  if (text == "debug" || text == "verbose") return LogLevelVerbose;
  if (text == "silent") return LogLevelSilent;
  return LogLevelError;
}

Logger NewLogger(LogLevel level, const std::string& prepend) { return Logger(level, prepend); }

void StdoutWrite(const std::string& text) {
  std::lock_guard<std::mutex> lock(StdoutMutex());
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void Logger::Write(const char* tag, const char* fmt, va_list ap) const {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  // This runs outside the output lock, where localtime's shared buffer could be overwritten by
  // another thread.
  localtime_r(&now, &tm);
  char stamp[80];
  std::snprintf(stamp, sizeof(stamp), "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string line = tag;
  line += prepend_;
  line += stamp;
  line += VFormat(fmt, ap);
  if (line.empty() || line.back() != '\n') line += '\n';
  StdoutWrite(line);
}

void Logger::Verbosef(const char* fmt, ...) const {
  if (level_ < LogLevelVerbose) return;
  va_list ap;
  va_start(ap, fmt);
  Write("DEBUG: ", fmt, ap);
  va_end(ap);
}

void Logger::Errorf(const char* fmt, ...) const {
  if (level_ < LogLevelError) return;
  va_list ap;
  va_start(ap, fmt);
  Write("ERROR: ", fmt, ap);
  va_end(ap);
}

void TopicPrintf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string line = VFormat(fmt, ap);
  va_end(ap);
  if (line.empty() || line.back() != '\n') line += '\n';
  StdoutWrite(line);
}

}  // namespace bm
