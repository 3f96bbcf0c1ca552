// The TAP offload work per byte: a 64 KB TCP super-frame cut into frames
// for a 1400-byte MTU, those frames joined back, and a checksum completed.
// Bytes/s count TCP payload.

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "tap/vnet_offload.h"

namespace {

using namespace bm::tap;

// Counts from the IP header on, so the output buffer below adds 14 bytes for Ethernet.
constexpr size_t kMtu = 1400;

// A TSO super-frame as the kernel hands it over: Ethernet, IPv4 or IPv6,
// TCP with the timestamp option, `payload` bytes.  The checksum fields
// are left as they are; the segmenter recomputes them.
struct Super {
  std::vector<uint8_t> frame;
  VnetHdr hdr;
};

// The payload must not wrap the 16-bit length fields: at most 65535 - 52 bytes for IPv4, whose
// total includes its own header, and 65535 - 32 for IPv6, which counts only TCP.
Super MakeSuper(bool ipv6, size_t payload) {
  Super s;
  auto& f = s.frame;
  const size_t l3 = 14, iphl = ipv6 ? 40 : 20, l4 = l3 + iphl, thl = 32;
  f.assign(l4 + thl + payload, 0);
  f[0] = 2;
  f[6] = 2;
  f[12] = ipv6 ? 0x86 : 0x08;
  f[13] = ipv6 ? 0xdd : 0x00;
  const size_t l4_len = thl + payload;
  if (ipv6) {
    f[l3] = 0x60;
    f[l3 + 4] = static_cast<uint8_t>(l4_len >> 8);
    f[l3 + 5] = static_cast<uint8_t>(l4_len);
    f[l3 + 6] = 6;
    f[l3 + 7] = 64;
  } else {
    f[l3] = 0x45;
    f[l3 + 2] = static_cast<uint8_t>((20 + l4_len) >> 8);
    f[l3 + 3] = static_cast<uint8_t>(20 + l4_len);
    f[l3 + 6] = 0x40;
    f[l3 + 8] = 64;
    f[l3 + 9] = 6;
  }
  // Fills both addresses in one run, bytes 12 to 19 of the IPv4 header or 8 to 39 of the IPv6 one.
  for (size_t i = l3 + (ipv6 ? 8 : 12); i < l4; ++i) f[i] = static_cast<uint8_t>(i);
  f[l4 + 1] = 1;
  f[l4 + 3] = 2;
  f[l4 + 12] = (thl / 4) << 4;
  f[l4 + 13] = 0x10;  // ACK
  f[l4 + 20] = 1;
  f[l4 + 21] = 1;
  f[l4 + 22] = 8;
  f[l4 + 23] = 10;
  for (size_t i = l4 + thl; i < f.size(); ++i) f[i] = static_cast<uint8_t>(i * 7);
  s.hdr.flags = kVnetNeedsCsum;
  s.hdr.gso_type = ipv6 ? kGsoTcpV6 : kGsoTcpV4;
  // A full segment of this size is 1448 + 52 = 1500 bytes over IPv4, more than kMtu, so the MTU
  // has to limit the cut.
  s.hdr.gso_size = 1448;
  s.hdr.csum_start = static_cast<uint16_t>(l4);
  s.hdr.csum_offset = 16;
  s.hdr.hdr_len = static_cast<uint16_t>(l4 + thl);
  return s;
}

size_t PayloadOf(const Super& s) { return s.frame.size() - s.hdr.hdr_len; }

void BM_SegmentSuperFrame(benchmark::State& state) {
  // 72 is the IPv6 plus TCP header size (40 + 32), so the IPv6 packet is exactly 65535 bytes and
  // both runs carry the same payload.
  Super s = MakeSuper(state.range(0) != 0, 65535 - 72);
  std::vector<uint8_t> out(kMtu + 14);
  for (auto _ : state) {
    auto plan = PlanSegments(s.hdr, s.frame, kMtu);
    for (size_t i = 0; i < plan->count; ++i) {
      auto n = WriteSegment(*plan, s.frame, i, out);
      benchmark::DoNotOptimize(n);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * PayloadOf(s)));
}
BENCHMARK(BM_SegmentSuperFrame)->ArgName("ipv6")->Arg(0)->Arg(1);

void BM_CoalesceSegments(benchmark::State& state) {
  Super s = MakeSuper(state.range(0) != 0, 65535 - 72);
  auto plan = PlanSegments(s.hdr, s.frame, kMtu);
  std::vector<std::vector<uint8_t>> segs;
  for (size_t i = 0; i < plan->count; ++i) {
    // Sized exactly, because Add later takes the whole vector as the frame.
    std::vector<uint8_t> out(plan->SegmentLen(i));
    (void)WriteSegment(*plan, s.frame, i, out);
    segs.push_back(std::move(out));
  }
  std::vector<uint8_t> buf(kVnetHdrLen + kMaxSuperFrame);
  size_t joined = 0;
  for (auto _ : state) {
    // A fresh coalescer starts each pass with nothing held, while the reused buffer keeps its
    // allocation out of the timing.
    TcpCoalescer co(buf);
    for (const auto& f : segs) joined += co.Add(f) ? 1 : 0;
    benchmark::DoNotOptimize(co.Take());
  }
  // A refused segment means less joining than the byte count claims, so the run is reported as an
  // error.
  if (joined != state.iterations() * segs.size()) state.SkipWithError("a segment did not join");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * PayloadOf(s)));
}
BENCHMARK(BM_CoalesceSegments)->ArgName("ipv6")->Arg(0)->Arg(1);

void BM_CompleteChecksum(benchmark::State& state) {
  Super s = MakeSuper(false, static_cast<size_t>(state.range(0)));
  s.hdr.gso_type = kGsoNone;
  for (auto _ : state) {
    benchmark::DoNotOptimize(CompleteChecksum(s.hdr, s.frame));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * PayloadOf(s)));
}
// 1348 fills a 1400-byte MTU after 52 header bytes; 65535 - 52 is the largest payload the IPv4
// length field allows.
BENCHMARK(BM_CompleteChecksum)->ArgName("payload")->Arg(1348)->Arg(65535 - 52);

}  // namespace
