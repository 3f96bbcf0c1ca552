// Reading the headers of an Ethernet frame: big-endian fields, the
// EtherTypes and IP protocols the offload and flow code looks at, and the
// EtherType behind at most one 802.1Q tag.  Header-only; nothing here
// reads past the bytes it is given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace bm::tap {

inline constexpr uint16_t kEtherIPv4 = 0x0800;
inline constexpr uint16_t kEtherIPv6 = 0x86dd;
inline constexpr uint16_t kEtherVlan = 0x8100;
inline constexpr uint8_t kProtoTcp = 6;
inline constexpr uint8_t kProtoUdp = 17;

inline uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t Get32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// Where the payload of the Ethernet frame `f` starts (14, or 18 behind one
// 802.1Q tag), with its EtherType in *type; 0 when `f` is too short for
// its header.
inline size_t EthernetPayload(std::span<const uint8_t> f, uint16_t* type) {
  if (f.size() < 14) return 0;
  *type = Get16(&f[12]);
  if (*type != kEtherVlan) return 14;
  if (f.size() < 18) return 0;
  *type = Get16(&f[16]);
  return 18;
}

}  // namespace bm::tap
