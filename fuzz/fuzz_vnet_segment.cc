// Arbitrary virtio-net headers and frames through the segmenter, the
// checksum completion and the coalescer: no crash, no read or write outside
// the buffers, and whatever is planned is written within the MTU and
// carries the frame's payload exactly once.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tap/vnet_offload.h"

using namespace bm::tap;

static void Require(bool ok) {
  if (!ok) std::abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kVnetHdrLen + 2) return 0;
  auto hdr = ParseVnetHdr(std::span(data, kVnetHdrLen));
  const size_t mtu = size_t{data[kVnetHdrLen]} << 8 | data[kVnetHdrLen + 1];
  std::span<const uint8_t> frame(data + kVnetHdrLen + 2, size - kVnetHdrLen - 2);
  static std::vector<uint8_t> out(kMaxSuperFrame), co_buf(kVnetHdrLen + kMaxSuperFrame);
  TcpCoalescer co(co_buf);
  co.Add(frame);
  if (!hdr.ok()) return 0;

  std::vector<uint8_t> copy(frame.begin(), frame.end());
  (void)CompleteChecksum(*hdr, copy);

  auto plan = PlanSegments(*hdr, frame, mtu);
  if (!plan.ok()) return 0;
  const bool gso = (hdr->gso_type & ~kGsoEcn) != kGsoNone;
  size_t carried = 0;
  for (size_t i = 0; i < plan->count; ++i) {
    auto n = WriteSegment(*plan, frame, i, out);
    Require(n.ok());
    Require(*n == plan->SegmentLen(i));
    if (gso) {
      Require(*n - plan->l3 <= mtu);
      carried += *n - plan->payload;
      // The segments of one TCP flow are what the coalescer joins.
      std::span<const uint8_t> seg(out.data(), *n);
      if (!co.Add(seg)) {
        co.Take();
        co.Add(seg);
      }
    }
  }
  if (gso) Require(carried == frame.size() - plan->payload);
  auto joined = co.Take();
  if (!joined.empty()) Require(ParseVnetHdr(joined).ok());
  return 0;
}
