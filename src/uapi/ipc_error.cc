/*
 * Builds the text of control-socket errors. Both quoting functions run each byte through
 * AppendEscaped and differ in the quote they pass, so each escapes its own quote and leaves the
 * other kind plain.
 */
#include "uapi/ipc_error.h"

#include <cinttypes>

namespace bm {

std::string IPCError::Text() const {
  return StrFormat("IPC error %" PRId64 ": %s", code, err.message().c_str());
}

namespace {

void AppendEscaped(std::string* out, unsigned char c, char quote) {
  switch (c) {
    case '\a':
      *out += "\\a";
      return;
    case '\b':
      *out += "\\b";
      return;
    case '\f':
      *out += "\\f";
      return;
    case '\n':
      *out += "\\n";
      return;
    case '\r':
      *out += "\\r";
      return;
    case '\t':
      *out += "\\t";
      return;
    case '\v':
      *out += "\\v";
      return;
    case '\\':
      *out += "\\\\";
      return;
    default:
      break;
  }
  if (c == static_cast<unsigned char>(quote)) {
    *out += '\\';
    *out += quote;
    return;
  }
  // Works byte by byte, so a UTF-8 letter stored as 0xc3 0xa9 prints as \xc3\xa9, and the output
  // stays printable ASCII.
  if (c < 0x20 || c >= 0x7f) {
    *out += StrFormat("\\x%02x", c);
    return;
  }
  *out += static_cast<char>(c);
}

}  // namespace

std::string QuoteString(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) AppendEscaped(&out, c, '"');
  out += '"';
  return out;
}

std::string QuoteByte(unsigned char c) {
  std::string out = "'";
  AppendEscaped(&out, c, '\'');
  out += '\'';
  return out;
}

}  // namespace bm
