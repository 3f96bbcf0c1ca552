// An authenticated peer that lies: a real engine (the project's own Device,
// with a dummy interface) running in a child process inside a namespace,
// which sends overlay packets with whatever header the test asks for.  Its
// sessions are genuine, so what it sends passes authentication at the
// receiving edge; only the overlay source, destination, kind and TTL are
// chosen by the test.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "e2e_util.h"

namespace bm::e2e {

class ForgePeer {
 public:
  // Runs node `id` with key `key` in `ns`, listening on `port`, with one
  // peer: node `peer_id` (Base64 public key `peer_pub`) at `peer_endpoint`.
  // `nhtable` rows as in EdgeSpec (for relaying what it receives).
  ForgePeer(const Netns& ns, uint16_t id, const KeyPair& key, int port, uint16_t peer_id,
            const std::string& peer_pub, const std::string& peer_endpoint,
            const std::map<uint16_t, std::map<uint16_t, uint16_t>>& nhtable = {});
  ~ForgePeer();
  ForgePeer(const ForgePeer&) = delete;
  ForgePeer& operator=(const ForgePeer&) = delete;

  // Sends one overlay packet to the peer: header (dst, src) then `body`,
  // as kind `usage` with `ttl`.  The first send starts the handshake; sends
  // wait in the engine until the session exists.
  void Send(uint8_t usage, uint8_t ttl, uint16_t dst, uint16_t src, const std::string& body);
  // Waits until the child has sent everything asked so far (or timeout).
  bool Flush(double timeout_s = 10);
  // Datagram bytes the child's engine received from its peer so far.
  long long RxBytes(double timeout_s = 5);

 private:
  std::string Ask(const std::string& line, double timeout_s);
  pid_t pid_ = -1;
  int to_child_ = -1, from_child_ = -1;
};

// An Ethernet frame: destination and source MAC (6 bytes each), EtherType
// 0x0800 and `payload_len` bytes.
std::string EthernetFrame(const std::string& dst_mac, const std::string& src_mac,
                          size_t payload_len = 46);
// "aa:bb:cc:dd:ee:ff" to 6 bytes.
std::string MacBytes(const std::string& text);
// The MAC address of `ifname` inside `ns`.
std::string MacOf(const Netns& ns, const std::string& ifname);

}  // namespace bm::e2e
