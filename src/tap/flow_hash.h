// FlowHash: a number that is the same for every frame of one flow.
//
// A multi-queue TAP interface sends each flow the host transmits to the
// queue where the engine last wrote a frame of that flow (the kernel keeps
// a small table of flows for this).  Writing every frame of a flow through
// the queue its hash selects therefore both keeps the flow on one queue
// and spreads different flows over the queues, and with them over the
// engine's interface readers.
//
// The flow is the IP protocol with the addresses and, for TCP and UDP
// (unfragmented IPv4, IPv6 without extension headers), the ports.  Frames
// that are not IP, or too short to tell, hash to 0.  The input is an
// Ethernet frame with at most one 802.1Q tag.  Reads nothing beyond
// `frame`, allocates nothing.
#pragma once

#include <cstdint>
#include <span>

namespace bm::tap {

uint32_t FlowHash(std::span<const uint8_t> frame);

}  // namespace bm::tap
