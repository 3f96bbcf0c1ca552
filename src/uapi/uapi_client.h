// The client side of the control socket: what an operator's tool needs to
// read a running node's state.
//
// The node answers in hex (keys) and raw counters; turning that into a
// report for a person or a script is node_view.h's job.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"
#include "uapi/uapi_device.h"

namespace bm {

// Longest get answer a client accepts (a node with thousands of peers stays
// far below it); a longer one is refused instead of filling memory.
constexpr size_t kUapiMaxReply = 16 << 20;

// Sends "get=1" to the socket at `path` and returns the answer up to and
// including its status line.  Errors name the path and the likely cause: no
// such socket (node not running, other socket directory), permission denied
// (the socket is its owner's only), nobody serving (a stale file), no
// complete answer within `timeout_ms`.
Result<std::string> UapiGetRaw(const std::string& path, int timeout_ms = 5000);

// Parses a get answer.  A non-zero "errno=" is an error; unknown keys are
// skipped (a newer node may send more); malformed values of known keys are
// errors naming the line.
Result<UapiDeviceStatus> ParseUapiGetReply(std::string_view reply);

// The node names of the sockets ("<name>.sock") in `dir`, sorted.  A
// missing directory gives an empty list.
Result<std::vector<std::string>> ListUapiSockets(const std::string& dir);

}  // namespace bm
