/*
 * Passes control-socket operations on to the engine through a borrowed Device pointer. Device
 * settings go straight through, while looking up or creating a peer returns a small adapter
 * through which the protocol changes that peer. GetStatus instead copies the present values into a
 * plain snapshot.
 */
#include "uapi/engine_uapi.h"

namespace bm {

namespace {

// Keeps the Device next to the peer because endpoint text is parsed by the device's bind, not by
// the peer.
class EngineUapiPeer : public UapiPeer {
 public:
  EngineUapiPeer(Device* dev, PeerPtr p) : dev_(dev), p_(std::move(p)) {}
  std::string String() const override { return p_->String(); }
  void SetPresharedKey(const NoisePresharedKey& psk) override { p_->SetPresharedKey(psk); }
  Status SetEndpoint(const std::string& text) override {
    auto ep = dev_->bind()->ParseEndpoint(text);
    // Text that does not parse leaves the peer's present endpoint untouched.
    if (!ep.ok()) return ep.status();
    p_->SetEndpoint(*ep);
    return Status::OK();
  }
  uint32_t SwapPersistentKeepalive(uint32_t s) override {
    return p_->SetPersistentKeepaliveInterval(s);
  }
  void SendKeepalive() override { p_->SendKeepalive(); }
  void SendStagedPackets() override { p_->SendStagedPackets(); }

 private:
  Device* const dev_;
  const PeerPtr p_;
};

}  // namespace

// The snapshot holds the private key and the preshared keys, so whoever receives it must handle it
// as a secret.
UapiDeviceStatus EngineUapiDevice::GetStatus() {
  UapiDeviceStatus st;
  st.private_key = dev_->PrivateKey();
  st.listen_port = dev_->ListenPort();
  st.fwmark = dev_->Fwmark();
  for (const PeerPtr& p : dev_->AllPeers()) {
    UapiPeerStatus ps;
    ps.public_key = p->PublicKey();
    ps.preshared_key = p->GetPresharedKey();
    ps.endpoint = p->GetEndpointDstStr();
    ps.last_handshake_nano = p->LastHandshakeNano();
    ps.tx_bytes = p->TxBytes();
    ps.rx_bytes = p->RxBytes();
    ps.persistent_keepalive_interval = p->PersistentKeepaliveInterval();
    st.peers.push_back(std::move(ps));
  }
  return st;
}

NoisePublicKey EngineUapiDevice::PublicKey() { return dev_->PublicKey(); }
bool EngineUapiDevice::IsUp() { return dev_->IsUp(); }
void EngineUapiDevice::SetPrivateKey(const NoisePrivateKey& key) { dev_->SetPrivateKey(key); }
Status EngineUapiDevice::SetListenPort(uint16_t port) { return dev_->SetListenPort(port); }
Status EngineUapiDevice::SetFwmark(uint32_t mark) { return dev_->BindSetMark(mark); }
void EngineUapiDevice::RemoveAllPeers() { dev_->RemoveAllPeers(); }
void EngineUapiDevice::RemovePeer(const NoisePublicKey& pk) { dev_->RemovePeer(pk); }

std::shared_ptr<UapiPeer> EngineUapiDevice::LookupPeer(const NoisePublicKey& pk) {
  PeerPtr p = dev_->LookupPeer(pk);
  // Returns null instead of an adapter around a null peer, so callers can test the result
  // directly.
  if (!p) return nullptr;
  return std::make_shared<EngineUapiPeer>(dev_, std::move(p));
}

// The key must already have an ID in the configuration. A failed lookup is reported as NotFound
// whatever its original kind, keeping its message, and no peer is created.
Result<std::shared_ptr<UapiPeer>> EngineUapiDevice::CreatePeerFromConfig(const NoisePublicKey& pk) {
  auto id = dev_->LookupPeerIDAtConfig(pk);
  if (!id.ok()) return Status::NotFound(id.status().message());
  Device::NewPeerResult r = dev_->NewPeer(pk, *id, false, 0);
  if (!r.status.ok()) return r.status;
  return std::shared_ptr<UapiPeer>(std::make_shared<EngineUapiPeer>(dev_, std::move(r.peer)));
}

}  // namespace bm
