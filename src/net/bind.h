// The local UDP sockets of one node (one per address family).
//
// Two binds exist: NewLinuxSocketBind (bind mode "linux", the default) uses
// packet-info control messages to pin every reply to the local address and
// interface the peer's last datagram arrived on, and supports a firewall
// mark; NewStdNetBind (bind mode "std") is portable and pins nothing.
//
// Engine calling order: Close (any previous sockets), Open(port), the route
// listener (route_listener.h), SetMark when a mark is configured, ClearSrc on
// every peer endpoint, then one receive thread per ReceiveFunc.  Shutdown
// calls Close, which makes every blocked ReceiveFunc return an error (code
// kClosed).  A bind can be opened again after Close.
//
// Thread safety: every method may be called from any thread.  Receivers and
// senders run concurrently; Open and Close exclude them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/config.h"
#include "common/status.h"
#include "net/endpoint.h"

namespace bm::net {

// What a sender knows of the answer its datagrams may draw, which decides
// whether the bind keeps the socket's receiver awake for it (see
// ReceiveFunc).
enum class SendHint : uint8_t {
  // Nothing that needs the receiver at once: handshake messages (their
  // answers take a worker's time anyway), keepalives, and answers to what
  // just arrived.
  kNoReply,
  // A packet that may well be answered at once: data the host sent on its
  // own, or relayed for another node.
  kReplyExpected,
};

// One datagram slot of a batch receive.
struct RecvMessage {
  std::span<uint8_t> buf;  // in: where the datagram goes
  size_t size = 0;         // out: its length
  // out: 0 for one datagram.  Otherwise the kernel joined several datagrams
  // of the sender into `buf` (UDP GRO): each is `segment` bytes long but
  // the last, which may be shorter.
  size_t segment = 0;
  // out: the sender.  If `ep` already holds an endpoint of this bind's kind
  // that nobody else shares (use_count() == 1) it is overwritten in place;
  // otherwise a fresh endpoint is allocated.  Either way the endpoint the
  // caller gets back is its own.
  EndpointPtr ep;
};

// A blocking receive function of one socket.  Fills msgs[0..n) with at least
// one datagram (more when several are already queued, up to msgs.size()) and
// returns n.  Unless BM_UDP_OFFLOADS is "0" or "off", the sockets ask for
// UDP GRO, so a slot may hold a run of datagrams (RecvMessage::segment);
// buffers of 65535 bytes take any run.  Returns an error (code kClosed) once the bind is closed.
//
// How it waits: it takes what the socket holds without blocking and, when
// that is nothing, sleeps in poll() until a datagram arrives, unless its
// receiver is armed.  A send that expects a quick answer
// (SendHint::kReplyExpected) on a socket whose previous send was more than
// a millisecond ago (the node was idle there) arms that socket's receiver
// for the reply spin window: it is woken at once if asleep, so that its
// wake-up overlaps the datagram's trip, and it keeps polling the socket
// without sleeping until the window ends.  The answer to an idle-time
// packet then finds it awake.  Under continuous traffic nothing is armed
// and a receiver only sleeps when its socket is empty (receiver_wait.h).
struct ReceiveFunc {
  std::string name;  // "receiveIPv4", "receiveIPv6"; see PrettyName
  std::function<Result<size_t>(std::span<RecvMessage> msgs)> fn;

  Result<size_t> operator()(std::span<RecvMessage> msgs) const { return fn(msgs); }
};

// "v4" for the IPv4 receiver, "v6" for the IPv6 one, otherwise the last
// component of the function's name.
std::string PrettyName(const ReceiveFunc& f);

// The reply spin window, in microseconds: BM_RECV_SPIN_US overrides it
// (0 turns arming off).
inline constexpr int64_t kReplySpinMicros = 300;
inline constexpr int64_t kMaxReplySpinMicros = 2000;

// The window BM_RECV_SPIN_US asks for: kReplySpinMicros when it is unset or
// empty, else a whole number from 0 to kMaxReplySpinMicros.  Anything else
// is an error naming the variable, which the node reports at start-up; a
// bind made anyway keeps the default.
Result<int64_t> ReplySpinMicrosFromEnv();

// Socket buffer size every bind asks for, in each direction.  The
// default (about 208 KiB) overflows under one ordinary TCP stream through
// the tunnel, and every datagram lost there is a retransmission inside it.
inline constexpr int kSocketBufferBytes = 8 << 20;

struct OpenResult {
  std::vector<ReceiveFunc> fns;  // IPv4 receiver first, then IPv6
  uint16_t port = 0;             // the port actually bound
  // The smallest receive and send buffer the kernel granted over the
  // sockets (what it reports, which counts its own bookkeeping); below
  // kSocketBufferBytes when it capped the request.
  int rcvbuf = 0, sndbuf = 0;
};

class Bind {
 public:
  virtual ~Bind() = default;

  // Closes both sockets (waking blocked receivers); returns the first error.
  virtual Status Close() = 0;

  virtual EnabledAf GetEnabledAf() const = 0;

  // Opens one socket per enabled family, both on the same port (port 0: a
  // free port is chosen, retrying up to 100 times when the second family's
  // socket finds it taken).  A family the host does not support is skipped;
  // if none could be opened the error is EAFNOSUPPORT.  Fails with
  // ErrBindAlreadyOpen when open.
  virtual Result<OpenResult> Open(uint16_t port) = 0;

  // "1.2.3.4:51820", "[fd00::1]:51820", "[fe80::1%eth0]:51820".  Host names
  // are refused ("Failed to parse IP address: <host>"); use LookupIP first.
  virtual Result<EndpointPtr> ParseEndpoint(const std::string& text) = 0;

  // Sends one datagram.  Endpoints of the other bind kind fail with
  // ErrWrongEndpointType; a family that is not open with ErrNetClosed (Linux
  // bind) or EAFNOSUPPORT (portable bind).  The Linux bind sends from the
  // endpoint's pinned source; if the kernel refuses that source (EINVAL, or
  // ENETUNREACH on current kernels when the address is gone) the source is
  // cleared and the datagram sent once more without it.  `hint` says
  // whether an answer is expected at once (see SendHint).
  virtual Status Send(std::span<const uint8_t> buf, Endpoint& ep, SendHint hint) = 0;
  Status Send(std::span<const uint8_t> buf, Endpoint& ep) {
    return Send(buf, ep, SendHint::kNoReply);
  }

  // Sends several datagrams to one endpoint, in order, with as few system
  // calls as the bind can manage.  Stops at the first error.
  virtual Status SendBatch(std::span<const std::span<const uint8_t>> bufs, Endpoint& ep,
                           SendHint hint);
  Status SendBatch(std::span<const std::span<const uint8_t>> bufs, Endpoint& ep) {
    return SendBatch(bufs, ep, SendHint::kNoReply);
  }

  // Sets SO_MARK on every open socket; returns the first error.
  virtual Status SetMark(uint32_t mark) = 0;

  // True for the Linux bind (the only one whose endpoints pin sources).
  virtual bool PinsSource() const = 0;
};

std::unique_ptr<Bind> NewLinuxSocketBind(EnabledAf af);
std::unique_ptr<Bind> NewStdNetBind(EnabledAf af);
// "std" selects the portable bind, anything else the Linux bind.
std::unique_ptr<Bind> NewBind(const std::string& mode, EnabledAf af);

}  // namespace bm::net
