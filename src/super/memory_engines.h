// An in-memory stand-in for the two engines of a super node: remembers the
// peers it was given and counts the control packets sent to each.  Used by
// tests and benchmarks to drive a SuperCore without sockets.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "super/engines.h"
#include "wire/header.h"
#include "wire/messages.h"

namespace bm {

// One mutex guards the peers, the refusals and the sent list, so a core's own threads and the test
// thread can use the object together. The public arrays are filled by the test without that lock,
// so set them before the core runs.
class MemoryEngines : public SuperEngines {
 public:
  struct Sent {
    int fam;
    NoisePublicKey pk;
    ServerUpdateMsg msg;
    Vertex dst;
  };

  bool key[2] = {true, true};
  // Endpoint texts reported by Connurl, per family and node.
  std::map<Vertex, std::string> endpoint[2];

  bool HasKey(int fam) override { return key[fam]; }
  Status AddPeer(int fam, const NoisePublicKey& pk, Vertex id, const NoisePresharedKey&,
                 const std::string&) override {
    std::lock_guard<std::mutex> l(mu_);
    // IDs from NodeID_Special upward never become peers, whatever the key.
    if (id >= NodeID_Special)
      return Status::Error("ID " + std::to_string(id) + " is a special NodeID");
    if (fail_add_[fam].count(id)) return Status::Error("refused by test");
    auto same = peers_[fam].find(pk.ToBase64());
    // Adding the same key under the same ID again succeeds, so an edge can be re-added before its
    // earlier peer has been removed.
    if (same != peers_[fam].end() && same->second == id) return Status::OK();
    // The map is keyed by public key, so a clash of IDs shows only by walking it.
    for (const auto& [k, v] : peers_[fam]) {
      if (v == id) return Status::Error("adding existing peer id: " + std::to_string(id));
    }
    if (peers_[fam].count(pk.ToBase64())) return Status::Error("adding existing peer pubkey");
    peers_[fam][pk.ToBase64()] = id;
    return Status::OK();
  }
  void RemovePeer(int fam, const NoisePublicKey& pk) override {
    std::lock_guard<std::mutex> l(mu_);
    peers_[fam].erase(pk.ToBase64());
  }
  void RemovePeerByID(int fam, Vertex id) override {
    std::lock_guard<std::mutex> l(mu_);
    for (auto it = peers_[fam].begin(); it != peers_[fam].end();) {
      // erase returns the following iterator; advancing an erased one would be undefined.
      it = it->second == id ? peers_[fam].erase(it) : std::next(it);
    }
  }
  std::string Connurl(int fam, Vertex id) override {
    std::lock_guard<std::mutex> l(mu_);
    auto it = endpoint[fam].find(id);
    return it == endpoint[fam].end() ? "" : it->second;
  }
  void SendControl(int fam, const NoisePublicKey& pk, uint8_t usage,
                   std::span<const uint8_t> packet) override {
    // Without this check the unsigned subtraction below would wrap for a short packet.
    if (packet.size() < BmHeaderLen) return;
    auto m = ParseServerUpdateMsg(std::string_view(
        reinterpret_cast<const char*>(packet.data()) + BmHeaderLen, packet.size() - BmHeaderLen));
    std::lock_guard<std::mutex> l(mu_);
    // Packets to an unknown peer and bodies that don't parse are dropped uncounted, so a removed
    // peer adds nothing to the sent list.
    if (!peers_[fam].count(pk.ToBase64()) || !m.ok()) return;
    sent_.push_back(Sent{fam, pk, *m, ConstBmHeader(packet.data()).GetDst()});
  }

  // Test controls and views.
  void FailAdd(int fam, Vertex id) {
    std::lock_guard<std::mutex> l(mu_);
    fail_add_[fam].insert(id);
  }
  bool Has(int fam, Vertex id) {
    std::lock_guard<std::mutex> l(mu_);
    for (const auto& [k, v] : peers_[fam]) {
      if (v == id) return true;
    }
    return false;
  }
  std::vector<Sent> TakeSent() {
    std::lock_guard<std::mutex> l(mu_);
    std::vector<Sent> out;
    // The swap empties the list under the lock, so each message is handed out once.
    out.swap(sent_);
    return out;
  }
  size_t SentCount() {
    std::lock_guard<std::mutex> l(mu_);
    return sent_.size();
  }

 private:
  std::mutex mu_;
  // Base64 public key to node ID, one map per family, so a peer can exist in one family and be
  // missing in the other.
  std::map<std::string, Vertex> peers_[2];
  std::set<Vertex> fail_add_[2];
  std::vector<Sent> sent_;
};

}  // namespace bm
