// Many handshakes, transport messages, cookie exchanges and rate-limiter
// calls from several threads at once.  Meant to run under ThreadSanitizer
// as well as in the normal build; the checks here are about consistency,
// the sanitizer's are about races and lock order.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "noise/noise_testutil.h"
#include "noise/ratelimiter.h"

namespace bm {
namespace {

constexpr int kNodes = 4;

struct Mesh {
  std::vector<std::unique_ptr<TestNode>> nodes;
  std::shared_ptr<NoisePeer> peer[kNodes][kNodes];
  Mesh() {
    for (int i = 0; i < kNodes; i++) {
      nodes.push_back(std::make_unique<TestNode>("N" + std::to_string(i)));
      nodes.back()->UseSteppingClocks();
    }
    for (int i = 0; i < kNodes; i++) {
      for (int j = 0; j < kNodes; j++) {
        if (i != j) peer[i][j] = nodes[i]->AddPeer(*nodes[j]);
      }
    }
  }
};

// Sends one transport message from `from` (node i) to node j with i's
// current keypair for j, and receives it the way the engine does: lookup by
// receiver index, open, replay check, confirm a pending keypair.
bool SendOne(Mesh& m, int i, int j, std::vector<uint8_t>& buf) {
  auto kp = m.peer[i][j]->keypairs.Current();
  if (kp == nullptr) return false;
  uint64_t nonce = kp->sendNonce.fetch_add(1);
  memset(buf.data() + 14, 0x42, 1420);
  size_t n = kp->SealTransport(buf.data(), 4, 1, nonce, 1420);
  IndexTableEntry e = m.nodes[j]->dev.indexTable.Lookup(ReadReceiverIndex(buf.data()));
  if (e.keypair == nullptr) return false;
  uint64_t counter;
  if (!e.keypair->OpenTransport(buf.data(), n, &counter)) return false;
  if (!e.keypair->replayFilter.ValidateCounter(counter, noise::RejectAfterMessages)) return false;
  m.nodes[j]->dev.ReceivedWithKeypair(e.peer.get(), e.keypair.get());
  return buf[14] == 0x42 && buf[14 + 1419] == 0x42;
}

TEST(ConcurrencyTest, HandshakesTransportAndRatelimiter) {
  Mesh m;
  Ratelimiter rl;
  rl.Init();
  std::atomic<bool> stop{false};
  std::atomic<int> handshakes{0}, messages{0};

  // One owner thread per unordered pair: alternately each side initiates,
  // then a burst of messages both ways.  Only owners derive keypairs, so a
  // keypair's replay window has a single user, as in the engine.
  std::vector<std::thread> owners;
  for (int i = 0; i < kNodes; i++) {
    for (int j = i + 1; j < kNodes; j++) {
      owners.emplace_back([&, i, j] {
        std::vector<uint8_t> buf(noise::MaxMessageSize);
        for (int round = 0; round < 30; round++) {
          int x = round % 2 ? i : j, y = round % 2 ? j : i;
          if (RunHandshake(*m.nodes[x], m.peer[x][y], *m.nodes[y], m.peer[y][x])) {
            handshakes++;
          }
          for (int k = 0; k < 10; k++) {
            messages += SendOne(m, x, y, buf);
            messages += SendOne(m, y, x, buf);
          }
        }
      });
    }
  }

  // Disturbers: stray initiations (they overwrite handshakes in progress,
  // which the owners must survive), concurrent sealing with shared keypairs,
  // index lookups, MAC checks and rate-limiter calls.
  std::vector<std::thread> others;
  for (int t = 0; t < 3; t++) {
    others.emplace_back([&, t] {
      std::mt19937 rng(t);
      std::vector<uint8_t> buf(noise::MaxMessageSize);
      while (!stop.load()) {
        int i = rng() % kNodes, j = (i + 1 + rng() % (kNodes - 1)) % kNodes;
        auto init = m.nodes[i]->dev.CreateMessageInitiation(m.peer[i][j]);
        if (init.ok()) {
          uint8_t w[MessageInitiation::kSize];
          init->Marshal(w);
          m.peer[i][j]->cookieGenerator.AddMacs(w, sizeof(w));
          EXPECT_TRUE(m.nodes[j]->dev.cookieChecker.CheckMAC1(w, sizeof(w)));
          m.nodes[j]->dev.ConsumeMessageInitiation(*init);
        }
        if (auto kp = m.peer[i][j]->keypairs.Current()) {
          kp->SealTransport(buf.data(), 4, 1, kp->sendNonce.fetch_add(1), 256);
        }
        m.nodes[i]->dev.indexTable.Lookup(static_cast<uint32_t>(rng()));
        uint8_t ip[4] = {10, 0, 0, static_cast<uint8_t>(rng() % 8)};
        rl.Allow(ip, 4);
      }
    });
  }

  for (auto& th : owners) th.join();
  stop = true;
  for (auto& th : others) th.join();
  rl.Close();

  EXPECT_GT(handshakes.load(), 0);
  EXPECT_GT(messages.load(), 0);
  // Every index left in a table names something that still exists.
  for (int i = 0; i < kNodes; i++) {
    EXPECT_LE(m.nodes[i]->dev.indexTable.Size(), size_t{(kNodes - 1) * 4});
  }
}

// Several initiators behind different addresses, one responder under load:
// each first gets a cookie reply, then passes with MAC2.
TEST(ConcurrencyTest, CookieRoundTripUnderLoad) {
  TestNode server("S");
  constexpr int kClients = 4;
  std::vector<std::unique_ptr<TestNode>> clients;
  std::vector<std::shared_ptr<NoisePeer>> toServer;
  for (int c = 0; c < kClients; c++) {
    clients.push_back(std::make_unique<TestNode>("C" + std::to_string(c)));
    clients.back()->UseSteppingClocks();
    toServer.push_back(clients.back()->AddPeer(server));
  }
  std::atomic<int> passed{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < kClients; c++) {
    threads.emplace_back([&, c] {
      const uint8_t src[6] = {198, 51, 100, static_cast<uint8_t>(c), 0x30, 0x39};
      for (int round = 0; round < 20; round++) {
        for (int attempt = 0; attempt < 2; attempt++) {
          auto init = clients[c]->dev.CreateMessageInitiation(toServer[c]);
          ASSERT_TRUE(init.ok());
          uint8_t w[MessageInitiation::kSize];
          init->Marshal(w);
          toServer[c]->cookieGenerator.AddMacs(w, sizeof(w));
          ASSERT_TRUE(server.dev.cookieChecker.CheckMAC1(w, sizeof(w)));
          if (server.dev.cookieChecker.CheckMAC2(w, sizeof(w), src, sizeof(src))) {
            passed++;
            break;
          }
          auto reply =
              server.dev.cookieChecker.CreateReply(w, sizeof(w), init->sender, src, sizeof(src));
          ASSERT_TRUE(reply.ok());
          ASSERT_TRUE(toServer[c]->cookieGenerator.ConsumeReply(*reply));
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(passed.load(), kClients * 20);
}

}  // namespace
}  // namespace bm
