// The super node's side of its two forwarding engines: the control plane
// both engines are given (it takes registrations and latency reports and
// hands them to the SuperCore) and the SuperEngines view of the two Devices
// that the core works through.
#pragma once

#include <atomic>
#include <memory>

#include "engine/control_plane.h"
#include "engine/device.h"
#include "super/engines.h"
#include "super/super_core.h"

namespace bm {

// The engines of both families.  Devices are set once, before any peer is
// added; a family without a device or without a key gets no peers.
class DeviceEngines : public SuperEngines {
 public:
  void Set(int fam, Device* dev, bool has_key, const LoggerInfo& log) {
    dev_[fam] = dev;
    key_[fam] = has_key;
    log_ = log;
  }
  Device* device(int fam) const { return dev_[fam]; }
  // The family of `dev`, or -1.
  int FamilyOf(const Device* dev) const {
    return dev == dev_[kSuperV4] ? kSuperV4 : dev == dev_[kSuperV6] ? kSuperV6 : -1;
  }

  bool HasKey(int fam) override { return dev_[fam] && key_[fam]; }
  Status AddPeer(int fam, const NoisePublicKey& pk, Vertex id, const NoisePresharedKey& psk,
                 const std::string& endpoint) override;
  void RemovePeer(int fam, const NoisePublicKey& pk) override;
  void RemovePeerByID(int fam, Vertex id) override;
  std::string Connurl(int fam, Vertex id) override;
  void SendControl(int fam, const NoisePublicKey& pk, uint8_t usage,
                   std::span<const uint8_t> packet) override;

 private:
  Device* dev_[2] = {nullptr, nullptr};
  bool key_[2] = {false, false};
  LoggerInfo log_;
};

// The control plane of both engines of a super node.
class SuperControlPlane : public ControlPlane {
 public:
  // `engines` tells which engine a record came through.  The core is set
  // once it exists (records arriving before are dropped).
  explicit SuperControlPlane(DeviceEngines* engines) : engines_(engines) {}
  void SetCore(SuperCore* core) { core_.store(core); }

  NodeRole role() const override { return NodeRole::kSuper; }
  // Register: checked and queued by the core (server_process_RegisterMsg);
  // PongPacket: queued for the core's event loop; anything else: "not a
  // valid msg_type".  Decoding errors are returned unchanged.
  Status process_received(uint8_t usage, Peer* peer, std::span<const uint8_t> body) override;
  std::string sprint_received(uint8_t usage, std::span<const uint8_t> body) override;

 private:
  DeviceEngines* const engines_;
  std::atomic<SuperCore*> core_{nullptr};
};

}  // namespace bm
