// Frames for tests of the offload paths: Ethernet frames carrying TCP or
// UDP over IPv4 or IPv6, with checksums computed byte by byte (big-endian
// words), independently of the module's own word-wise sums.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tap/vnet_offload.h"

namespace bm::tap::testing {

using Bytes = std::vector<uint8_t>;

inline constexpr uint8_t kFin = 0x01, kSyn = 0x02, kPsh = 0x08, kAck = 0x10, kCwr = 0x80;

inline uint32_t SumBE(const Bytes& b, size_t from, size_t to, uint32_t acc = 0) {
  for (size_t i = from; i < to; i += 2) acc += (b[i] << 8) | (i + 1 < to ? b[i + 1] : 0);
  return acc;
}
inline uint16_t FoldBE(uint32_t acc) {
  while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
  return static_cast<uint16_t>(acc);
}
inline void Put16(Bytes& b, size_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}
inline void Put32(Bytes& b, size_t at, uint32_t v) {
  Put16(b, at, v >> 16);
  Put16(b, at + 2, v);
}

struct Spec {
  bool ipv6 = false;
  bool udp = false;
  bool vlan = false;
  uint16_t id = 0xfff0;  // wraps during longer bursts
  uint32_t seq = 0xfffff000;
  uint32_t ack = 77;
  uint8_t flags = kAck;
  uint16_t window = 502;
  uint8_t ttl = 64;
  uint16_t sport = 40000;
  Bytes options = {};  // TCP options, a multiple of 4 bytes
};

inline Bytes Payload(size_t n, uint8_t seed = 1) {
  Bytes p(n);
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
  return p;
}

// An Ethernet frame for `s` carrying `payload`.  With `partial`, the L4
// checksum field holds the pseudo-header sum only, as the kernel leaves it
// for NEEDS_CSUM; otherwise the full checksum.
inline Bytes Build(const Spec& s, const Bytes& payload, bool partial = false) {
  Bytes f = {0x02, 0, 0, 0, 0, 2, 0x02, 0, 0, 0, 0, 1};
  if (s.vlan) f.insert(f.end(), {0x81, 0x00, 0x00, 0x07});
  f.insert(f.end(), {0, 0});
  Put16(f, f.size() - 2, s.ipv6 ? 0x86dd : 0x0800);
  const size_t l3 = f.size();
  const size_t iphl = s.ipv6 ? 40 : 20;
  const size_t l4hl = s.udp ? 8 : 20 + s.options.size();
  const size_t l4len = l4hl + payload.size();
  f.resize(l3 + iphl + l4hl);
  uint8_t proto = s.udp ? 17 : 6;
  if (s.ipv6) {
    f[l3] = 0x60;
    f[l3 + 1] = 0x01;  // flow label bits
    Put16(f, l3 + 4, static_cast<uint32_t>(l4len));
    f[l3 + 6] = proto;
    f[l3 + 7] = s.ttl;
    for (int i = 0; i < 16; ++i) f[l3 + 8 + i] = static_cast<uint8_t>(0xfd + i);
    for (int i = 0; i < 16; ++i) f[l3 + 24 + i] = static_cast<uint8_t>(0xa0 + i);
  } else {
    f[l3] = 0x45;
    Put16(f, l3 + 2, static_cast<uint32_t>(iphl + l4len));
    Put16(f, l3 + 4, s.id);
    f[l3 + 6] = 0x40;  // DF
    f[l3 + 8] = s.ttl;
    f[l3 + 9] = proto;
    Put32(f, l3 + 12, 0x0a900001);
    Put32(f, l3 + 16, 0x0a900102);
    Put16(f, l3 + 10, static_cast<uint16_t>(~FoldBE(SumBE(f, l3, l3 + 20))));
  }
  const size_t l4 = l3 + iphl;
  Put16(f, l4, s.sport);
  Put16(f, l4 + 2, 5201);
  size_t csum_at;
  if (s.udp) {
    Put16(f, l4 + 4, static_cast<uint32_t>(l4len));
    csum_at = l4 + 6;
  } else {
    Put32(f, l4 + 4, s.seq);
    Put32(f, l4 + 8, s.ack);
    f[l4 + 12] = static_cast<uint8_t>((l4hl / 4) << 4);
    f[l4 + 13] = s.flags;
    Put16(f, l4 + 14, s.window);
    std::copy(s.options.begin(), s.options.end(), f.begin() + l4 + 20);
    csum_at = l4 + 16;
  }
  f.insert(f.end(), payload.begin(), payload.end());
  // Pseudo-header.
  uint32_t ps = s.ipv6 ? SumBE(f, l3 + 8, l3 + 40) : SumBE(f, l3 + 12, l3 + 20);
  ps += proto + static_cast<uint32_t>(l4len >> 16) + static_cast<uint32_t>(l4len & 0xffff);
  if (partial) {
    Put16(f, csum_at, FoldBE(ps));
  } else {
    uint16_t c = static_cast<uint16_t>(~FoldBE(SumBE(f, l4, f.size(), ps)));
    Put16(f, csum_at, c == 0 ? 0xffff : c);
  }
  return f;
}

inline size_t L4Offset(const Spec& s) { return (s.vlan ? 18 : 14) + (s.ipv6 ? 40 : 20); }

inline VnetHdr GsoHdr(const Spec& s, uint16_t gso_size) {
  VnetHdr h;
  h.flags = kVnetNeedsCsum;
  h.gso_type = s.udp ? kGsoUdpL4 : s.ipv6 ? kGsoTcpV6 : kGsoTcpV4;
  h.gso_size = gso_size;
  h.csum_start = static_cast<uint16_t>(L4Offset(s));
  h.csum_offset = s.udp ? 6 : 16;
  h.hdr_len = static_cast<uint16_t>(L4Offset(s) + (s.udp ? 8 : 20 + s.options.size()));
  return h;
}

}  // namespace bm::tap::testing
