// FrameWriter against a recording backend: frames pass unchanged without a
// virtio-net header; with one, TCP runs are held back and written joined,
// padding is cut, and anything else is written at once after the run.
// FrameLanes: flows written by several threads each keep their order, and
// a run held back does not depend on the buffers it came from.

#include "tap/frame_writer.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "tap/vnet_tap.h"
#include "tap/vnet_testutil.h"

namespace bm::tap {
namespace {

using testing::Bytes;

class RecordingTap : public Device {
 public:
  explicit RecordingTap(bool vnet) : vnet_(vnet), events_(1) {}
  Status Close() override { return Status::OK(); }
  EventQueue* Events() override { return &events_; }
  Status Flush() override { return Status::OK(); }
  Result<int> MTU() override { return 1500; }
  Result<std::string> Name() override { return std::string("rec"); }
  Result<size_t> Read(std::span<uint8_t>, size_t) override { return Status::Closed("no"); }
  Result<size_t> Write(std::span<const uint8_t> buf, size_t offset) override {
    std::lock_guard<std::mutex> l(mu_);
    writes.emplace_back(buf.begin() + offset, buf.end());
    return buf.size() - offset;
  }
  Offloads GetOffloads() const override { return {vnet_, vnet_ ? kTunCsum : 0u}; }
  std::vector<Bytes> writes;

 private:
  std::mutex mu_;
  const bool vnet_;
  EventQueue events_;
};

constexpr size_t kRoom = 18;  // headroom in front of each frame, as the engine has

// `f` behind kRoom bytes of headroom, with `pad` zero bytes after it.
Bytes WithRoom(const Bytes& f, size_t pad = 0) {
  Bytes b(kRoom, 0xee);
  b.insert(b.end(), f.begin(), f.end());
  b.resize(b.size() + pad, 0);
  return b;
}

// Three consecutive TCP segments of one flow.
std::vector<Bytes> Segments() {
  std::vector<Bytes> out;
  testing::Spec s;
  for (int i = 0; i < 3; i++) {
    out.push_back(testing::Build(s, testing::Payload(1000, static_cast<uint8_t>(i))));
    s.seq += 1000;
    s.id++;
  }
  return out;
}

TEST(FrameWriterTest, WithoutHeaderFramesPassAtOnce) {
  RecordingTap dev(false);
  FrameWriter w(&dev);
  for (const Bytes& f : Segments()) {
    Bytes b = WithRoom(f, 4);
    ASSERT_TRUE(w.Write(b, kRoom).ok());
  }
  EXPECT_FALSE(w.holding());
  ASSERT_EQ(dev.writes.size(), 3u);
  Bytes padded = Segments()[0];
  padded.resize(padded.size() + 4, 0);  // padding kept: the kernel drops it
  EXPECT_EQ(dev.writes[0], padded);
}

TEST(FrameWriterTest, TcpRunsAreJoinedAndOtherFramesFollowThem) {
  RecordingTap dev(true);
  FrameWriter w(&dev);
  const std::vector<Bytes> segs = Segments();
  for (const Bytes& f : segs) {
    Bytes b = WithRoom(f, 8);  // padded, as frames arrive from the overlay
    ASSERT_TRUE(w.Write(b, kRoom).ok());
  }
  EXPECT_TRUE(w.holding());
  EXPECT_TRUE(dev.writes.empty());

  // An ARP frame ends the run: the run is written first, then the frame
  // behind a zero header.
  Bytes arp(42, 0);
  arp[12] = 0x08;
  arp[13] = 0x06;
  Bytes b = WithRoom(arp);
  ASSERT_TRUE(w.Write(b, kRoom).ok());
  ASSERT_EQ(dev.writes.size(), 2u);
  Result<VnetHdr> h = ParseVnetHdr(dev.writes[0]);
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->gso_type, kGsoTcpV4);
  EXPECT_EQ(h->gso_size, 1000);
  // The joined frame cuts back into exactly the three segments.
  std::span<const uint8_t> joined = std::span<const uint8_t>(dev.writes[0]).subspan(kVnetHdrLen);
  Result<GsoPlan> plan = PlanSegments(*h, joined, 1500);
  ASSERT_TRUE(plan.ok()) << plan.status().message();
  ASSERT_EQ(plan->count, 3u);
  for (size_t i = 0; i < 3; i++) {
    Bytes seg(plan->SegmentLen(i));
    ASSERT_TRUE(WriteSegment(*plan, joined, i, seg).ok());
    EXPECT_EQ(seg, segs[i]) << i;
  }
  Bytes zero_then_arp(kVnetHdrLen, 0);
  zero_then_arp.insert(zero_then_arp.end(), arp.begin(), arp.end());
  EXPECT_EQ(dev.writes[1], zero_then_arp);
  EXPECT_FALSE(w.holding());
  EXPECT_TRUE(w.Flush().ok());
  EXPECT_EQ(dev.writes.size(), 2u);

  // A lone segment comes out unchanged behind a zero header at Flush.
  Bytes one = WithRoom(segs[0]);
  ASSERT_TRUE(w.Write(one, kRoom).ok());
  ASSERT_TRUE(w.Flush().ok());
  ASSERT_EQ(dev.writes.size(), 3u);
  Bytes zero_then_seg(kVnetHdrLen, 0);
  zero_then_seg.insert(zero_then_seg.end(), segs[0].begin(), segs[0].end());
  EXPECT_EQ(dev.writes[2], zero_then_seg);
}

TEST(FrameWriterTest, WithoutCoalescingEveryFrameGoesAtOnce) {
  RecordingTap dev(true);
  FrameWriter w(&dev, false);
  for (const Bytes& f : Segments()) {
    Bytes b = WithRoom(f, 8);
    ASSERT_TRUE(w.Write(b, kRoom).ok());
  }
  EXPECT_FALSE(w.holding());
  ASSERT_EQ(dev.writes.size(), 3u);
  const Bytes last = Segments()[2];
  Bytes zero_then_seg(kVnetHdrLen, 0);
  zero_then_seg.insert(zero_then_seg.end(), last.begin(), last.end());
  EXPECT_EQ(dev.writes[2], zero_then_seg);  // padding cut
  Bytes too_little(4, 0);
  EXPECT_FALSE(w.Write(too_little, 4).ok());
}

// The TCP segments of `writes` (super-frames cut again), as source port ->
// sequence numbers in the order written.
std::map<uint16_t, std::vector<uint32_t>> SegmentsByFlow(const std::vector<Bytes>& writes) {
  std::map<uint16_t, std::vector<uint32_t>> out;
  for (const Bytes& w : writes) {
    Result<VnetHdr> h = ParseVnetHdr(w);
    EXPECT_TRUE(h.ok());
    if (!h.ok()) continue;
    std::span<const uint8_t> frame = std::span<const uint8_t>(w).subspan(kVnetHdrLen);
    std::vector<Bytes> segs;
    if (h->gso_type == kGsoNone) {
      segs.emplace_back(frame.begin(), frame.end());
    } else {
      Result<GsoPlan> plan = PlanSegments(*h, frame, 1500);
      EXPECT_TRUE(plan.ok());
      if (!plan.ok()) continue;
      for (size_t i = 0; i < plan->count; i++) {
        Bytes seg(plan->SegmentLen(i));
        EXPECT_TRUE(WriteSegment(*plan, frame, i, seg).ok());
        segs.push_back(seg);
      }
    }
    for (const Bytes& f : segs) {
      out[static_cast<uint16_t>(f[34] << 8 | f[35])].push_back(
          static_cast<uint32_t>(f[38] << 24 | f[39] << 16 | f[40] << 8 | f[41]));
    }
  }
  return out;
}

// Six flows added segment by segment in turn, sealed twice, the lanes of
// each set written on threads of their own: every flow comes out whole
// and in order, and the last held-back runs are written by the flushing
// seal, which lists lanes that only hold a run.
TEST(FrameLanesTest, EveryFlowKeepsItsOrderAcrossThreadsAndSeals) {
  RecordingTap dev(true);
  FrameLanes lanes(&dev);
  constexpr size_t kFlows = 6, kPerSeal = 4;
  std::vector<testing::Spec> specs(kFlows);
  for (size_t f = 0; f < kFlows; f++) {
    specs[f].sport = static_cast<uint16_t>(40000 + f);
    specs[f].seq = static_cast<uint32_t>(1000000 * f);
  }
  auto write_all = [&](size_t n) {
    std::vector<std::thread> t;
    std::vector<Status> st(n);
    for (size_t j = n; j-- > 0;) t.emplace_back([&, j] { st[j] = lanes.WriteLane(j); });
    for (std::thread& th : t) th.join();
    for (const Status& s : st) EXPECT_TRUE(s.ok()) << s.message();
  };
  std::vector<Bytes> bufs;  // kept until written
  bufs.reserve(2 * kFlows * kPerSeal);
  size_t used = 0;
  for (int seal = 0; seal < 2; seal++) {
    for (size_t k = 0; k < kPerSeal; k++) {
      for (testing::Spec& s : specs) {
        bufs.push_back(
            WithRoom(testing::Build(s, testing::Payload(1000, static_cast<uint8_t>(k))), 8));
        lanes.Add(bufs.back(), kRoom);
        s.seq += 1000;
        s.id++;
      }
    }
    used = lanes.Seal(false);
    EXPECT_GT(used, 1u);  // the flows spread over lanes
    write_all(used);
  }
  // Every lane holds its flows' last run: nothing new, yet each is listed.
  const size_t held = lanes.Seal(true);
  EXPECT_EQ(held, used);
  write_all(held);
  EXPECT_EQ(lanes.Seal(true), 0u);

  std::map<uint16_t, std::vector<uint32_t>> flows = SegmentsByFlow(dev.writes);
  ASSERT_EQ(flows.size(), kFlows);
  for (size_t f = 0; f < kFlows; f++) {
    const std::vector<uint32_t>& seqs = flows[static_cast<uint16_t>(40000 + f)];
    ASSERT_EQ(seqs.size(), 2 * kPerSeal) << "flow " << f;
    for (size_t i = 0; i < seqs.size(); i++) {
      EXPECT_EQ(seqs[i], 1000000 * f + 1000 * i) << "flow " << f << " segment " << i;
    }
  }
}

// Frames are written from their buffers only while their lane is written:
// a run held back afterwards is the lane's own copy, so the buffers may be
// reused before the flush.
TEST(FrameLanesTest, HeldRunOutlivesTheBuffersItCameFrom) {
  RecordingTap dev(true);
  FrameLanes lanes(&dev);
  const std::vector<Bytes> segs = Segments();
  std::vector<Bytes> bufs;
  for (const Bytes& f : segs) bufs.push_back(WithRoom(f, 8));
  for (Bytes& b : bufs) lanes.Add(b, kRoom);
  ASSERT_EQ(lanes.Seal(false), 1u);
  ASSERT_TRUE(lanes.WriteLane(0).ok());
  EXPECT_TRUE(dev.writes.empty());  // held back
  for (Bytes& b : bufs) std::fill(b.begin(), b.end(), 0x5a);
  ASSERT_EQ(lanes.Seal(true), 1u);
  ASSERT_TRUE(lanes.WriteLane(0).ok());
  ASSERT_EQ(dev.writes.size(), 1u);
  std::map<uint16_t, std::vector<uint32_t>> flows = SegmentsByFlow(dev.writes);
  ASSERT_EQ(flows.size(), 1u);
  EXPECT_EQ(flows.begin()->second.size(), segs.size());
  // The joined frame cuts back into exactly the segments added.
  Result<VnetHdr> h = ParseVnetHdr(dev.writes[0]);
  ASSERT_TRUE(h.ok());
  std::span<const uint8_t> joined = std::span<const uint8_t>(dev.writes[0]).subspan(kVnetHdrLen);
  Result<GsoPlan> plan = PlanSegments(*h, joined, 1500);
  ASSERT_TRUE(plan.ok());
  ASSERT_EQ(plan->count, segs.size());
  for (size_t i = 0; i < segs.size(); i++) {
    Bytes seg(plan->SegmentLen(i));
    ASSERT_TRUE(WriteSegment(*plan, joined, i, seg).ok());
    EXPECT_EQ(seg, segs[i]) << i;
  }
}

}  // namespace
}  // namespace bm::tap
