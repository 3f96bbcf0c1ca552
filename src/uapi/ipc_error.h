// Results of control-socket requests.  Every failed request is answered with
// "errno=<code>" where code is one of the negative values below; the text
// ("IPC error <code>: <cause>") goes to the log.
#pragma once

#include <cstdint>
#include <string>

#include "common/status.h"

namespace bm {

constexpr int64_t IpcErrorIO = -5;          // reading the request or writing the reply failed
constexpr int64_t IpcErrorInvalid = -22;    // invalid key or value
constexpr int64_t IpcErrorUnknown = -55;    // any other failure
constexpr int64_t IpcErrorProtocol = -71;   // malformed line
constexpr int64_t IpcErrorPortInUse = -98;  // applying the port or the firewall mark failed

struct [[nodiscard]] IPCError {
  int64_t code = 0;  // 0: success
  Status err;

  static IPCError OK() { return {}; }
  static IPCError Make(int64_t code, std::string msg) {
    return {code, Status::Error(std::move(msg))};
  }
  // `msg` + cause's text, keeping the cause.
  static IPCError Wrap(int64_t code, std::string msg, const Status& cause) {
    return {code, Status::Wrap(std::move(msg), cause)};
  }

  bool ok() const { return code == 0; }
  // "IPC error <code>: <cause>"
  std::string Text() const;
};

// Go-style quoting used in the protocol's error texts: %q of a string
// ("a\nb" with escapes) and of a single byte ('x', '\x00').
std::string QuoteString(const std::string& s);
std::string QuoteByte(unsigned char c);

}  // namespace bm
