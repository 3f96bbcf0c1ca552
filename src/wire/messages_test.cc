/*
 * Pins the exact bytes and log text of the control records, then checks that random records
 * survive encoding and decoding. The byte tests encode a record, cut out its value message with
 * ValueBody and compare it in hex, so they fail if field order, zero omission or number widths
 * change. The RoundTrip fixture draws its values from one seeded generator, so the order of the
 * draws decides which records are tested.
 */
#include "wire/messages.h"

#include <gtest/gtest.h>

#include <random>

#include "wire/codec.h"

namespace bm {
namespace {

// Prints bytes as upper-case pairs, so "\x02\xFF" becomes "02 FF" and an empty input stays empty.
std::string Hex(std::string_view s) {
  std::string out;
  char buf[4];
  // The unsigned type matters: a negative char would be sign-extended and print as FFFFFF80
  // instead of 80.
  for (unsigned char c : s) {
    snprintf(buf, sizeof(buf), "%02X ", c);
    out += buf;
  }
  if (!out.empty()) out.pop_back();
  return out;
}

// The value message of an encoded record: its last message, without the
// leading type number.
std::string ValueBody(std::string_view stream) {
  // A stream is a run of messages, each a length followed by that many bytes. The type descriptors
  // come first, so overwriting `last` on each pass leaves the value message.
  wire::Reader r(stream);
  std::string last;
  while (r.remaining() > 0) {
    uint64_t n;
    EXPECT_TRUE(r.Uint(&n).ok());
    wire::Reader m(nullptr, 0);
    EXPECT_TRUE(r.Sub(n, &m).ok());
    last.assign(reinterpret_cast<const char*>(m.pos()), n);
  }
  // `v` reads from the buffer of `last`, which must stay unchanged until the result is copied out.
  wire::Reader v(last);
  int64_t id;
  EXPECT_TRUE(v.Int(&id).ok());
  EXPECT_GT(id, 0);
  return std::string(reinterpret_cast<const char*>(v.pos()), v.remaining());
}

TEST(MessagesTest, PingWithZeroRequestFieldsSendsOnlySourceAndTime) {
  // Fields are numbered by the distance from the previous one sent. RequestID is 0 and left out,
  // so Src_nodeID, the second field, has delta 2, and Time follows with delta 1.
  PingMsg p;
  p.Src_nodeID = 3;
  p.Time = Instant::FromUnix(1700000000, 123456789).UTC();
  std::string body = ValueBody(GetByte(p));
  // Field 1 (delta 2), field 2 (delta 1) as a 15-byte string, end.
  ASSERT_EQ(body.size(), 2u + 2u + 15u + 1u);
  EXPECT_EQ(Hex(body.substr(0, 4)), "02 03 01 0F");
  // The 15 time bytes fill body[4] to body[18], which puts the zone in the last two, 17 and 18,
  // and the end mark at 19.
  EXPECT_EQ(static_cast<uint8_t>(body[4]), 1);  // format version
  // The zone of a UTC instant is written as -1 minutes.
  EXPECT_EQ(Hex(body.substr(17, 2)), "FF FF");
  EXPECT_EQ(body.back(), 0);

  auto back = ParsePingMsg(GetByte(p));
  ASSERT_TRUE(back.ok());
  // Record equality goes through Time.Equal, so the zone gets a check of its own.
  EXPECT_EQ(*back, p);
  EXPECT_EQ(back->Time.zone, Instant::Zone::kUTC);
}

TEST(MessagesTest, InstantKeepsItsZoneOffset) {
  PingMsg p;
  p.Src_nodeID = 1;
  p.Time = Instant::InOffset(Instant::FromUnix(1700000000, 0).sec, 42, 2 * 3600);
  auto back = ParsePingMsg(GetByte(p));
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(back->Time.Equal(p.Time));
  EXPECT_EQ(back->Time.offset, 2 * 3600);
  // A zero instant is left out and comes back zero.
  PingMsg zero;
  zero.Src_nodeID = 1;
  // Delta 2, node 1, end mark: no trace of the time is sent.
  EXPECT_EQ(Hex(ValueBody(GetByte(zero))), "02 01 00");
  auto z = ParsePingMsg(GetByte(zero));
  ASSERT_TRUE(z.ok());
  EXPECT_TRUE(z->Time.IsZero());
}

TEST(MessagesTest, PubKeyAlwaysSentWithHighBytesWidened) {
  BoardcastPeerMsg m;
  // The key is sent even when all its bytes are zero, unlike a zero number, which is omitted.
  m.NodeID = 5;
  std::string body = ValueBody(GetByte(m));
  // NodeID (delta 2), PubKey (delta 1): count 32 and 32 zero bytes, end.
  EXPECT_EQ(body.size(), 2u + 1u + 1u + 32u + 1u);
  EXPECT_EQ(Hex(body.substr(0, 4)), "02 05 01 20");

  // A byte up to 0x7F is sent as itself, a higher one as FF and the byte. Two of these three are
  // high, so the 32 elements take 34 bytes.
  m.PubKey[0] = 0x7F;
  m.PubKey[1] = 0x80;
  m.PubKey[31] = 0xFF;
  body = ValueBody(GetByte(m));
  EXPECT_EQ(body.size(), 2u + 1u + 1u + 34u + 1u);
  EXPECT_EQ(Hex(body.substr(4, 3)), "7F FF 80");
  auto back = ParseBoardcastPeerMsg(GetByte(m));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, m);
}

TEST(MessagesTest, RepeatedEncodingIsIdentical) {
  // Identical bytes on the second call show that the first left nothing behind that alters the
  // encoding.
  RegisterMsg r;
  r.Node_id = 12;
  r.Version = "v1.2.3";
  r.JWTSecret[3] = 200;
  EXPECT_EQ(GetByte(r), GetByte(r));
  PongMsg p{0, 1, 2, 0.5, 30, 0};
  EXPECT_EQ(GetByte(p), GetByte(p));
}

TEST(MessagesTest, ZeroFieldsAreOmittedAndDecodeToZero) {
  PongMsg p;
  p.Src_nodeID = 1;
  p.Dst_nodeID = 2;
  p.TimeToAlive = 30;
  // Node 1 has delta 2 and node 2 delta 1; skipping Timediff gives TimeToAlive delta 2. The double
  // 30 is 0x403E000000000000, sent byte-reversed as 0x3E40: FE announces two bytes, then 3E 40.
  EXPECT_EQ(Hex(ValueBody(GetByte(p))), "02 01 01 02 02 FE 3E 40 00");
  auto back = ParsePongMsg(GetByte(p));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->Timediff, 0);
  EXPECT_EQ(*back, p);
}

TEST(MessagesTest, EmptyReportKeepsPresentMaps) {
  API_report_peerinfo r;
  r.LocalV4s.emplace();
  r.LocalV6s.emplace();
  // No Pongs field; both maps with count 0.
  EXPECT_EQ(Hex(ValueBody(GetByte(r))), "02 00 01 00 00");
  auto back = ParseAPI_report_peerinfo(GetByte(r));
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(back->Pongs.empty());
  ASSERT_TRUE(back->LocalV4s.has_value());
  EXPECT_TRUE(back->LocalV4s->empty());
  ASSERT_TRUE(back->LocalV6s.has_value());
  // Absent maps stay absent.
  auto none = ParseAPI_report_peerinfo(GetByte(API_report_peerinfo{}));
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->LocalV4s.has_value());
}

TEST(MessagesTest, ToString) {
  RegisterMsg r;
  r.Node_id = 3;
  r.Version = "v0.1";
  r.PeerStateHash = "";
  r.NhStateHash = std::string(44, 'a');
  r.SuperParamStateHash = "abcdefgh";
  EXPECT_EQ(r.ToString(),
            "RegisterMsg Node_id:3 Version:v0.1 PeerHash:\"\" NhHash:aaaaaaaaaa... "
            "SuperParamHash:abcdefgh...");
  // Seven characters is the longest hash still shown in quotes; the 8-character one above already
  // gets the dots.
  r.PeerStateHash = "1234567";
  r.Node_id = NodeID_SuperNode;
  EXPECT_EQ(r.ToString(),
            "RegisterMsg Node_id:Super Version:v0.1 PeerHash:\"1234567\" NhHash:aaaaaaaaaa... "
            "SuperParamHash:abcdefgh...");

  ServerUpdateMsg s{7, 9, -1, "why"};
  EXPECT_EQ(s.ToString(), "ServerUpdateMsg Node_id:7 Action:Unknown Code:-1 Params: why");
  s.Action = ServerCommand_UpdateNhTable;
  s.Code = 0;
  EXPECT_EQ(s.ToString(), "ServerUpdateMsg Node_id:7 Action:UpdateNhTable Code:0 Params: why");

  // 3723.5 seconds is 3600 + 120 + 3.5, printed as 1h2m3.5s.
  PongMsg p{0, 1, NodeID_Spread, 0.0015, 3723.5, 0};
  EXPECT_EQ(p.ToString(), "PongMsg SID:1 DID:Spread Timediff:1.5ms TTL:1h2m3.5s RequestID:0");

  PingMsg ping;
  ping.Src_nodeID = 4;
  ping.RequestID = 0;
  ping.Time = Instant::FromUnix(1257894000, 120000000).UTC();
  EXPECT_EQ(ping.ToString(), "PingMsg SID:4 Time:2009-11-10 23:00:00.12 +0000 UTC RequestID:0");

  EXPECT_EQ(QueryPeerMsg{42}.ToString(), "QueryPeerMsg Request_ID:42");
  BoardcastPeerMsg b;
  // Request_ID is printed as a plain number, so the broadcast ID appears as 65535 and not as a
  // name.
  b.Request_ID = NodeID_Broadcast;
  b.NodeID = 2;
  b.ConnURL = "192.0.2.1:3002";
  EXPECT_EQ(b.ToString(), "BoardcastPeerMsg Request_ID:65535 NodeID:2 ConnURL:192.0.2.1:3002");

  const std::pair<ServerCommand, const char*> cmds[] = {
      {1, "Shutdown"},      {2, "ThrowError"},        {3, "Panic"},   {4, "UpdatePeer"},
      {5, "UpdateNhTable"}, {6, "UpdateSuperParams"}, {0, "Unknown"}, {-3, "Unknown"}};
  for (const auto& [c, want] : cmds) EXPECT_EQ(ServerCommandToString(c), want);
}

// Random records of every kind survive encode-then-decode.
class RoundTrip : public ::testing::Test {
 protected:
  // The fixed seed makes a failing record come back on the next run.
  std::mt19937_64 rng{20261216};

  // Shifting a 64-bit value by 64 is undefined, so the full width takes its own branch.
  uint64_t U(int bits) { return bits >= 64 ? rng() : rng() & ((uint64_t{1} << bits) - 1); }
  // Mostly small values so that zero omission is exercised too.
  uint64_t Small(int bits) { return (rng() % 3 == 0) ? 0 : U(bits); }
  int64_t I() { return (rng() % 3 == 0) ? 0 : static_cast<int64_t>(rng()); }
  double F() {
    switch (rng() % 4) {
      case 0:
        return 0;
      case 1:
        return static_cast<double>(rng() % 100000) / 1000;
      case 2:
        // The mask clears the sign and the lowest exponent bit. The exponent can then never be all
        // ones, which rules out infinity and NaN; a NaN would fail the equality check even after a
        // correct round trip.
        return std::bit_cast<double>(rng() & 0x7FEFFFFFFFFFFFFFull);
      default:
        return -static_cast<double>(rng() % 1000);
    }
  }
  std::string S() {
    // Lengths run from 0 to 299 and the bytes take any value, NUL included.
    std::string s(rng() % 3 == 0 ? 0 : rng() % 300, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    return s;
  }
  std::array<uint8_t, 32> K() {
    std::array<uint8_t, 32> k;
    for (auto& b : k) b = static_cast<uint8_t>(rng());
    return k;
  }
  EndpointMap M() {
    // Absent and empty maps must both occur, since the encoding tells them apart.
    if (rng() % 3 == 0) return std::nullopt;
    std::map<std::string, double> m;
    for (int i = rng() % 5; i > 0; i--) m[S()] = F();
    return m;
  }
  PongMsg Pong() {
    // Braced initialisers are evaluated left to right, so the draws happen in field order.
    return PongMsg{static_cast<uint32_t>(Small(32)),
                   static_cast<Vertex>(Small(16)),
                   static_cast<Vertex>(Small(16)),
                   F(),
                   F(),
                   F()};
  }
};

TEST_F(RoundTrip, EveryRecordKind) {
  for (int i = 0; i < 300; i++) {
    RegisterMsg r{static_cast<Vertex>(Small(16)), S(), S(), S(), S(), K(), Small(64)};
    auto r2 = ParseRegisterMsg(GetByte(r));
    ASSERT_TRUE(r2.ok()) << r2.status().message();
    EXPECT_EQ(*r2, r);

    ServerUpdateMsg s{static_cast<Vertex>(Small(16)), I(), I(), S()};
    auto s2 = ParseServerUpdateMsg(GetByte(s));
    ASSERT_TRUE(s2.ok());
    EXPECT_EQ(*s2, s);

    PingMsg p;
    p.RequestID = static_cast<uint32_t>(Small(32));
    p.Src_nodeID = static_cast<Vertex>(Small(16));
    if (rng() % 4 != 0) {
      // Seconds run from -1000000000 to 8999999999, so times before 1970 are covered; a quarter of
      // the probes keep the zero instant.
      p.Time = Instant::FromUnix(static_cast<int64_t>(rng() % 10000000000ull) - 1000000000,
                                 static_cast<int64_t>(rng() % 1000000000));
      if (rng() % 2) p.Time = p.Time.UTC();
    }
    p.RequestReply = I();
    auto p2 = ParsePingMsg(GetByte(p));
    ASSERT_TRUE(p2.ok());
    EXPECT_EQ(*p2, p);
    // The text also depends on the zone, which the equality above does not establish.
    EXPECT_EQ(FormatInstant(p2->Time), FormatInstant(p.Time));

    PongMsg g = Pong();
    auto g2 = ParsePongMsg(GetByte(g));
    ASSERT_TRUE(g2.ok());
    EXPECT_EQ(*g2, g);

    QueryPeerMsg q{static_cast<uint32_t>(Small(32))};
    auto q2 = ParseQueryPeerMsg(GetByte(q));
    ASSERT_TRUE(q2.ok());
    EXPECT_EQ(*q2, q);

    BoardcastPeerMsg b{static_cast<uint32_t>(Small(32)), static_cast<Vertex>(Small(16)), K(), S()};
    auto b2 = ParseBoardcastPeerMsg(GetByte(b));
    ASSERT_TRUE(b2.ok());
    EXPECT_EQ(*b2, b);

    API_report_peerinfo a;
    for (int n = rng() % 4 == 0 ? 0 : rng() % 40; n > 0; n--) a.Pongs.push_back(Pong());
    a.LocalV4s = M();
    a.LocalV6s = M();
    auto a2 = ParseAPI_report_peerinfo(GetByte(a));
    ASSERT_TRUE(a2.ok());
    EXPECT_EQ(*a2, a);
  }
}

}  // namespace
}  // namespace bm
