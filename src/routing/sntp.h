// A small SNTP client: one request/response exchange with an NTP server.
//
// The request is a version-4 client packet whose transmit time stamp is a
// random nonce; the answer is accepted only when it comes from the queried
// address, is a server-mode packet, echoes the nonce, and the server claims
// to be synchronised (stratum 1..15, leap indicator not "alarm").  Offset
// and round-trip time are those of the standard on-wire calculation:
//   offset = ((T2 - T1) + (T3 - T4)) / 2
//   rtt    = (T4 - T1) - (T3 - T2)       (never below zero)
// with T1/T4 our send/receive times and T2/T3 the server's receive/transmit
// times.  T4 is measured as T1 plus the monotonic time elapsed, so a clock
// step during the exchange cannot distort the result.
#pragma once

#include <string>

#include "common/gotime.h"
#include "common/status.h"

namespace bm {

struct SntpResult {
  Duration clock_offset = 0;  // add to the local clock to match the server
  Duration rtt = 0;
};

// Queries `server` ("host", "host:port", "[v6addr]:port" or a bare IPv6
// address; port 123 by default).  The whole exchange, including waiting for
// the answer, is bounded by `timeout` (name resolution excepted).
Result<SntpResult> SntpQuery(const std::string& server, Duration timeout);

}  // namespace bm
