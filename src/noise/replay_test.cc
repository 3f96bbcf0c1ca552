/*
 * Exercises the replay filter, the TAI64N stamps, the index table and transport sealing through
 * their public calls. Filter steps depend on order, since an accepted counter changes the state
 * the next step sees. The keypair test seals with one end and opens with a mirrored one, reusing
 * one buffer for all lengths, so the content is written again at the start of each round.
 */
#include "noise/replay.h"

#include <gtest/gtest.h>

#include <vector>

#include "noise/constants.h"
#include "noise/crypto.h"
#include "noise/index_table.h"
#include "noise/keypair.h"
#include "noise/peer.h"
#include "noise/tai64n.h"

namespace bm {
namespace {

// Each case runs on a new filter. With 10000 as the highest counter, 10000 - 8128 = 1872 is the
// oldest still accepted and 1871 is one too old. The jump to 100000 crosses more than 128 blocks,
// so the ring is cleared whole.
TEST(FilterTest, WindowTable) {
  constexpr uint64_t kLimit = noise::RejectAfterMessages;
  struct Step {
    uint64_t counter;
    bool want;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"in order, then a repeat", {{0, true}, {1, true}, {2, true}, {1, false}, {0, false}}},
      {"edge of the window",
       {{10000, true}, {1872, true}, {1871, false}, {1872, false}, {9999, true}}},
      {"jump forward makes the old one too old", {{5, true}, {9000, true}, {5, false}}},
      {"out of order inside the window", {{100, true}, {50, true}, {99, true}, {50, false}}},
      {"jump beyond the whole ring clears it",
       {{1, true}, {100000, true}, {100000 - 8128, true}, {100000 - 8129, false}}},
      {"limit", {{kLimit, false}, {kLimit - 1, true}, {kLimit - 1, false}, {~uint64_t{0}, false}}},
  };
  for (const auto& c : cases) {
    Filter f;
    for (const auto& s : c.steps) {
      EXPECT_EQ(f.ValidateCounter(s.counter, kLimit), s.want) << c.name << " @" << s.counter;
    }
  }
}

// 20000 counters span 313 blocks, so the 128-word ring wraps twice and bits left from an earlier
// lap would show up as false repeats.
TEST(FilterTest, EveryCounterOnceUnderReordering) {
  Filter f;
  // Swap neighbours across many blocks: every counter accepted exactly once.
  for (uint64_t i = 0; i < 20000; i += 2) {
    ASSERT_TRUE(f.ValidateCounter(i + 1, noise::RejectAfterMessages)) << i + 1;
    ASSERT_TRUE(f.ValidateCounter(i, noise::RejectAfterMessages)) << i;
    ASSERT_FALSE(f.ValidateCounter(i + 1, noise::RejectAfterMessages)) << i + 1;
  }
}

// Clearing the low 24 bits makes slots of 2^24 = 16777216 ns, so 1 and 16777215 both become 0
// while 16777216 starts the next slot.
TEST(Tai64nTest, SlotsAndOrder) {
  Timestamp a = Timestamp::FromUnix(1000, 1);
  Timestamp b = Timestamp::FromUnix(1000, 16777215);  // same 16.8 ms slot
  Timestamp c = Timestamp::FromUnix(1000, 16777216);  // next slot
  Timestamp d = Timestamp::FromUnix(1001, 0);
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(b.After(a));
  EXPECT_TRUE(c.After(b));
  EXPECT_TRUE(d.After(c));
  // Seconds field is 2^62 + 10 + Unix seconds, big-endian.
  Timestamp e = Timestamp::FromUnix(0, 0);
  EXPECT_EQ(e.b[0], 0x40);
  EXPECT_EQ(e.b[7], 0x0a);
  EXPECT_TRUE(Timestamp::Now().After(d));
  EXPECT_NE(d.String().find(":"), std::string::npos);
}

// An index first leads to a handshake, then to a keypair; the swap keeps the peer and drops the
// handshake pointer.
TEST(IndexTableTest, RegisterSwapDeleteLookup) {
  IndexTable t;
  auto peer = std::make_shared<NoisePeer>();
  auto idx = t.NewIndexForHandshake(peer, &peer->handshake);
  ASSERT_TRUE(idx.ok());
  IndexTableEntry e = t.Lookup(*idx);
  EXPECT_EQ(e.peer, peer);
  EXPECT_EQ(e.handshake, &peer->handshake);
  EXPECT_EQ(e.keypair, nullptr);

  uint8_t k[32] = {};
  auto kp = std::make_shared<Keypair>(k, k, true, *idx, 7, Clock::Real().Now());
  t.SwapIndexForKeypair(*idx, kp);
  e = t.Lookup(*idx);
  EXPECT_EQ(e.peer, peer);
  EXPECT_EQ(e.handshake, nullptr);
  EXPECT_EQ(e.keypair, kp);

  // Deleted meanwhile: the swap must not resurrect the index.
  t.Delete(*idx);
  t.SwapIndexForKeypair(*idx, kp);
  e = t.Lookup(*idx);
  EXPECT_EQ(e.peer, nullptr);
  EXPECT_EQ(e.handshake, nullptr);
  EXPECT_EQ(e.keypair, nullptr);
  EXPECT_EQ(t.Size(), 0u);
  t.Delete(*idx);  // absent: no effect

  // Many registrations give distinct indices.
  for (int i = 0; i < 1000; i++) ASSERT_TRUE(t.NewIndexForHandshake(peer, nullptr).ok());
  EXPECT_EQ(t.Size(), 1000u);
  t.Init();
  EXPECT_EQ(t.Size(), 0u);
}

// The two ends hold the same keys and indices in opposite order, so what a seals with k1, b can
// open.
TEST(KeypairTest, TransportSealOpenInPlace) {
  uint8_t k1[32], k2[32];
  for (int i = 0; i < 32; i++) {
    k1[i] = static_cast<uint8_t>(i);
    k2[i] = static_cast<uint8_t>(100 + i);
  }
  Keypair a(k1, k2, true, 11, 22, Clock::Real().Now());
  Keypair b(k2, k1, false, 22, 11, Clock::Real().Now());
  std::vector<uint8_t> buf(noise::MaxMessageSize);
  for (size_t len : {size_t{0}, size_t{4}, size_t{1420}, noise::MaxContentSize}) {
    for (size_t i = 0; i < len; i++) buf[14 + i] = static_cast<uint8_t>(i * 31);
    size_t n = a.SealTransport(buf.data(), 4, 9, 0x0102030405060708ULL, len);
    // 14 header bytes plus a 16-byte tag make 30 bytes of overhead, even for empty content.
    ASSERT_EQ(n, len + 30);
    EXPECT_EQ(buf[0], 4);
    EXPECT_EQ(buf[1], 9);
    EXPECT_EQ(ReadReceiverIndex(buf.data()), 22u);  // our remote = their local index
    EXPECT_EQ(buf[6], 0x08);
    EXPECT_EQ(buf[13], 0x01);
    // Kind and TTL are authenticated: a rewrite of either in transit fails.
    // The nonce is the published one (four zero bytes, the counter
    // little-endian) and the header the associated data: an implementation
    // that builds them itself opens the message.
    {
      std::vector<uint8_t> copy(buf.begin(), buf.begin() + n);
      uint8_t nonce[ChaChaNonceSize];
      TransportNonce(nonce, 0x0102030405060708ULL);
      ASSERT_TRUE(ChaChaOpen(k1, nonce, copy.data(), 14, copy.data() + 14, len, copy.data() + 14))
          << len;
      for (size_t i = 0; i < len; i++) ASSERT_EQ(copy[14 + i], static_cast<uint8_t>(i * 31));
    }
    uint64_t counter = 0;
    for (int at : {0, 1}) {
      std::vector<uint8_t> forged(buf.begin(), buf.begin() + n);
      // Flips bits 1 to 3, turning 4 into 10 and 9 into 7, so either byte really changes.
      forged[at] ^= 0x0e;
      EXPECT_FALSE(b.OpenTransport(forged.data(), n, &counter)) << "byte " << at << " len " << len;
    }
    ASSERT_TRUE(b.OpenTransport(buf.data(), n, &counter)) << len;
    EXPECT_EQ(counter, 0x0102030405060708ULL);
    for (size_t i = 0; i < len; i++) ASSERT_EQ(buf[14 + i], static_cast<uint8_t>(i * 31));
    // Wrong direction key and a changed counter both fail.
    a.SealTransport(buf.data(), 4, 9, 1, len);
    // a opens with k2, the key b sends with, so its own message fails.
    EXPECT_FALSE(a.OpenTransport(buf.data(), n, &counter));
    // Sealed afresh because opening works in place and may have altered the buffer.
    a.SealTransport(buf.data(), 4, 9, 1, len);
    // Changes the low counter byte from 1 to 2 after sealing, so the nonce no longer fits the tag.
    buf[6] = 2;
    EXPECT_FALSE(b.OpenTransport(buf.data(), n, &counter));
  }
  // 29 is one byte short of header plus tag, the smallest possible message.
  EXPECT_FALSE(b.OpenTransport(buf.data(), 29, nullptr));
}

}  // namespace
}  // namespace bm
