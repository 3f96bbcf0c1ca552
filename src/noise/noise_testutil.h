// Test helpers: a node with its own key, its peers and a NoiseDevice.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>

#include "common/logger.h"
#include "noise/noise_device.h"

namespace bm {

class TestPeer : public NoisePeer {
 public:
  explicit TestPeer(std::string name) : name_(std::move(name)) {}
  std::string String() const override { return name_; }

 private:
  std::string name_;
};

class TestNode : public PeerDirectory {
 public:
  explicit TestNode(std::string name, LogLevel level = LogLevelSilent)
      : name_(std::move(name)), logger_(level, ""), dev(this, &logger_) {
    auto kp = RandomKeyPair();
    WriterLock l(&dev.staticIdentity.mutex);
    dev.staticIdentity.privateKey = kp->first;
    dev.staticIdentity.publicKey = kp->second;
    pub = kp->second;
    dev.cookieChecker.Init(pub);
  }

  std::shared_ptr<NoisePeer> LookupPeer(const NoisePublicKey& pk) override {
    MutexLock l(&mu_);
    auto it = peers_.find(pk.ToHex());
    return it == peers_.end() ? nullptr : it->second;
  }

  // Adds `other` as a peer of this node.
  std::shared_ptr<TestPeer> AddPeer(const TestNode& other,
                                    const NoisePresharedKey& psk = NoisePresharedKey()) {
    auto p = std::make_shared<TestPeer>(name_ + "->" + other.name_);
    {
      ReaderLock id(&dev.staticIdentity.mutex);
      WriterLock h(&p->handshake.mutex);
      p->handshake.SetRemoteStatic(other.pub, dev.staticIdentity.privateKey);
      p->handshake.presharedKey = psk;
    }
    p->cookieGenerator.Init(other.pub);
    MutexLock l(&mu_);
    peers_[other.pub.ToHex()] = p;
    return p;
  }

  // The peer known by `from` is known by `to` from now on.
  void RenamePeer(const NoisePublicKey& from, const NoisePublicKey& to) {
    MutexLock l(&mu_);
    auto node = peers_.extract(from.ToHex());
    node.key() = to.ToHex();
    peers_.insert(std::move(node));
  }

  // Clocks that never repeat: each call moves the wall clock by one second
  // and the monotonic clock by one second, so back-to-back handshakes are
  // neither replays nor floods.  Thread-safe.
  void UseSteppingClocks() {
    dev.SetClocksForTest([this] { return Timestamp::FromUnix(1700000000 + wall_.fetch_add(1), 0); },
                         &mono_);
  }

  std::string name_;
  Logger logger_;
  NoiseDevice dev;
  NoisePublicKey pub;

 private:
  Mutex mu_;
  std::map<std::string, std::shared_ptr<NoisePeer>> peers_;
  std::atomic<int64_t> wall_{0};
  // A monotonic clock one second further on at every reading.
  class SteppingClock : public Clock {
   public:
    MonoTime Now() const override { return MonoTime(std::chrono::seconds(1000 + n_.fetch_add(1))); }
    // Nothing waits on it in these tests; a wait lasts until a signal.
    bool WaitUntil(CondVar* cv, Mutex* mu, MonoTime) const override REQUIRES(mu) {
      cv->Wait(mu);
      return true;
    }

   private:
    mutable std::atomic<int64_t> n_{0};
  };
  SteppingClock mono_;
};

// Runs one full handshake, `a` initiating to `b`.  Returns false at the
// first step that fails.  On success a's new keypair is current and b's
// waits in next.
inline bool RunHandshake(TestNode& a, const std::shared_ptr<NoisePeer>& aToB, TestNode& b,
                         const std::shared_ptr<NoisePeer>& bToA) {
  auto init = a.dev.CreateMessageInitiation(aToB);
  if (!init.ok()) return false;
  uint8_t wire1[MessageInitiation::kSize];
  init->Marshal(wire1);
  MessageInitiation in;
  if (!MessageInitiation::Unmarshal(wire1, sizeof(wire1), &in)) return false;
  if (b.dev.ConsumeMessageInitiation(in) != bToA) return false;
  auto resp = b.dev.CreateMessageResponse(bToA);
  if (!resp.ok()) return false;
  if (!b.dev.BeginSymmetricSession(bToA.get()).ok()) return false;
  uint8_t wire2[MessageResponse::kSize];
  resp->Marshal(wire2);
  MessageResponse rr;
  if (!MessageResponse::Unmarshal(wire2, sizeof(wire2), &rr)) return false;
  if (a.dev.ConsumeMessageResponse(rr) != aToB) return false;
  return a.dev.BeginSymmetricSession(aToB.get()).ok();
}

}  // namespace bm
