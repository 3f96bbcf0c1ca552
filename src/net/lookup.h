// Resolving "host:port" text for a peer's endpoint, honouring the node's
// enabled address families and its family preference.
#pragma once

#include <string>

#include "common/config.h"
#include "common/status.h"

namespace bm::net {

struct LookupResult {
  std::string network;  // "udp4", "udp6" or "udp": the family that worked
  std::string addr;     // "1.2.3.4:5" or "[fd00::1]:5"
};

// Tries the networks in the order the families and `prefer` (0, 4 or 6)
// dictate; each try resolves the host and connects a UDP socket (nothing is
// sent), which also fails when there is no route of that family.  The first
// success wins; otherwise the last error is returned.
//   both enabled, prefer 0: "udp"; 4: "udp4","udp6","udp"; 6: "udp6","udp4","udp";
//   other: "unknown address family:<prefer>"; one enabled: that family only;
//   none: "no EnabledAf:{false false}".
Result<LookupResult> LookupIP(const std::string& host_port, EnabledAf af, int prefer);

// Splits "host:port" / "[host]:port" (Go's net.SplitHostPort rules).
Status SplitHostPort(const std::string& text, std::string* host, std::string* port);

}  // namespace bm::net
