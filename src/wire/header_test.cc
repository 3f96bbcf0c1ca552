/*
 * Pins the packet kind helpers, datagram classification, both header layouts and the padding
 * arithmetic to literal values. Kinds, datagram sizes and padding run through case tables, while
 * the two headers are written into small buffers, compared byte for byte and read back through the
 * getters. The cases sit mostly on boundaries, where an off-by-one or a swapped byte order would
 * show. Each test builds its own data, so they can run in any order.
 */
#include "wire/header.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace bm {
namespace {

TEST(Usage, TextFormsAndPredicates) {
  struct Case {
    uint8_t u;
    const char* text;
    // The last column is true even for the invalid kinds 11, 65 and 200, because
    // IsControl_Edge2Edge has only a lower bound. Kind 8 sets both e2s and e2e, since a pong may
    // go to a super node or to another edge.
    bool valid, normal, e2s, s2e, e2e;
  } cases[] = {
      {0, "MessageInitiationType", false, false, false, false, false},
      {2, "MessageCookieReplyType", false, false, false, false, false},
      {3, "MessageTransportType", false, false, false, false, false},
      {4, "NormalPacket", true, true, false, false, false},
      {5, "Register", true, false, true, false, false},
      {6, "ServerUpdate", true, false, false, true, false},
      {7, "PingPacket", true, false, false, false, true},
      {8, "PongPacket", true, false, true, false, true},
      {9, "QueryPeer", true, false, false, false, true},
      {10, "BroadcastPeer", true, false, false, false, true},
      {11, "Unknown:\x0b", false, false, false, false, true},
      {65, "Unknown:A", false, false, false, false, true},
      {200, "Unknown:\xc3\x88", false, false, false, false, true},  // U+00C8
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(static_cast<int>(tc.u));
    EXPECT_EQ(UsageToString(tc.u), tc.text);
    EXPECT_EQ(IsValid_BmType(tc.u), tc.valid);
    EXPECT_EQ(IsNormal(tc.u), tc.normal);
    EXPECT_EQ(IsControl_Edge2Super(tc.u), tc.e2s);
    EXPECT_EQ(IsControl_Super2Edge(tc.u), tc.s2e);
    EXPECT_EQ(IsControl_Edge2Edge(tc.u), tc.e2e);
  }
}

TEST(ClassifyDatagram, SizesAndKinds) {
  struct Case {
    uint8_t first;
    size_t size;
    DatagramKind want;
  } cases[] = {
      {4, 29, DatagramKind::kDiscard},     {3, 30, DatagramKind::kTransport},
      {0, 145, DatagramKind::kInitiation}, {0, 146, DatagramKind::kDiscard},
      {0, 144, DatagramKind::kDiscard},    {1, 89, DatagramKind::kResponse},
      {1, 145, DatagramKind::kDiscard},    {2, 61, DatagramKind::kCookieReply},
      {2, 62, DatagramKind::kDiscard},     {200, 40, DatagramKind::kTransport},
      {0, 0, DatagramKind::kDiscard},
  };
  // Larger than the biggest size in the table (146), so each claimed length stays inside the
  // buffer. Only the first byte is set per case, as the classifier looks at nothing else but the
  // length.
  std::vector<uint8_t> buf(200);
  for (const auto& tc : cases) {
    buf[0] = tc.first;
    EXPECT_EQ(ClassifyDatagram(buf.data(), tc.size), tc.want) << int(tc.first) << "/" << tc.size;
  }
}

TEST(BmHeader, BigEndianNodeIds) {
  // Two bytes more than the header needs: 0xAA and 0xBB must survive, which shows that the setters
  // stay within the first four.
  std::array<uint8_t, 6> buf{0, 0, 0, 0, 0xAA, 0xBB};
  BmHeader h(buf.data());
  h.SetDst(NodeID_SuperNode);
  h.SetSrc(0x0102);
  EXPECT_EQ(buf, (std::array<uint8_t, 6>{0xFF, 0xFD, 0x01, 0x02, 0xAA, 0xBB}));
  ConstBmHeader r(buf.data());
  EXPECT_EQ(r.GetDst(), NodeID_SuperNode);
  EXPECT_EQ(r.GetSrc(), 0x0102);
  EXPECT_EQ(VertexToString(r.GetDst()), "Super");
  // Both views point at the same buffer, so a write through h is visible through r without
  // rebuilding it.
  h.SetDst(7);
  EXPECT_EQ(VertexToString(r.GetDst()), "7");
}

TEST(TransportHeader, LittleEndianFields) {
  std::array<uint8_t, 14> p{};
  // Each byte of the receiver and the counter differs from its neighbours, so a swapped or shifted
  // byte changes the expected array.
  PutTransportHeader(p.data(), PingPacket, 0, 0x11223344, 0x0102030405060708ull);
  EXPECT_EQ(p, (std::array<uint8_t, 14>{7, 0, 0x44, 0x33, 0x22, 0x11, 8, 7, 6, 5, 4, 3, 2, 1}));
  EXPECT_EQ(TransportUsage(p.data()), PingPacket);
  EXPECT_EQ(TransportTTL(p.data()), 0);
  EXPECT_EQ(TransportReceiver(p.data()), 0x11223344u);
  EXPECT_EQ(TransportCounter(p.data()), 0x0102030405060708ull);
}

TEST(Padding, RoundsTheLastUnitWithinTheLimit) {
  struct Case {
    size_t len, mtu;
    bool unbounded;
    size_t padded;
  } cases[] = {
      {65, 1404, false, 80},      // 61-byte frame behind the 4-byte header
      {0, 1404, false, 0},        // keepalive
      {64, 1404, false, 64},      // already aligned
      {1420, 1404, false, 1422},  // full frame: the limit (1422) caps the rounding
      {1422, 1404, false, 1422},
      {1423, 1404, false, 1438},  // beyond the limit: only the remainder (1) is rounded
      {2844, 1404, false, 2844},  // exactly two units
      {17, 0, true, 32},          // no MTU: plain multiple of 16
      {32, 0, true, 32},
      {MaxContentSize - 3, 65535, false, MaxContentSize - 1},
      {MaxContentSize, 65535, false, MaxContentSize},  // never past the buffer
      {MaxContentSize, 0, true, MaxContentSize},
  };
  for (const auto& tc : cases) {
    // A limit of 0 selects plain rounding to 16. It can't be had through PaddingLimit, which gives
    // 18 for an MTU of 0, hence the separate flag.
    size_t limit = tc.unbounded ? 0 : PaddingLimit(tc.mtu);
    // With limit 1422, length 1420 would round to 1424 but is capped, so 2 bytes are added. Length
    // 1423 leaves a remainder of 1, which rounds to 16 and adds 15, giving 1438.
    EXPECT_EQ(tc.len + CalculatePaddingSize(tc.len, limit), tc.padded)
        << tc.len << " mtu " << tc.mtu;
  }
  // The 61-byte frame travels in a 110-byte datagram.
  EXPECT_EQ(MessageTransportHeaderSize + 65 + CalculatePaddingSize(65, PaddingLimit(1404)) +
                MessageAuthTagSize,
            110u);
}

}  // namespace
}  // namespace bm
