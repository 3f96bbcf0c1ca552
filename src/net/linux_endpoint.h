// The Linux bind's endpoint: a remote address plus the pinned local source.
#pragma once

#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <string>

#include "common/mutex.h"
#include "net/endpoint.h"

namespace bm::net {

class LinuxSocketEndpoint final : public Endpoint {
 public:
  LinuxSocketEndpoint() : Endpoint(EndpointKind::kLinux) {}

  void ClearSrc() override;
  std::array<uint8_t, 16> DstIP() const override;
  std::string DstToBytes() const override;
  std::string DstToString() const override;
  std::array<uint8_t, 16> SrcIP() const override;
  std::string SrcToString() const override;
  bool IsV4() const override { return !is_v6_; }
  uint16_t DstPort() const override;

  // The interface the peer's last datagram arrived on (0: none pinned).
  // For IPv6 this is the destination's scope.
  uint32_t SrcIfIndex() const;

  // Rewrites the whole endpoint; only before it is published.
  void SetDst4(const sockaddr_in& a);
  void SetDst6(const sockaddr_in6& a);
  void SetSrc4(const in_addr& local, uint32_t ifindex);
  void SetSrc6(const in6_addr& local, uint32_t ifindex);

  bool is_v6() const { return is_v6_; }
  const sockaddr_in& dst4() const { return dst_.v4; }
  const sockaddr_in6& dst6() const { return dst_.v6; }

  // Held while the source is read or changed; a send copies the source
  // under it and sends without it.
  Mutex mu;
  in_addr src4 GUARDED_BY(mu){};
  uint32_t src4_ifindex GUARDED_BY(mu) = 0;
  in6_addr src6 GUARDED_BY(mu){};

 private:
  union {
    sockaddr_in v4;
    sockaddr_in6 v6;
  } dst_{};
  bool is_v6_ = false;
};

}  // namespace bm::net
