#include "tap/flow_hash.h"

#include <cstring>

#include "tap/frame_fields.h"

namespace bm::tap {
namespace {

// Mixes `n` bytes into `h` 4 at a time (n is a multiple of 4 here).
uint64_t Mix(uint64_t h, const uint8_t* p, size_t n) {
  for (size_t i = 0; i + 4 <= n; i += 4) {
    uint32_t w;
    std::memcpy(&w, p + i, 4);
    h = (h ^ w) * 0x9E3779B97F4A7C15ull;
    h ^= h >> 29;
  }
  return h;
}

}  // namespace

uint32_t FlowHash(std::span<const uint8_t> f) {
  uint16_t type;
  const size_t l3 = EthernetPayload(f, &type);
  if (l3 == 0) return 0;
  uint64_t h = 0x243F6A8885A308D3ull;
  uint8_t proto;
  size_t l4;
  if (type == kEtherIPv4) {
    if (f.size() < l3 + 20 || (f[l3] >> 4) != 4) return 0;
    const size_t ihl = static_cast<size_t>(f[l3] & 0x0f) * 4;
    if (ihl < 20) return 0;
    proto = f[l3 + 9];
    h = Mix(h, &f[l3 + 12], 8);
    // Later fragments carry no ports; the first must hash like them.
    const bool fragment = (Get16(&f[l3 + 6]) & 0x3fff) != 0;
    l4 = fragment ? 0 : l3 + ihl;
  } else if (type == kEtherIPv6) {
    if (f.size() < l3 + 40 || (f[l3] >> 4) != 6) return 0;
    proto = f[l3 + 6];
    h = Mix(h, &f[l3 + 8], 32);
    l4 = l3 + 40;
  } else {
    return 0;
  }
  h = (h ^ proto) * 0x9E3779B97F4A7C15ull;
  if (l4 != 0 && (proto == kProtoTcp || proto == kProtoUdp) && f.size() >= l4 + 4) {
    h = Mix(h, &f[l4], 4);
  }
  h ^= h >> 32;
  uint32_t out = static_cast<uint32_t>(h);
  return out == 0 ? 1 : out;
}

}  // namespace bm::tap
