// FrameWriter against a recording backend: frames pass unchanged without a
// virtio-net header; with one, TCP runs are held back and written joined,
// padding is cut, and anything else is written at once after the run.

#include "tap/frame_writer.h"

#include <gtest/gtest.h>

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
    writes.emplace_back(buf.begin() + offset, buf.end());
    return buf.size() - offset;
  }
  Offloads GetOffloads() const override { return {vnet_, vnet_ ? kTunCsum : 0u}; }
  std::vector<Bytes> writes;

 private:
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

}  // namespace
}  // namespace bm::tap
