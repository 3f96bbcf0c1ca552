// The control-socket view of the forwarding engine: adapts Device and Peer
// to the protocol's UapiDevice/UapiPeer.
#pragma once

#include <memory>

#include "engine/device.h"
#include "uapi/uapi_device.h"
#include "uapi/uapi_protocol.h"

namespace bm {

class EngineUapiDevice : public UapiDevice {
 public:
  // `dev` must outlive this object.
  explicit EngineUapiDevice(Device* dev) : dev_(dev) {}

  UapiDeviceStatus GetStatus() override;
  NoisePublicKey PublicKey() override;
  bool IsUp() override;
  void SetPrivateKey(const NoisePrivateKey& key) override;
  Status SetListenPort(uint16_t port) override;
  Status SetFwmark(uint32_t mark) override;
  void RemoveAllPeers() override;
  std::shared_ptr<UapiPeer> LookupPeer(const NoisePublicKey& pk) override;
  Result<std::shared_ptr<UapiPeer>> CreatePeerFromConfig(const NoisePublicKey& pk) override;
  void RemovePeer(const NoisePublicKey& pk) override;

 private:
  Device* const dev_;
};

// The protocol bound to one engine, with the engine's control-socket lock.
class EngineUapi {
 public:
  explicit EngineUapi(Device* dev)
      : adapter_(dev), uapi_(&adapter_, &dev->log(), &dev->ipc_mutex()) {}
  Uapi* uapi() { return &uapi_; }

 private:
  EngineUapiDevice adapter_;
  Uapi uapi_;
};

}  // namespace bm
