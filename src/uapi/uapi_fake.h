// Test doubles of the control-socket protocol's device interfaces
// (uapi_device.h), for the protocol's unit tests and its fuzz target.
// Peers are told apart by the first byte of their public key; KeyOf(b) is
// the key whose 32 bytes are all b.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "uapi/uapi_device.h"

namespace bm::fake {

// Builds a key that can be predicted from one byte: KeyOf(0x01) is 32 bytes of 0x01, which is what
// CreatePeerFromConfig compares whole keys against.
inline NoisePublicKey KeyOf(uint8_t b) {
  uint8_t raw[32];
  std::memset(raw, b, sizeof(raw));
  return NoisePublicKey::FromBytes(raw);
}

// Stores what the protocol layer sets and counts the send calls instead of sending, so a test can
// read the fields afterwards.
struct FakePeer : UapiPeer {
  NoisePublicKey pk;
  NoisePresharedKey psk;
  std::string endpoint;
  uint32_t keepalive = 0;
  int keepalives_sent = 0;
  int staged_sent = 0;
  std::string String() const override { return "peer(fake)"; }
  void SetPresharedKey(const NoisePresharedKey& k) override { psk = k; }
  Status SetEndpoint(const std::string& text) override {
    // The one check made on an endpoint; on failure the old endpoint stays in place.
    if (text.find(':') == std::string::npos) return Status::Invalid("missing port in address");
    endpoint = text;
    return Status::OK();
  }
  uint32_t SwapPersistentKeepalive(uint32_t s) override {
    uint32_t old = keepalive;
    keepalive = s;
    return old;
  }
  void SendKeepalive() override { ++keepalives_sent; }
  void SendStagedPackets() override { ++staged_sent; }
};

// Keeps the device state in plain public fields that a test may preset or inspect. `pub` is fixed
// and does not follow SetPrivateKey, so KeyOf(0xEE) remains the device's own key unless a test
// changes it.
struct FakeDevice : UapiDevice {
  NoisePrivateKey priv;
  NoisePublicKey pub = KeyOf(0xEE);
  uint16_t port = 0;
  uint32_t mark = 0;
  bool up = true;
  bool fail_port = false;
  std::map<uint8_t, std::shared_ptr<FakePeer>> peers;  // by first key byte
  std::vector<uint8_t> configured;                     // keys the config lists

  UapiDeviceStatus GetStatus() override {
    UapiDeviceStatus st;
    st.private_key = priv;
    st.listen_port = port;
    st.fwmark = mark;
    // The map is ordered, so peers are reported by ascending key byte whatever the order of
    // insertion. The handshake time is a constant that splits into 1700000000 seconds and
    // 123456789 nanoseconds, and the counters follow the key byte: peer 5 reports 1005 sent and
    // 2005 received.
    for (auto& [b, p] : peers) {
      UapiPeerStatus ps;
      ps.public_key = p->pk;
      ps.preshared_key = p->psk;
      ps.endpoint = p->endpoint;
      ps.last_handshake_nano = 1700000000123456789LL;
      ps.tx_bytes = 1000 + b;
      ps.rx_bytes = 2000 + b;
      ps.persistent_keepalive_interval = p->keepalive;
      st.peers.push_back(ps);
    }
    return st;
  }
  NoisePublicKey PublicKey() override { return pub; }
  bool IsUp() override { return up; }
  void SetPrivateKey(const NoisePrivateKey& k) override { priv = k; }
  Status SetListenPort(uint16_t p) override {
    // Simulates a failed rebind; the stored port is left as it was.
    if (fail_port) return Status::Os(EADDRINUSE, "listen udp");
    port = p;
    return Status::OK();
  }
  Status SetFwmark(uint32_t m) override {
    mark = m;
    return Status::OK();
  }
  void RemoveAllPeers() override { peers.clear(); }
  std::shared_ptr<UapiPeer> LookupPeer(const NoisePublicKey& pk) override {
    // Looks at the first byte alone, so a key that differs from KeyOf(b) in later bytes still
    // finds peer b.
    auto it = peers.find(pk[0]);
    return it == peers.end() ? nullptr : it->second;
  }
  Result<std::shared_ptr<UapiPeer>> CreatePeerFromConfig(const NoisePublicKey& pk) override {
    // Here the whole key must match a configured one, unlike in LookupPeer.
    for (uint8_t b : configured) {
      if (KeyOf(b) == pk) return std::shared_ptr<UapiPeer>(Add(b));
    }
    return Status::NotFound("peer not found in the config file");
  }
  void RemovePeer(const NoisePublicKey& pk) override { peers.erase(pk[0]); }

  std::shared_ptr<FakePeer> Add(uint8_t b) {
    auto p = std::make_shared<FakePeer>();
    p->pk = KeyOf(b);
    // Replaces a peer already stored under `b`; a shared_ptr held elsewhere keeps the old object
    // alive.
    peers[b] = p;
    return p;
  }
};

}  // namespace bm::fake
