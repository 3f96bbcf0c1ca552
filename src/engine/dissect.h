// Human-readable dissection of an Ethernet frame, printed after the
// "Normal:" send and receive lines.  One line per layer:
//
//   Ethernet dst=ff:ff:ff:ff:ff:ff src=02:00:00:00:00:01 type=ARP(0x0806)
//   ARP request who-has 10.0.0.2 tell 10.0.0.1 (sender 02:00:00:00:00:01)
//
// Knows Ethernet (with 802.1Q/802.1ad tags), ARP, IPv4, IPv6 (skipping
// common extension headers), ICMP, ICMPv6, TCP and UDP; anything else is
// shown as payload length.  Never reads outside [frame, frame + len) and
// accepts any bytes: truncated or malformed layers are reported as such.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace bm {

// The dissection, lines joined by "\n", ending with "\n".
std::string DissectFrame(const uint8_t* frame, size_t len);

}  // namespace bm
