/*
 * Builds the Status variants that need more than a code and a message, and formats printf-style
 * text into strings.
 */
#include "common/status.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace bm {

void DieOnBadResultAccess(const Status& st) {
  std::fprintf(stderr, "value() of a Result holding an error: %s\n", st.message().c_str());
  std::abort();
}

Status Status::Os(int err, const std::string& context) {
  std::string text = std::strerror(err);
  Status s(Code::kOsError, context.empty() ? text : context + ": " + text);
  s.errno_ = err;
  return s;
}

Status Status::ExitCode(int code) {
  Status s(Code::kOsError, "exit status " + std::to_string(code));
  s.errno_ = code;
  s.exit_code_ = true;
  return s;
}

Status Status::Wrap(std::string msg, const Status& cause) {
  // An OK cause still yields an error, with code kError, so a wrapped Status is never ok().
  Status s(cause.ok() ? Code::kError : cause.code_, std::move(msg) + cause.msg_);
  s.errno_ = cause.errno_;
  s.cause_ = std::make_shared<const Status>(cause);
  return s;
}

std::string StrFormat(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list ap2;
  // The first vsnprintf only measures and uses up ap, so the second pass needs its own copy. A
  // formatting failure (n < 0) gives an empty string.
  va_copy(ap2, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  std::string out;
  if (n > 0) {
    out.resize(static_cast<size_t>(n));
    std::vsnprintf(out.data(), out.size() + 1, fmt, ap2);
  }
  va_end(ap2);
  return out;
}

}  // namespace bm
