// The offload helpers against frames built here, with checksums computed
// here byte by byte (big-endian words), independently of the module's own
// word-wise sums.

#include "tap/vnet_offload.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "tap/vnet_testutil.h"

namespace bm::tap {
namespace {

using namespace testing;  // NOLINT

// Writes a header whose fields have distinct values, compares the raw bytes, then parses them
// back, so that a byte-order mistake made alike in both directions still shows. The table after it
// covers which headers the parser takes or refuses.
TEST(VnetHdrTest, ParsesWritesAndRejects) {
  VnetHdr h;
  h.flags = kVnetNeedsCsum;
  h.gso_type = kGsoTcpV6 | kGsoEcn;
  h.hdr_len = 0x1234;
  h.gso_size = 1448;
  h.csum_start = 54;
  h.csum_offset = 16;
  uint8_t b[kVnetHdrLen];
  PutVnetHdr(h, b);
  // Multi-byte fields are little-endian: 0x1234 becomes 0x34, 0x12 and 1448 (0x05a8) becomes 0xa8,
  // 0x05. The second byte, 0x84, is the TCPv6 type 4 with the ECN bit 0x80.
  const uint8_t want[kVnetHdrLen] = {1, 0x84, 0x34, 0x12, 0xa8, 0x05, 54, 0, 16, 0};
  EXPECT_EQ(0, std::memcmp(b, want, kVnetHdrLen));
  auto back = ParseVnetHdr(b);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->gso_type, h.gso_type);
  EXPECT_EQ(back->hdr_len, h.hdr_len);
  EXPECT_EQ(back->gso_size, h.gso_size);
  EXPECT_EQ(back->csum_start, h.csum_start);
  EXPECT_EQ(back->csum_offset, h.csum_offset);

  // The first input is nine bytes, one short of a header. The others are full length and differ in
  // the flags byte or the GSO type byte, so the verdict hangs on those two.
  struct Case {
    const char* name;
    Bytes in;
    bool ok;
  } cases[] = {
      {"short", {0, 0, 0, 0, 0, 0, 0, 0, 0}, false},
      {"zero", Bytes(kVnetHdrLen), true},
      {"data valid", {2, 0, 0, 0, 0, 0, 0, 0, 0, 0}, true},
      {"unknown flag", {4, 0, 0, 0, 0, 0, 0, 0, 0, 0}, false},
      {"udp l4", {1, 5, 0, 0, 0, 0, 0, 0, 0, 0}, true},
      {"unknown gso 2", {0, 2, 0, 0, 0, 0, 0, 0, 0, 0}, false},
      {"unknown gso 6", {0, 6, 0, 0, 0, 0, 0, 0, 0, 0}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseVnetHdr(c.in).ok(), c.ok) << c.name;
}

TEST(VnetOffloadTest, CompletesPartialChecksums) {
  // The sum covers the L4 header as well as the payload: 12 bytes behind a 20-byte TCP header make
  // exactly 32, and 43 make 63, one block and 31 bytes. Odd payloads leave a last byte to be
  // padded with zero.
  struct Case {
    const char* name;
    Spec s;
    size_t payload;
  } cases[] = {
      {"tcp4", {}, 100},
      {"tcp4 odd", {}, 101},
      {"tcp6", {.ipv6 = true}, 999},
      {"udp4", {.udp = true}, 1},
      {"udp6 vlan", {.ipv6 = true, .udp = true, .vlan = true}, 0},
      // Summed lengths around the 32-byte blocks of the bulk loop, and the
      // largest IPv4 TCP packet.
      {"tcp4 one block", {}, 12},
      {"tcp4 block and 31", {}, 43},
      {"tcp6 full frame", {.ipv6 = true}, 1360},
      {"tcp4 largest", {}, 65535 - 40},
  };
  for (const auto& c : cases) {
    // The same frame is built twice, once with the full checksum and once with the pseudo-header
    // sum only. Completing the second must give the first, byte for byte, so a change to any other
    // field fails too.
    Bytes want = Build(c.s, Payload(c.payload));
    Bytes f = Build(c.s, Payload(c.payload), /*partial=*/true);
    VnetHdr h = GsoHdr(c.s, 0);
    // GsoHdr always sets a segmentation type; clearing it leaves a header that asks for the
    // checksum alone.
    h.gso_type = kGsoNone;
    ASSERT_TRUE(CompleteChecksum(h, f).ok()) << c.name;
    EXPECT_EQ(f, want) << c.name;

    // As the one frame of a plan without segmentation.
    Bytes partial = Build(c.s, Payload(c.payload), true);
    auto plan = PlanSegments(h, partial, 100);  // the MTU does not matter here
    ASSERT_TRUE(plan.ok()) << c.name;
    ASSERT_EQ(plan->count, 1u);
    Bytes out(plan->SegmentLen(0));
    ASSERT_TRUE(WriteSegment(*plan, partial, 0, out).ok());
    EXPECT_EQ(out, want) << c.name;
  }
  // Without the flag nothing changes; positions beyond the frame are errors.
  Bytes f = Build({}, Payload(10), true);
  Bytes copy = f;
  EXPECT_TRUE(CompleteChecksum(VnetHdr{}, f).ok());
  EXPECT_EQ(f, copy);
  // The checksum field is two bytes wide, so a start at the last byte of the frame leaves no room
  // for it even at offset 0.
  VnetHdr bad{.flags = kVnetNeedsCsum, .csum_start = static_cast<uint16_t>(f.size() - 1)};
  EXPECT_FALSE(CompleteChecksum(bad, f).ok());
  // Here the start is right (14 + 20 = 34) and the offset is at fault. The frame has 64 bytes, so
  // the offset is 29 and the field would take bytes 63 and 64, the second just past the end.
  bad.csum_start = 34;
  bad.csum_offset = static_cast<uint16_t>(f.size() - 35);
  EXPECT_FALSE(CompleteChecksum(bad, f).ok());
}

// The frames a super-frame of `total` payload bytes must become, built
// one by one.
std::vector<Bytes> ExpectedSegments(const Spec& s, const Bytes& payload, size_t seg) {
  std::vector<Bytes> out;
  // Rounds up, and an empty payload still makes one frame. 10000 bytes at 1360 give (10000 + 1359)
  // / 1360 = 8 frames, the last with 480 bytes.
  size_t count = payload.empty() ? 1 : (payload.size() + seg - 1) / seg;
  for (size_t k = 0; k < count; ++k) {
    Spec p = s;
    // The casts let both counters wrap as they do on the wire. With the default Spec the id passes
    // 0xffff at the 17th frame, and the sequence number passes 2^32 after 4096 payload bytes.
    p.id = static_cast<uint16_t>(s.id + k);
    p.seq = s.seq + static_cast<uint32_t>(k * seg);
    // FIN and PSH belong to the end of the data, so only the last frame keeps them; CWR belongs to
    // its start, so only the first one does.
    if (k + 1 < count) p.flags &= static_cast<uint8_t>(~(kFin | kPsh));
    if (k > 0) p.flags &= static_cast<uint8_t>(~kCwr);
    size_t from = k * seg, to = std::min(payload.size(), from + seg);
    out.push_back(Build(p, Bytes(payload.begin() + from, payload.begin() + to)));
  }
  return out;
}

TEST(VnetOffloadTest, SegmentsSuperFrames) {
  const Bytes ts = {1, 1, 8, 10, 0, 0, 0, 1, 0, 0, 0, 2};  // NOP NOP timestamps
  // For TCP want_seg is the smaller of gso_size and what the MTU leaves after the headers: 1400 -
  // 20 - 20 = 1360, 1348 with the 12 bytes of timestamps, 1340 over IPv6. A gso_size of 0 leaves
  // the choice to the MTU. UDP keeps gso_size as it is, since it sets the datagram boundaries; at
  // MTU 1028 a 1000-byte datagram with its 28 header bytes just fits.
  struct Case {
    const char* name;
    Spec s;
    size_t payload;
    uint16_t gso_size;
    size_t mtu;
    size_t want_seg;  // payload bytes per frame
  } cases[] = {
      {"tcp4 by gso_size", {.flags = kAck | kPsh}, 10000, 1448, 1500, 1448},
      {"tcp4 by mtu", {.flags = kAck | kPsh | kFin}, 10000, 1448, 1400, 1360},
      {"tcp4 options cwr", {.flags = kAck | kCwr, .options = ts}, 4000, 0, 1400, 1348},
      {"tcp4 exact multiple", {}, 1360 * 3, 1360, 1400, 1360},
      {"tcp4 one short", {}, 10, 1448, 1400, 1360},
      {"tcp4 no payload", {.flags = kAck | kFin}, 0, 1448, 1400, 1360},
      {"tcp6 vlan", {.ipv6 = true, .vlan = true, .flags = kAck | kPsh}, 65000, 1428, 1400, 1340},
      {"tcp4 largest", {}, 65535 - 40, 1448, 1400, 1360},
      {"udp4", {.udp = true}, 3000, 1000, 1400, 1000},
      {"udp4 ragged", {.udp = true}, 2501, 1000, 1028, 1000},
      {"udp6", {.ipv6 = true, .udp = true}, 5000, 1200, 1400, 1200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes payload = Payload(c.payload, static_cast<uint8_t>(c.payload));
    Bytes super = Build(c.s, payload, /*partial=*/true);
    VnetHdr h = GsoHdr(c.s, c.gso_size);
    auto plan = PlanSegments(h, super, c.mtu);
    ASSERT_TRUE(plan.ok()) << plan.status().message();
    EXPECT_EQ(plan->seg_payload, c.want_seg);
    auto want = ExpectedSegments(c.s, payload, c.want_seg);
    ASSERT_EQ(plan->count, want.size());
    // One buffer serves every frame of the case and is larger than any of them, so bytes of
    // earlier frames stay behind the current one. Comparisons must stop at the returned length.
    Bytes out(2000);
    for (size_t i = 0; i < plan->count; ++i) {
      ASSERT_EQ(plan->SegmentLen(i), want[i].size());
      auto n = WriteSegment(*plan, super, i, out);
      ASSERT_TRUE(n.ok()) << n.status().message();
      ASSERT_EQ(*n, want[i].size());
      // The MTU counts from the IP header on, so the Ethernet header is taken off first: 14 bytes,
      // or 18 with a VLAN tag.
      EXPECT_LE(*n - (c.s.vlan ? 18 : 14), c.mtu);
      ASSERT_TRUE(std::equal(want[i].begin(), want[i].end(), out.begin())) << "frame " << i;
    }
    // Both limits are checked at their edge: the first index past the plan, and a buffer one byte
    // shorter than the frame.
    EXPECT_FALSE(WriteSegment(*plan, super, plan->count, out).ok());
    EXPECT_FALSE(WriteSegment(*plan, super, 0, std::span(out).first(plan->SegmentLen(0) - 1)).ok());
  }
}

TEST(VnetOffloadTest, RefusesWhatItCannotSegment) {
  const Spec tcp4, tcp6{.ipv6 = true}, udp4{.udp = true};
  Bytes t4 = Build(tcp4, Payload(3000), true);
  Bytes t6 = Build(tcp6, Payload(3000), true);
  Bytes u4 = Build(udp4, Payload(3000), true);
  Bytes frag = t4;
  // Byte 6 of the IPv4 header holds the flags; Build sets only 0x40 (do not fragment) there.
  frag[14 + 6] |= 0x20;  // more fragments
  Bytes longer = t4;
  longer.push_back(0);  // trailing byte the IP length does not cover
  Bytes icmp = t4;
  // Byte 9 of the IPv4 header is the protocol, and 1 is ICMP.
  icmp[14 + 9] = 1;
  Bytes arp(60);
  arp[12] = 0x08;
  arp[13] = 0x06;
  // Cases point at the frames above, which must outlive the table. Two rows turn on sizes: a
  // 1400-byte UDP segment needs 1428 bytes of IP packet and may not be cut smaller as TCP would
  // be, and an MTU of 40 is used up by the IPv4 and TCP headers, leaving no payload. The checksum
  // rows differ from the right values for TCP over IPv4, start 34 and offset 16.
  struct Case {
    const char* name;
    VnetHdr h;
    const Bytes* f;
    size_t mtu;
  } cases[] = {
      {"ufo", {.gso_type = kGsoUdpFrag, .gso_size = 1000}, &u4, 1400},
      {"v4 type on v6", GsoHdr(tcp4, 1448), &t6, 1400},
      {"v6 type on v4", GsoHdr(tcp6, 1448), &t4, 1400},
      {"udp type on tcp", GsoHdr(udp4, 1000), &t4, 1400},
      {"tcp type on udp", GsoHdr(tcp4, 1000), &u4, 1400},
      {"udp ecn", {.gso_type = kGsoUdpL4 | kGsoEcn, .gso_size = 1000}, &u4, 1400},
      {"udp without size", GsoHdr(udp4, 0), &u4, 1400},
      {"udp larger than mtu", GsoHdr(udp4, 1400), &u4, 1400},
      {"mtu below headers", GsoHdr(tcp4, 1448), &t4, 40},
      {"fragment", GsoHdr(tcp4, 1448), &frag, 1400},
      {"length disagrees", GsoHdr(tcp4, 1448), &longer, 1400},
      {"not tcp or udp", GsoHdr(tcp4, 1448), &icmp, 1400},
      {"not ip", GsoHdr(tcp4, 1448), &arp, 1400},
      {"csum start off",
       {.flags = kVnetNeedsCsum,
        .gso_type = kGsoTcpV4,
        .gso_size = 1448,
        .csum_start = 30,
        .csum_offset = 16},
       &t4,
       1400},
      {"csum offset off",
       {.flags = kVnetNeedsCsum,
        .gso_type = kGsoTcpV4,
        .gso_size = 1448,
        .csum_start = 34,
        .csum_offset = 6},
       &t4,
       1400},
      {"csum beyond frame", {.flags = kVnetNeedsCsum, .csum_start = 60000}, &t4, 1400},
  };
  // The refusal has to come from the planning step itself, before any segment is written.
  for (const auto& c : cases) EXPECT_FALSE(PlanSegments(c.h, *c.f, c.mtu).ok()) << c.name;
  // Every truncation of a valid super-frame is refused, never overread.
  for (size_t n = 0; n < 80; ++n)
    EXPECT_FALSE(PlanSegments(GsoHdr(tcp4, 1448), std::span(t4).first(n), 1400).ok()) << n;
}

// A run of segments as a sender would cut them.
std::vector<Bytes> SenderRun(const Spec& s, size_t count, size_t mss, size_t last = 0) {
  std::vector<Bytes> out;
  for (size_t k = 0; k < count; ++k) {
    Spec p = s;
    p.id = static_cast<uint16_t>(s.id + k);
    p.seq = s.seq + static_cast<uint32_t>(k * mss);
    // A `last` of 0 means that the final segment is full-sized like the others.
    size_t n = (k + 1 == count && last != 0) ? last : mss;
    // Seeding the payload with the index makes segments differ, so one joined twice or in the
    // wrong order is noticed.
    out.push_back(Build(p, Payload(n, static_cast<uint8_t>(k))));
  }
  return out;
}

TEST(TcpCoalescerTest, JoinsARunThatSegmentsBackExactly) {
  const Bytes ts = {1, 1, 8, 10, 0, 0, 0, 1, 0, 0, 0, 2};
  // The last row comes close to the 16-bit IP length: 48 x 1360 + 40 = 65320, and one more segment
  // would exceed 65535.
  struct Case {
    const char* name;
    Spec s;
    size_t count, mss, last;
  } cases[] = {
      {"tcp4", {}, 10, 1360, 0},
      {"tcp4 short last", {.options = ts}, 5, 1348, 17},
      {"tcp6 vlan", {.ipv6 = true, .vlan = true}, 8, 1340, 0},
      {"tcp4 to the length limit", {}, 48, 1360, 0},
  };
  std::vector<uint8_t> buf(kVnetHdrLen + kMaxSuperFrame);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto segs = SenderRun(c.s, c.count, c.mss, c.last);
    TcpCoalescer co(buf);
    for (const auto& f : segs) ASSERT_TRUE(co.Add(f));
    EXPECT_EQ(co.segments(), c.count);
    auto out = co.Take();
    EXPECT_TRUE(co.empty());
    auto h = ParseVnetHdr(out);
    ASSERT_TRUE(h.ok());
    EXPECT_EQ(h->gso_type, c.s.ipv6 ? kGsoTcpV6 : kGsoTcpV4);
    // gso_size is the size of the full segments, also when the last one is shorter; that is what
    // lets the run be cut at the same places again.
    EXPECT_EQ(h->gso_size, c.mss);
    EXPECT_EQ(h->flags, kVnetNeedsCsum);
    // hdr_len runs from the Ethernet header to the end of the TCP options, for instance 34 + 20 +
    // 12 = 66 with timestamps. The loop below relies on it to strip the headers.
    EXPECT_EQ(h->hdr_len, L4Offset(c.s) + 20 + c.s.options.size());
    Bytes super(out.begin() + kVnetHdrLen, out.end());

    // The kernel's view: completing the checksum gives the super-frame a
    // sender would have built in one piece.
    Bytes whole;
    for (const auto& f : segs)
      whole.insert(whole.end(), f.begin() + static_cast<long>(h->hdr_len), f.end());
    // Completed on a copy, because PlanSegments below needs `super` with its checksum still
    // partial.
    Bytes done = super;
    ASSERT_TRUE(CompleteChecksum(*h, done).ok());
    // Built from the Spec of the first segment, so the joined frame must carry that segment's id
    // and sequence number, with lengths covering the whole payload.
    EXPECT_EQ(done, Build(c.s, whole));

    // Segmenting it again gives back the very frames that went in.
    auto plan = PlanSegments(*h, super, 1500);
    ASSERT_TRUE(plan.ok()) << plan.status().message();
    ASSERT_EQ(plan->count, segs.size());
    Bytes one(2000);
    for (size_t i = 0; i < plan->count; ++i) {
      auto n = WriteSegment(*plan, super, i, one);
      ASSERT_TRUE(n.ok());
      EXPECT_EQ(Bytes(one.begin(), one.begin() + static_cast<long>(*n)), segs[i]) << i;
    }
  }
}

TEST(TcpCoalescerTest, EndsRunsWhereGroWould) {
  const Spec s;
  const auto segs = SenderRun(s, 3, 1000);
  // Starts from the exact successor of segs[0]; without a change the result equals segs[1], which
  // would join. Build runs after the change, so the checksums are valid and a refusal can only
  // come from the altered property.
  auto variant = [&](auto change) {
    Spec p = s;
    p.id = static_cast<uint16_t>(s.id + 1);
    p.seq = s.seq + 1000;
    size_t n = 1000;
    change(p, n);
    return Build(p, Payload(n, 1));
  };
  Bytes bad_sum = segs[1];
  // Flips a payload bit after the checksum was computed. Joining such a segment would hide the
  // damage, since the super-frame gets a new checksum.
  bad_sum.back() ^= 1;
  Bytes bad_ip_sum = segs[1];
  bad_ip_sum[14 + 8] ^= 1;  // TTL changed, header checksum not
  Bytes padded = segs[1];
  padded.push_back(0);
  struct Case {
    const char* name;
    Bytes second;
  } cases[] = {
      {"sequence gap", variant([](Spec& p, size_t&) { p.seq += 1; })},
      {"other port", variant([](Spec& p, size_t&) { p.sport += 1; })},
      {"other ack", variant([](Spec& p, size_t&) { p.ack += 1; })},
      {"other window", variant([](Spec& p, size_t&) { p.window += 1; })},
      {"other ttl", variant([](Spec& p, size_t&) { p.ttl -= 1; })},
      {"id not next", variant([](Spec& p, size_t&) { p.id += 1; })},
      {"other options", variant([](Spec& p, size_t&) {
         p.options = {1, 1, 1, 1};
       })},
      {"longer than the first", variant([](Spec&, size_t& n) { n = 1001; })},
      {"fin", variant([](Spec& p, size_t&) { p.flags |= kFin; })},
      {"syn", variant([](Spec& p, size_t&) { p.flags = kSyn | kAck; })},
      {"cwr", variant([](Spec& p, size_t&) { p.flags |= kCwr; })},
      {"no ack", variant([](Spec& p, size_t&) { p.flags = kPsh; })},
      {"no payload", variant([](Spec&, size_t& n) { n = 0; })},
      {"ipv6", variant([](Spec& p, size_t&) { p.ipv6 = true; })},
      {"udp", variant([](Spec& p, size_t&) { p.udp = true; })},
      {"bad tcp checksum", bad_sum},
      {"bad ip checksum", bad_ip_sum},
      {"ethernet padding", padded},
  };
  std::vector<uint8_t> buf(kVnetHdrLen + kMaxSuperFrame);
  for (const auto& c : cases) {
    TcpCoalescer co(buf);
    ASSERT_TRUE(co.Add(segs[0]));
    EXPECT_FALSE(co.Add(c.second)) << c.name;
    // A refused segment must leave the run as it was, so that it can still be taken and sent.
    EXPECT_EQ(co.segments(), 1u) << c.name;
    // A run of one is the frame unchanged behind a zero header.
    auto out = co.Take();
    EXPECT_EQ(Bytes(out.begin(), out.begin() + kVnetHdrLen), Bytes(kVnetHdrLen)) << c.name;
    EXPECT_EQ(Bytes(out.begin() + kVnetHdrLen, out.end()), segs[0]) << c.name;
  }

  // PSH joins and ends the run; so does a short segment.
  TcpCoalescer co(buf);
  ASSERT_TRUE(co.Add(segs[0]));
  ASSERT_TRUE(co.Add(variant([](Spec& p, size_t&) { p.flags |= kPsh; })));
  // segs[2] is next in sequence here, so only the PSH before it can be the reason for the refusal.
  EXPECT_FALSE(co.Add(segs[2]));
  auto out = co.Take();
  // The offset skips the virtio-net, Ethernet and IPv4 headers to the TCP flags byte. The joined
  // header has to show the PSH that came with the second segment.
  EXPECT_EQ(out[kVnetHdrLen + 14 + 20 + 13], kAck | kPsh);
  ASSERT_TRUE(co.Add(segs[0]));
  ASSERT_TRUE(co.Add(variant([](Spec&, size_t& n) { n = 500; })));
  EXPECT_FALSE(co.Add(segs[2]));
  // Only the first segment brings its headers; the second adds just its 500 payload bytes. Take
  // also empties the coalescer, which is why the same object could start a new run above and why
  // the next Take returns nothing, not even a header.
  EXPECT_EQ(co.Take().size(), kVnetHdrLen + segs[0].size() + 500);
  EXPECT_TRUE(co.Take().empty());

  // A small buffer cuts runs shorter instead of overflowing.
  std::vector<uint8_t> small(kVnetHdrLen + segs[0].size() + 1000);
  TcpCoalescer tight(small);
  ASSERT_TRUE(tight.Add(segs[0]));
  ASSERT_TRUE(tight.Add(segs[1]));
  EXPECT_FALSE(tight.Add(segs[2]));
  // The IP length limit ends a run too.
  TcpCoalescer big(buf);
  size_t joined = 0;
  // All 60 segments are offered, also after the first refusal. 65495 / 1400 gives 46: that many
  // make 64400 payload bytes, while a 47th would reach 65800.
  for (const auto& f : SenderRun(s, 60, 1400)) joined += big.Add(f) ? 1 : 0;
  EXPECT_EQ(joined, (65535 - 40) / 1400);
}

}  // namespace
}  // namespace bm::tap
