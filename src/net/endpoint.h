// A remote UDP address as seen through a Bind.
//
// Two kinds exist, one per bind: the Linux bind's endpoints also remember the
// local address and interface on which the peer's last datagram arrived (the
// pinned source) so that replies leave from there; the portable bind's do
// not.  An endpoint may only be used with the kind of bind that made it
// (otherwise ErrWrongEndpointType).
//
// Endpoints are shared (EndpointPtr).  The destination never changes after
// the endpoint is published; the pinned source is guarded by the endpoint's
// own lock, so ClearSrc may run concurrently with sends.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "common/status.h"

namespace bm::net {

enum class EndpointKind : uint8_t { kLinux, kStd };

class Endpoint {
 public:
  virtual ~Endpoint() = default;

  // Forget the pinned local source (no-op for portable endpoints).
  virtual void ClearSrc() = 0;
  // The remote address, 16 bytes; IPv4 in its IPv4-mapped form.
  virtual std::array<uint8_t, 16> DstIP() const = 0;
  // Bytes identifying the remote address and port (input to the cookie MAC;
  // the format is local to this node).
  virtual std::string DstToBytes() const = 0;
  // "1.2.3.4:5" or "[fe80::1]:5".
  virtual std::string DstToString() const = 0;
  // The pinned local address and its text (diagnostics only).
  virtual std::array<uint8_t, 16> SrcIP() const = 0;
  virtual std::string SrcToString() const = 0;
  // True for an IPv4 remote address.
  virtual bool IsV4() const = 0;
  // Destination port.
  virtual uint16_t DstPort() const = 0;

  EndpointKind kind() const { return kind_; }

 protected:
  explicit Endpoint(EndpointKind k) : kind_(k) {}

 private:
  const EndpointKind kind_;
};

using EndpointPtr = std::shared_ptr<Endpoint>;

// "bind is already open"
Status ErrBindAlreadyOpen();
// "endpoint type does not correspond with bind type"
Status ErrWrongEndpointType();
// A send or receive on a family that is not open (code kClosed,
// "use of closed network connection").
Status ErrNetClosed();

bool IsErrBindAlreadyOpen(const Status& s);
bool IsErrWrongEndpointType(const Status& s);

}  // namespace bm::net
