/*
 * Holds the Linux endpoint's destination in a union selected by is_v6_, and its pinned source
 * under mu. The SetDst methods fill the union and pick the family, which the other accessors then
 * follow. For IPv6 the interface index lives in the destination's scope field, so SetDst6 must
 * come before SetSrc6 or it overwrites the index.
 */
#include "net/linux_endpoint.h"

#include <arpa/inet.h>

#include <cstring>

#include "net/ipaddr.h"

namespace bm::net {

// The IPv6 scope is left as it is, since it belongs to the destination.
void LinuxSocketEndpoint::ClearSrc() {
  MutexLock l(&mu);
  src4 = in_addr{};
  src4_ifindex = 0;
  src6 = in6_addr{};
}

std::array<uint8_t, 16> LinuxSocketEndpoint::DstIP() const {
  if (is_v6_) return ToArray16(dst_.v6.sin6_addr);
  return Mapped16(dst_.v4.sin_addr);
}

std::string LinuxSocketEndpoint::DstToBytes() const {
  std::string out;
  // Widened to 64 bits because the loop shifts by up to 56, which is undefined for a 32-bit int.
  uint64_t port = DstPort();
  for (int i = 0; i < 8; i++) out.push_back(static_cast<char>(port >> (8 * i)));
  if (is_v6_) {
    uint32_t scope = dst_.v6.sin6_scope_id;
    for (int i = 0; i < 4; i++) out.push_back(static_cast<char>(scope >> (8 * i)));
    out.append(reinterpret_cast<const char*>(&dst_.v6.sin6_addr), 16);
  } else {
    out.append(reinterpret_cast<const char*>(&dst_.v4.sin_addr), 4);
  }
  return out;
}

std::string LinuxSocketEndpoint::DstToString() const {
  // The scope is deliberately left out: it names a local interface, not the
  // peer.
  if (is_v6_) return JoinHostPort(FormatIP6(dst_.v6.sin6_addr), DstPort());
  return JoinHostPort(FormatIP4(dst_.v4.sin_addr), DstPort());
}

// The lock is needed even to read the source, and the method is const, hence the cast.
std::array<uint8_t, 16> LinuxSocketEndpoint::SrcIP() const {
  MutexLock l(const_cast<Mutex*>(&mu));
  if (is_v6_) return ToArray16(src6);
  return Mapped16(src4);
}

std::string LinuxSocketEndpoint::SrcToString() const {
  MutexLock l(const_cast<Mutex*>(&mu));
  if (is_v6_) return FormatIP6(src6);
  return FormatIP4(src4);
}

uint16_t LinuxSocketEndpoint::DstPort() const {
  return ntohs(is_v6_ ? dst_.v6.sin6_port : dst_.v4.sin_port);
}

uint32_t LinuxSocketEndpoint::SrcIfIndex() const {
  if (is_v6_) return dst_.v6.sin6_scope_id;
  MutexLock l(const_cast<Mutex*>(&mu));
  return src4_ifindex;
}

void LinuxSocketEndpoint::SetDst4(const sockaddr_in& a) {
  // Clears the larger IPv6 member too, so no bytes of an earlier destination remain.
  std::memset(&dst_, 0, sizeof(dst_));
  dst_.v4 = a;
  dst_.v4.sin_family = AF_INET;
  is_v6_ = false;
}

void LinuxSocketEndpoint::SetDst6(const sockaddr_in6& a) {
  std::memset(&dst_, 0, sizeof(dst_));
  dst_.v6 = a;
  dst_.v6.sin6_family = AF_INET6;
  is_v6_ = true;
}

void LinuxSocketEndpoint::SetSrc4(const in_addr& local, uint32_t ifindex) {
  MutexLock l(&mu);
  src4 = local;
  src4_ifindex = ifindex;
}

void LinuxSocketEndpoint::SetSrc6(const in6_addr& local, uint32_t ifindex) {
  MutexLock l(&mu);
  src6 = local;
  dst_.v6.sin6_scope_id = ifindex;
}

}  // namespace bm::net
