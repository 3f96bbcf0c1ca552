// What the control-socket protocol needs from a forwarding engine.  The
// protocol layer (uapi_protocol.h) is written against these two interfaces
// only, so it can be exercised without a running engine; engine_uapi.h
// adapts the real Device and Peer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/status.h"
#include "noise/keys.h"

namespace bm {

// One peer as reported by a get request.
struct UapiPeerStatus {
  NoisePublicKey public_key;
  NoisePresharedKey preshared_key;
  std::string endpoint;             // "host:port", empty when the peer has none
  int64_t last_handshake_nano = 0;  // nanoseconds since the Unix epoch, 0: never
  uint64_t tx_bytes = 0;
  uint64_t rx_bytes = 0;
  uint32_t persistent_keepalive_interval = 0;  // seconds
};

// The whole state a get request reports, taken as one consistent snapshot.
struct UapiDeviceStatus {
  NoisePrivateKey private_key;
  uint16_t listen_port = 0;
  uint32_t fwmark = 0;
  std::vector<UapiPeerStatus> peers;  // super-node peers included
};

// A peer being configured by a set request.
class UapiPeer {
 public:
  virtual ~UapiPeer() = default;
  // "peer(abcd…wxyz)"
  virtual std::string String() const = 0;
  // Stored under the peer's handshake lock.
  virtual void SetPresharedKey(const NoisePresharedKey& psk) = 0;
  // Parses `text` with the device's bind and makes it the peer's endpoint.
  virtual Status SetEndpoint(const std::string& text) = 0;
  // Atomically replaces the interval (seconds) and returns the old one.
  virtual uint32_t SwapPersistentKeepalive(uint32_t seconds) = 0;
  virtual void SendKeepalive() = 0;
  // Sends what is waiting in the peer's staging queue.
  virtual void SendStagedPackets() = 0;
};

class UapiDevice {
 public:
  virtual ~UapiDevice() = default;

  // Snapshot for a get request, under the device's own read locks (network
  // state, identity, peer table, each peer).
  virtual UapiDeviceStatus GetStatus() = 0;
  virtual NoisePublicKey PublicKey() = 0;
  virtual bool IsUp() = 0;

  virtual void SetPrivateKey(const NoisePrivateKey& key) = 0;
  // Stores the port and rebinds; the rebind error is returned.
  virtual Status SetListenPort(uint16_t port) = 0;
  virtual Status SetFwmark(uint32_t mark) = 0;
  virtual void RemoveAllPeers() = 0;

  virtual std::shared_ptr<UapiPeer> LookupPeer(const NoisePublicKey& pk) = 0;
  // Creates a peer that the node's configuration lists.  A key that the
  // configuration does not list gives a NotFound status; any other failure
  // is a creation error.
  virtual Result<std::shared_ptr<UapiPeer>> CreatePeerFromConfig(const NoisePublicKey& pk) = 0;
  virtual void RemovePeer(const NoisePublicKey& pk) = 0;
};

}  // namespace bm
