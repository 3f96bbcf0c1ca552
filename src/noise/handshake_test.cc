#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "common/fake_clock.h"
#include "noise/crypto.h"
#include "noise/noise_device.h"
#include "noise/noise_testutil.h"

namespace bm {
namespace {

std::shared_ptr<Keypair> Next(NoisePeer& p) {
  ReaderLock l(&p.keypairs.mutex);
  return p.keypairs.next();
}
std::shared_ptr<Keypair> Previous(NoisePeer& p) {
  ReaderLock l(&p.keypairs.mutex);
  return p.keypairs.previous;
}

// Seals a message with `from` and opens it with `to`.
bool Transfer(const Keypair& from, const Keypair& to, uint64_t counter) {
  std::vector<uint8_t> buf(128);
  const char text[] = "overlay frame";
  memcpy(buf.data() + 14, text, sizeof(text));
  size_t n = from.SealTransport(buf.data(), 4, 3, counter, sizeof(text));
  if (ReadReceiverIndex(buf.data()) != to.localIndex) return false;
  uint64_t got = 0;
  if (!to.OpenTransport(buf.data(), n, &got) || got != counter) return false;
  return memcmp(buf.data() + 14, text, sizeof(text)) == 0;
}

class HandshakeTest : public ::testing::Test {
 protected:
  HandshakeTest() : a("A"), b("B") {
    a.UseSteppingClocks();
    b.UseSteppingClocks();
  }
  TestNode a, b;
};

TEST(ProtocolConstantsTest, FixedValues) {
  EXPECT_EQ(strlen(NoiseProtocolIdentifier), 34u);
  uint8_t ck[32], h[32];
  Blake2s256(ck, "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s", 37);
  Blake2s256(h, ck, 32, NoiseProtocolIdentifier, 34);
  EXPECT_EQ(memcmp(InitialChainKey(), ck, 32), 0);
  EXPECT_EQ(memcmp(InitialHash(), h, 32), 0);
  EXPECT_EQ(HandshakeStateString(HandshakeState::Zeroed), "handshakeZeroed");
  EXPECT_EQ(HandshakeStateString(HandshakeState::ResponseConsumed), "handshakeResponseConsumed");
  EXPECT_EQ(HandshakeStateString(static_cast<HandshakeState>(9)), "Handshake(UNKNOWN:9)");
}

TEST_F(HandshakeTest, DerivesCrossedKeys) {
  auto ab = a.AddPeer(b);
  auto ba = b.AddPeer(a);
  ASSERT_TRUE(RunHandshake(a, ab, b, ba));

  auto ka = ab->keypairs.Current();
  ASSERT_NE(ka, nullptr);
  EXPECT_TRUE(ka->isInitiator);
  // The responder does not use its keypair until the initiator does.
  EXPECT_EQ(ba->keypairs.Current(), nullptr);
  auto kb = Next(*ba);
  ASSERT_NE(kb, nullptr);
  EXPECT_FALSE(kb->isInitiator);
  EXPECT_EQ(ka->remoteIndex, kb->localIndex);
  EXPECT_EQ(kb->remoteIndex, ka->localIndex);
  EXPECT_TRUE(Transfer(*ka, *kb, 0));
  EXPECT_TRUE(Transfer(*kb, *ka, 0));
  EXPECT_FALSE(Transfer(*ka, *ka, 1)) << "send and receive keys must differ";

  // The indices now name the keypairs, and both handshakes are back to zero.
  EXPECT_EQ(a.dev.indexTable.Lookup(ka->localIndex).keypair, ka);
  EXPECT_EQ(b.dev.indexTable.Lookup(kb->localIndex).keypair, kb);
  EXPECT_EQ(a.dev.indexTable.Size(), 1u);
  EXPECT_EQ(b.dev.indexTable.Size(), 1u);
  {
    ReaderLock l(&ab->handshake.mutex);
    EXPECT_EQ(ab->handshake.state, HandshakeState::Zeroed);
    EXPECT_EQ(ab->handshake.localIndex, 0u);
    EXPECT_TRUE(ab->handshake.localEphemeral.IsZero());
  }

  // First message with the responder's keypair confirms it, once.
  EXPECT_TRUE(b.dev.ReceivedWithKeypair(ba.get(), kb.get()));
  EXPECT_FALSE(b.dev.ReceivedWithKeypair(ba.get(), kb.get()));
  EXPECT_EQ(ba->keypairs.Current(), kb);
  EXPECT_EQ(Next(*ba), nullptr);
}

TEST_F(HandshakeTest, PresharedKeys) {
  auto k1 = RandomPSK();
  auto k2 = RandomPSK();
  struct Case {
    const char* name;
    NoisePresharedKey atA, atB;
    bool ok;
  } cases[] = {
      {"none on both sides", NoisePresharedKey(), NoisePresharedKey(), true},
      {"same key", *k1, *k1, true},
      {"only one side", *k1, NoisePresharedKey(), false},
      {"different keys", *k1, *k2, false},
  };
  for (const auto& c : cases) {
    TestNode x("X"), y("Y");
    x.UseSteppingClocks();
    y.UseSteppingClocks();
    auto xy = x.AddPeer(y, c.atA);
    auto yx = y.AddPeer(x, c.atB);
    auto init = x.dev.CreateMessageInitiation(xy);
    ASSERT_TRUE(init.ok());
    // The pre-shared key only enters with the response.
    ASSERT_EQ(y.dev.ConsumeMessageInitiation(*init), yx) << c.name;
    auto resp = y.dev.CreateMessageResponse(yx);
    ASSERT_TRUE(resp.ok());
    EXPECT_EQ(x.dev.ConsumeMessageResponse(*resp) == xy, c.ok) << c.name;
  }
}

TEST_F(HandshakeTest, InitiationRejections) {
  auto ab = a.AddPeer(b);
  auto ba = b.AddPeer(a);
  auto init = a.dev.CreateMessageInitiation(ab);
  ASSERT_TRUE(init.ok());

  MessageInitiation wrongType = *init;
  wrongType.type = noise::MessageResponseType;
  EXPECT_EQ(b.dev.ConsumeMessageInitiation(wrongType), nullptr);

  MessageInitiation tampered = *init;
  tampered.timestamp[3] ^= 1;
  EXPECT_EQ(b.dev.ConsumeMessageInitiation(tampered), nullptr);
  tampered = *init;
  tampered.static_[0] ^= 1;
  EXPECT_EQ(b.dev.ConsumeMessageInitiation(tampered), nullptr);

  TestNode stranger("S");
  stranger.AddPeer(b);  // knows B, but B does not know it
  auto fromStranger = stranger.dev.CreateMessageInitiation(stranger.AddPeer(b));
  ASSERT_TRUE(fromStranger.ok());
  EXPECT_EQ(b.dev.ConsumeMessageInitiation(*fromStranger), nullptr);

  ASSERT_EQ(b.dev.ConsumeMessageInitiation(*init), ba);
  // The same bytes again: replay.
  EXPECT_EQ(b.dev.ConsumeMessageInitiation(*init), nullptr);
}

TEST_F(HandshakeTest, FloodAndReplayWithControlledClocks) {
  auto ab = a.AddPeer(b);
  auto ba = b.AddPeer(a);
  std::atomic<int64_t> wallSec{1700000000};
  FakeClock mono(MonoTime(std::chrono::milliseconds(5000)));
  b.dev.SetClocksForTest(nullptr, &mono);
  a.dev.SetClocksForTest([&] { return Timestamp::FromUnix(wallSec, 0); }, nullptr);

  auto first = a.dev.CreateMessageInitiation(ab);
  ASSERT_EQ(b.dev.ConsumeMessageInitiation(*first), ba);

  // A fresh timestamp, but only 20 ms after the last accepted one: flood.
  wallSec += 1;
  mono.Advance(std::chrono::milliseconds(20));
  auto second = a.dev.CreateMessageInitiation(ab);
  EXPECT_EQ(b.dev.ConsumeMessageInitiation(*second), nullptr);
  mono.Advance(std::chrono::milliseconds(1));
  EXPECT_EQ(b.dev.ConsumeMessageInitiation(*second), ba);

  // An older timestamp is a replay even if the message is new.
  wallSec -= 10;
  mono.Advance(std::chrono::milliseconds(1000));
  auto old = a.dev.CreateMessageInitiation(ab);
  EXPECT_EQ(b.dev.ConsumeMessageInitiation(*old), nullptr);
}

// Both ends start a handshake at once.  The end with the greater public
// key keeps its own; the other answers it, and one session comes up
// instead of two refused answers.
TEST_F(HandshakeTest, CrossingInitiationsCompleteOnce) {
  auto ab = a.AddPeer(b);
  auto ba = b.AddPeer(a);
  FakeClock mono(MonoTime(std::chrono::seconds(100)));
  a.dev.SetClocksForTest(nullptr, &mono);
  b.dev.SetClocksForTest(nullptr, &mono);
  const bool aWins = std::memcmp(a.pub.data(), b.pub.data(), 32) > 0;
  TestNode& win = aWins ? a : b;
  TestNode& lose = aWins ? b : a;
  auto winToLose = aWins ? ab : ba;
  auto loseToWin = aWins ? ba : ab;

  auto fromWin = win.dev.CreateMessageInitiation(winToLose);
  auto fromLose = lose.dev.CreateMessageInitiation(loseToWin);
  ASSERT_TRUE(fromWin.ok() && fromLose.ok());
  mono.Advance(std::chrono::milliseconds(5));
  EXPECT_EQ(win.dev.ConsumeMessageInitiation(*fromLose), nullptr);
  ASSERT_EQ(lose.dev.ConsumeMessageInitiation(*fromWin), loseToWin);
  auto resp = lose.dev.CreateMessageResponse(loseToWin);
  ASSERT_TRUE(resp.ok());
  ASSERT_TRUE(lose.dev.BeginSymmetricSession(loseToWin.get()).ok());
  ASSERT_EQ(win.dev.ConsumeMessageResponse(*resp), winToLose);
  ASSERT_TRUE(win.dev.BeginSymmetricSession(winToLose.get()).ok());
  EXPECT_TRUE(Transfer(*winToLose->keypairs.Current(), *Next(*loseToWin), 0));
  // The initiation set aside counts as seen: a copy is not taken later.
  mono.Advance(std::chrono::seconds(30));
  EXPECT_EQ(win.dev.ConsumeMessageInitiation(*fromLose), nullptr);

  struct Case {
    const char* name;
    std::chrono::seconds before;         // time since the last case
    std::chrono::milliseconds sinceOwn;  // own initiation made this long ago
    bool setAside;
  } cases[] = {
      {"crossing long after the last: set aside", std::chrono::seconds(0),
       std::chrono::milliseconds(5), true},
      {"crossing again within two rekey timeouts: answered", std::chrono::seconds(5),
       std::chrono::milliseconds(5), false},
      {"own initiation a second old: answered", std::chrono::seconds(11),
       std::chrono::milliseconds(1000), false},
  };
  for (const Case& c : cases) {
    mono.Advance(c.before);
    auto own = win.dev.CreateMessageInitiation(winToLose);
    auto theirs = lose.dev.CreateMessageInitiation(loseToWin);
    ASSERT_TRUE(own.ok() && theirs.ok()) << c.name;
    mono.Advance(c.sinceOwn);
    EXPECT_EQ(win.dev.ConsumeMessageInitiation(*theirs) == nullptr, c.setAside) << c.name;
  }
  // The end with the smaller key never sets one aside.
  mono.Advance(std::chrono::seconds(11));
  auto own = lose.dev.CreateMessageInitiation(loseToWin);
  auto theirs = win.dev.CreateMessageInitiation(winToLose);
  mono.Advance(std::chrono::milliseconds(5));
  EXPECT_EQ(lose.dev.ConsumeMessageInitiation(*theirs), loseToWin);
}

TEST_F(HandshakeTest, ResponseRejections) {
  auto ab = a.AddPeer(b);
  auto ba = b.AddPeer(a);

  auto r = b.dev.CreateMessageResponse(ba);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(), "handshake initiation must be consumed first");
  Status st = b.dev.BeginSymmetricSession(ba.get());
  EXPECT_EQ(st.message(), "invalid state for keypair derivation: handshakeZeroed");

  auto init = a.dev.CreateMessageInitiation(ab);
  ASSERT_EQ(b.dev.ConsumeMessageInitiation(*init), ba);
  auto resp = b.dev.CreateMessageResponse(ba);
  ASSERT_TRUE(resp.ok());

  MessageResponse wrongType = *resp;
  wrongType.type = noise::MessageInitiationType;
  EXPECT_EQ(a.dev.ConsumeMessageResponse(wrongType), nullptr);
  MessageResponse noIndex = *resp;
  noIndex.receiver ^= 0x5a5a5a5a;
  EXPECT_EQ(a.dev.ConsumeMessageResponse(noIndex), nullptr);
  MessageResponse tampered = *resp;
  tampered.empty[0] ^= 1;
  EXPECT_EQ(a.dev.ConsumeMessageResponse(tampered), nullptr);

  ASSERT_EQ(a.dev.ConsumeMessageResponse(*resp), ab);
  ASSERT_TRUE(a.dev.BeginSymmetricSession(ab.get()).ok());
  // The index now names a keypair: the same response is refused.
  EXPECT_NE(a.dev.indexTable.Lookup(resp->receiver).keypair, nullptr);
  EXPECT_EQ(a.dev.ConsumeMessageResponse(*resp), nullptr);
}

TEST_F(HandshakeTest, ResponseToSupersededInitiationIsRefused) {
  auto ab = a.AddPeer(b);
  auto ba = b.AddPeer(a);
  auto init1 = a.dev.CreateMessageInitiation(ab);
  ASSERT_EQ(b.dev.ConsumeMessageInitiation(*init1), ba);
  auto resp1 = b.dev.CreateMessageResponse(ba);
  // A retransmitted initiation replaces the first: its index is gone.
  auto init2 = a.dev.CreateMessageInitiation(ab);
  ASSERT_TRUE(init2.ok());
  EXPECT_EQ(a.dev.ConsumeMessageResponse(*resp1), nullptr);
  EXPECT_EQ(a.dev.indexTable.Size(), 1u);
}

TEST_F(HandshakeTest, KeypairSlotRotation) {
  auto ab = a.AddPeer(b);
  auto ba = b.AddPeer(a);

  // Session 1, A initiates; B confirms with the first transport message.
  ASSERT_TRUE(RunHandshake(a, ab, b, ba));
  auto a1 = ab->keypairs.Current();
  auto b1 = Next(*ba);
  ASSERT_TRUE(b.dev.ReceivedWithKeypair(ba.get(), b1.get()));

  // Session 2, A initiates again: B's new keypair waits in next, current
  // stays, and B's previous slot is emptied.
  ASSERT_TRUE(RunHandshake(a, ab, b, ba));
  auto a2 = ab->keypairs.Current();
  auto b2 = Next(*ba);
  EXPECT_EQ(Previous(*ab), a1);
  EXPECT_EQ(ba->keypairs.Current(), b1);
  EXPECT_NE(b2, nullptr);
  EXPECT_EQ(Previous(*ba), nullptr);
  EXPECT_FALSE(b.dev.ReceivedWithKeypair(ba.get(), b1.get()));

  // Now B initiates (session 3) while b2 still waits: b2 becomes previous,
  // b1 (current) is deleted, the new one is current.
  ASSERT_TRUE(RunHandshake(b, ba, a, ab));
  auto b3 = ba->keypairs.Current();
  EXPECT_TRUE(b3->isInitiator);
  EXPECT_EQ(Previous(*ba), b2);
  EXPECT_EQ(Next(*ba), nullptr);
  EXPECT_EQ(b.dev.indexTable.Lookup(b1->localIndex).keypair, nullptr);
  EXPECT_EQ(b.dev.indexTable.Lookup(b2->localIndex).keypair, b2);
  EXPECT_EQ(b.dev.indexTable.Lookup(b3->localIndex).keypair, b3);

  // A responded: its new keypair waits; confirming it rotates a2 to previous
  // and deletes a1.
  auto a3 = Next(*ab);
  ASSERT_TRUE(Transfer(*b3, *a3, 0));
  ASSERT_TRUE(a.dev.ReceivedWithKeypair(ab.get(), a3.get()));
  EXPECT_EQ(ab->keypairs.Current(), a3);
  EXPECT_EQ(Previous(*ab), a2);
  EXPECT_EQ(a.dev.indexTable.Lookup(a1->localIndex).keypair, nullptr);
  EXPECT_EQ(a.dev.indexTable.Size(), 2u);

  // Wiping everything leaves no index behind.
  ab->keypairs.DeleteAll(&a.dev.indexTable);
  a.dev.ClearHandshake(ab.get());
  EXPECT_EQ(a.dev.indexTable.Size(), 0u);
  EXPECT_EQ(ab->keypairs.Current(), nullptr);
}

TEST_F(HandshakeTest, OwnKeyChangeTakesEffect) {
  auto ab = a.AddPeer(b);
  auto ba = b.AddPeer(a);
  ASSERT_TRUE(RunHandshake(a, ab, b, ba));

  // B gets a new key; A learns the new public key.  Handshakes must use the
  // new key at once, on both the initiating and the responding side.
  auto fresh = RandomKeyPair();
  {
    WriterLock id(&b.dev.staticIdentity.mutex);
    b.dev.staticIdentity.privateKey = fresh->first;
    b.dev.staticIdentity.publicKey = fresh->second;
    WriterLock h(&ba->handshake.mutex);
    ba->handshake.RecomputeStaticStatic(fresh->first);
  }
  EXPECT_FALSE(RunHandshake(a, ab, b, ba)) << "A still uses B's old public key";
  {
    ReaderLock id(&a.dev.staticIdentity.mutex);
    WriterLock h(&ab->handshake.mutex);
    ab->handshake.SetRemoteStatic(fresh->second, a.dev.staticIdentity.privateKey);
  }
  a.RenamePeer(b.pub, fresh->second);
  EXPECT_TRUE(RunHandshake(a, ab, b, ba));
  EXPECT_TRUE(RunHandshake(b, ba, a, ab));
}

TEST_F(HandshakeTest, NoStaticSecretNoHandshake) {
  auto ab = a.AddPeer(b);
  {
    WriterLock l(&ab->handshake.mutex);
    ab->handshake.RecomputeStaticStatic(NoisePrivateKey());
  }
  auto init = a.dev.CreateMessageInitiation(ab);
  ASSERT_FALSE(init.ok());
  EXPECT_EQ(init.status().message(), "ECDH returned all zeros");
  EXPECT_EQ(a.dev.indexTable.Size(), 0u);
}

TEST_F(HandshakeTest, RandomMessagesAreRefused) {
  auto ab = a.AddPeer(b);
  b.AddPeer(a);
  // Keep an initiation outstanding so that responses naming its index reach
  // the cryptographic checks.
  auto init = a.dev.CreateMessageInitiation(ab);
  ASSERT_TRUE(init.ok());
  std::vector<uint8_t> junk(MessageInitiation::kSize);
  for (int i = 0; i < 200; i++) {
    ASSERT_TRUE(RandomFill(junk.data(), junk.size()).ok());
    junk[0] = 0;
    MessageInitiation mi;
    ASSERT_TRUE(MessageInitiation::Unmarshal(junk.data(), junk.size(), &mi));
    EXPECT_EQ(b.dev.ConsumeMessageInitiation(mi), nullptr);
    MessageResponse mr;
    junk[0] = 1;
    ASSERT_TRUE(MessageResponse::Unmarshal(junk.data(), MessageResponse::kSize, &mr));
    mr.receiver = init->sender;
    EXPECT_EQ(a.dev.ConsumeMessageResponse(mr), nullptr);
  }
  // The outstanding exchange is unharmed.
  ReaderLock l(&ab->handshake.mutex);
  EXPECT_EQ(ab->handshake.state, HandshakeState::InitiationCreated);
}

TEST(MessagesTest, WireSizesAndLayout) {
  MessageInitiation i;
  i.sender = 0x04030201;
  i.mac2[15] = 0xee;
  uint8_t w1[MessageInitiation::kSize];
  i.Marshal(w1);
  EXPECT_EQ(sizeof(w1), 145u);
  EXPECT_EQ(w1[0], 0);
  EXPECT_EQ(w1[1], 1);
  EXPECT_EQ(w1[4], 4);
  EXPECT_EQ(w1[144], 0xee);

  MessageResponse r;
  r.sender = 1;
  r.receiver = 0x0a0b0c0d;
  uint8_t w2[MessageResponse::kSize];
  r.Marshal(w2);
  EXPECT_EQ(sizeof(w2), 89u);
  EXPECT_EQ(w2[0], 1);
  EXPECT_EQ(w2[5], 0x0d);
  EXPECT_EQ(w2[8], 0x0a);

  MessageCookieReply c;
  c.receiver = 7;
  uint8_t w3[MessageCookieReply::kSize];
  c.Marshal(w3);
  EXPECT_EQ(sizeof(w3), 61u);
  EXPECT_EQ(w3[0], 2);
  EXPECT_EQ(w3[1], 7);

  uint8_t big[148] = {};
  MessageInitiation oi;
  MessageResponse orr;
  MessageCookieReply oc;
  EXPECT_FALSE(MessageInitiation::Unmarshal(big, 148, &oi));
  EXPECT_FALSE(MessageInitiation::Unmarshal(big, 144, &oi));
  EXPECT_TRUE(MessageInitiation::Unmarshal(w1, 145, &oi));
  EXPECT_EQ(oi.sender, i.sender);
  EXPECT_FALSE(MessageResponse::Unmarshal(w2, 88, &orr));
  EXPECT_TRUE(MessageResponse::Unmarshal(w2, 89, &orr));
  EXPECT_EQ(orr.receiver, r.receiver);
  EXPECT_FALSE(MessageCookieReply::Unmarshal(w3, 62, &oc));
  EXPECT_TRUE(MessageCookieReply::Unmarshal(w3, 61, &oc));
  EXPECT_EQ(oc.receiver, 7u);
}

}  // namespace
}  // namespace bm
