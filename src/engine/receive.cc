// The receive path: datagrams from the bind are classified, handshake
// messages go to the handshake workers, transport messages are decrypted by
// the workers and then authenticated and dispatched in arrival order by the
// sequential receiver of their peer.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "common/base64.h"
#include "common/clock.h"
#include "common/thread_name.h"
#include "engine/device.h"
#include "engine/dispatch.h"
#include "engine/dissect.h"
#include "engine/peer.h"
#include "noise/messages.h"
#include "tap/frame_writer.h"
#include "wire/header.h"

namespace bm {
namespace {

constexpr size_t kRecvBatch = 16;

// The interface writer of the calling thread: the receive tasks and the
// sequential receivers each have one (it holds back TCP runs to write them
// as one super-frame, see FrameWriter).  nullptr elsewhere.
thread_local tap::FrameWriter* t_writer = nullptr;

// The interface queues the calling thread wrote frames to (bit q: queue q)
// since the receive loop last cleared it.
thread_local uint64_t t_tap_queues = 0;

// A receive batch that comes this long after the previous one, with at
// most kIdleDatagrams datagrams, finds the node idle: the host's answers to
// the frames it delivers are picked up and sent on the receive thread.
constexpr int64_t kIdleGapNanos = 1'000'000;
constexpr size_t kIdleDatagrams = 4;

// Points `e` at a received transport datagram and moves the keypair into
// it.  The element takes the sender's endpoint by swap: the receive slot
// gets the element's previous one back, so the bind can refill it without
// allocating.
void LoadInbound(QueueInboundElement* e, MessageBuffer* buf, uint8_t* p, size_t size,
                 std::shared_ptr<Keypair>* keypair, net::EndpointPtr* ep) {
  e->Type = p[0];
  e->TTL = p[1];
  e->buffer = buf;
  e->packet = p;
  e->packet_len = size;
  e->counter = 0;
  e->keypair = std::move(*keypair);
  std::swap(e->endpoint, *ep);
}

// Writes the frames `w` holds back; logs a failure.
void FlushFrames(tap::FrameWriter* w, const PeerContext& ctx) {
  if (!w->holding()) return;
  Status st = w->Flush();
  if (!st.ok() && !ctx.IsClosed()) {
    ctx.log.Errorf("Failed to write packet to TUN device: %s", st.message().c_str());
  }
}

// Installs a writer for the calling thread for the scope's life.
class ScopedWriter {
 public:
  explicit ScopedWriter(tap::Device* dev) : w_(dev) { t_writer = &w_; }
  ~ScopedWriter() { t_writer = nullptr; }
  tap::FrameWriter& get() { return w_; }

 private:
  tap::FrameWriter w_;
};

// The packet a receive thread authenticated last in its current receive
// batch: its peer and endpoint object (see Peer::NewReceiveBatch).  Off on
// other threads.
struct LastReceived {
  bool on = false;
  const void* peer = nullptr;
  const net::Endpoint* ep = nullptr;
};
thread_local LastReceived t_last;

const char* VS(Vertex v, std::string* keep) {
  *keep = VertexToString(v);
  return keep->c_str();
}

}  // namespace

// --- receive task -----------------------------------------------------------------------

void Device::RoutineReceiveIncoming(net::ReceiveFunc recv) {
  const std::string name = net::PrettyName(recv);
  SetThreadName("bm-recv");
  log_.Verbosef("Routine: receive incoming %s - started", name.c_str());
  // Sets of receive buffers taken in turn: while relays resealed in one are
  // sealed and sent by the helpers, the next batches are received into the
  // others (see RelayLanes::EndBatch).  Only the first is written to
  // unless this node relays.
  constexpr int kSets = RelayLanes::kReceiveSets;
  std::vector<net::RecvMessage> msg_sets[kSets];
  std::vector<MessageBuffer*> buf_sets[kSets];
  for (int k = 0; k < kSets; k++) {
    msg_sets[k].resize(kRecvBatch);
    buf_sets[k].resize(kRecvBatch);
    for (size_t i = 0; i < kRecvBatch; i++) {
      buf_sets[k][i] = pools_.GetMessageBuffer();
      msg_sets[k][i].buf = std::span<uint8_t>(buf_sets[k][i]->data, MaxSegmentSize);
    }
  }
  int set = 0;
  // Handshake messages of one receive batch go to the workers together.
  std::vector<QueueHandshakeElement*> handshakes;
  handshakes.reserve(kRecvBatch);
  // Carries a datagram that is opened and dispatched on this thread.
  QueueInboundElement scratch;
  // Takes the datagrams of a joined run (UDP GRO) one by one.
  MessageBuffer* spare = nullptr;
  // Joined runs opened together.
  RunPipeline runs;
  ScopedWriter writer(tap_.get());
  DeferredSends relays;
  // Declared after `relays`: what it cannot reseal in place it stages there.
  RelayLanes lanes(this);
  // Sends the host's answers to frames delivered while idle.  An answer
  // (an echo reply, an acknowledgement) draws nothing back at once, so it
  // keeps no receiver awake.
  TunIntake answers(this, net::SendHint::kNoReply);
  const bool answer_here = tap_->CanTryRead();
  int64_t last_batch = INT64_MIN / 2;
  int errors = 0;
  for (;;) {
    std::vector<net::RecvMessage>& msgs = msg_sets[set];
    std::vector<MessageBuffer*>& bufs = buf_sets[set];
    Result<size_t> r = recv(std::span<net::RecvMessage>(msgs));
    if (!r.ok()) {
      if (r.status().code() == Status::Code::kClosed) break;
      log_.Verbosef("Failed to receive %s packet: %s", name.c_str(), r.status().message().c_str());
      if (errors >= 10) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(333));
      errors++;
      continue;
    }
    errors = 0;
    Peer::NewReceiveBatch();
    const MonoTime now = clock_.Now();
    size_t datagrams = 0;
    for (size_t i = 0; i < *r; i++) {
      const net::RecvMessage& m = msgs[i];
      datagrams += m.segment == 0 ? 1 : (m.size + m.segment - 1) / m.segment;
    }
    // A full batch means the socket has a backlog: then the workers open
    // the datagrams in parallel.
    QueueInboundElement* run_here =
        run_to_completion_ && datagrams <= InlineRecvBatch ? &scratch : nullptr;
    const int64_t arrived = MonoNanos();
    const bool idle = arrived - last_batch >= kIdleGapNanos && datagrams <= kIdleDatagrams;
    last_batch = arrived;
    t_tap_queues = 0;
    const uint64_t held = idle && answer_here ? HoldTunQueues() : 0;
    for (size_t i = 0; i < *r; i++) {
      net::RecvMessage& m = msgs[i];
      if (m.segment == 0) {
        DrainRuns(&runs);
        if (HandleDatagram(bufs[i], m, &handshakes, run_here, now)) {
          bufs[i] = pools_.GetMessageBuffer();
          m.buf = std::span<uint8_t>(bufs[i]->data, MaxSegmentSize);
        }
        continue;
      }
      // A run the kernel joined: handled in place, or, for the workers,
      // every datagram copied to a buffer of its own, in order, and
      // handled like one received alone.
      if (run_here != nullptr) {
        FeedJoinedRun(&runs, m, &handshakes, now);
        continue;
      }
      for (size_t off = 0; off < m.size; off += m.segment) {
        if (spare == nullptr) spare = pools_.GetMessageBuffer();
        net::RecvMessage one;
        one.size = std::min(m.segment, m.size - off);
        one.ep = m.ep;
        std::memcpy(spare->data, m.buf.data() + off, one.size);
        if (HandleDatagram(spare, one, &handshakes, run_here, now)) spare = nullptr;
      }
    }
    DrainRuns(&runs);
    // The relays sealed in place are sent before the receive buffers
    // they live in are reused: the helpers send this batch's while the
    // next batches go to the other sets.
    if (lanes.EndBatch()) set = (set + 1) % kSets;
    relays.Flush();
    FlushFrames(&writer.get());
    // The kernel handled the frames within their writes: an answer (an
    // echo reply, a TCP acknowledgement) is most likely queued already,
    // and sending it here saves waiting for the interface reader to wake.
    if (held != 0) SendQueuedAnswers(&answers, t_tap_queues, held);
    if (!handshakes.empty()) {
      size_t taken = handshake_.TryPushBatch(handshakes.data(), handshakes.size());
      for (size_t i = taken; i < handshakes.size(); i++) {
        drops_.Add(DropReason::kQueueFull);
        pools_.PutHandshakeElement(handshakes[i]);  // returns its buffer too
      }
      handshakes.clear();
    }
  }
  lanes.Drain();
  for (const std::vector<MessageBuffer*>& bufs : buf_sets) {
    for (MessageBuffer* b : bufs) pools_.PutMessageBuffer(b);
  }
  if (spare != nullptr) pools_.PutMessageBuffer(spare);
  for (RunPipeline::Group& g : runs.groups) {
    for (BurstSlot& b : g.slots) {
      if (b.buffer != nullptr) pools_.PutMessageBuffer(b.buffer);
    }
  }
  log_.Verbosef("Routine: receive incoming %s - stopped", name.c_str());
  decryption_.Done();
  handshake_.Done();
}

bool Device::HandleDatagram(MessageBuffer* buf, net::RecvMessage& msg,
                            std::vector<QueueHandshakeElement*>* handshakes,
                            QueueInboundElement* run_here, MonoTime now) {
  const size_t size = msg.size;
  uint8_t* p = buf->data;
  switch (ClassifyDatagram(p, size)) {
    case DatagramKind::kDiscard:
      return false;
    case DatagramKind::kInitiation:
    case DatagramKind::kResponse:
    case DatagramKind::kCookieReply: {
      // Beyond what the workers can take, a handshake message costs one
      // look at the queue's size: under a flood the receive task stays
      // free for transport messages.
      if (handshake_.LooksFull()) {
        drops_.Add(DropReason::kQueueFull);
        return false;
      }
      QueueHandshakeElement* he = pools_.GetHandshakeElement();
      he->msgType = p[0];
      he->buffer = buf;
      he->packet = p;
      he->packet_len = size;
      he->endpoint = std::move(msg.ep);
      handshakes->push_back(he);
      return true;
    }
    case DatagramKind::kTransport:
      break;
  }
  IndexTableEntry ent;
  if (!LookupTransport(p, &ent, now)) return false;
  Peer* peer = static_cast<Peer*>(ent.peer.get());
  if (run_here != nullptr) {
    QueueInboundElement* e = run_here;
    LoadInbound(e, buf, p, size, &ent.keypair, &msg.ep);
    bool done = peer->ReceiveInline(e);
    // Give back what the queued path below still needs.
    std::swap(e->endpoint, msg.ep);
    ent.keypair = std::move(e->keypair);
    e->buffer = nullptr;
    e->packet = nullptr;
    if (done) return false;  // the buffer stays with the receive loop
  }
  // Frames this thread holds back must reach the interface before the
  // sequential receiver writes any that follow them.
  if (t_writer != nullptr) FlushFrames(t_writer);
  QueueInboundElement* e = pools_.GetInboundElement();
  LoadInbound(e, buf, p, size, &ent.keypair, &msg.ep);
  e->done.Reset();
  if (!peer->QueueInbound(e)) {
    drops_.Add(DropReason::kQueueFull);
    e->done.Finish();
    e->buffer = nullptr;
    pools_.PutInboundElement(e);
    return false;
  }
  if (!decryption_.Push(e)) {
    e->packet = nullptr;  // the peer's receiver drops it
    e->done.Finish();
  }
  return true;
}

bool Device::LookupTransport(const uint8_t* p, IndexTableEntry* ent, MonoTime now) {
  *ent = noise_.indexTable.Lookup(TransportReceiver(p));
  if (!ent->keypair || !ent->peer) {
    drops_.Add(DropReason::kUnknownReceiver);
    return false;
  }
  if (now - ent->keypair->created > timing_.reject_after_time) {
    drops_.Add(DropReason::kKeypairExpired);
    return false;
  }
  if (!static_cast<Peer*>(ent->peer.get())->IsRunning()) {
    drops_.Add(DropReason::kPeerNotRunning);
    return false;
  }
  return true;
}

void Device::FeedJoinedRun(RunPipeline* p, const net::RecvMessage& m,
                           std::vector<QueueHandshakeElement*>* handshakes, MonoTime now) {
  size_t off = 0;
  while (off < m.size) {
    RunPipeline::Group& g = p->groups[p->filling];
    if (g.count == g.slots.size()) {
      LaunchRuns(p);
      continue;
    }
    // Transport messages for a running peer are opened in place; anything
    // else is copied to a slot's buffer and handled as if received alone.
    uint8_t* d = m.buf.data() + off;
    const size_t size = std::min(m.segment, m.size - off);
    off += size;
    BurstSlot& s = g.slots[g.count];
    if (ClassifyDatagram(d, size) != DatagramKind::kTransport) {
      if (s.buffer == nullptr) s.buffer = pools_.GetMessageBuffer();
      std::memcpy(s.buffer->data, d, size);
      net::RecvMessage one;
      one.size = size;
      one.ep = m.ep;
      if (HandleDatagram(s.buffer, one, handshakes, nullptr, now)) s.buffer = nullptr;
      continue;
    }
    IndexTableEntry ent;
    if (!LookupTransport(d, &ent, now)) continue;
    net::EndpointPtr ep = m.ep;
    // The element sees the datagram as the start of a message buffer:
    // opening, dispatching and writing the frame touch only its bytes.
    LoadInbound(&s.elem, reinterpret_cast<MessageBuffer*>(d), d, size, &ent.keypair, &ep);
    s.peer = std::move(ent.peer);
    g.count++;
  }
}

void Device::RunPipeline::Group::Open::operator()(size_t i) const { OpenElement(&slots[i].elem); }

void Device::LaunchRuns(RunPipeline* p) {
  RunPipeline::Group& g = p->groups[p->filling];
  RunPipeline::Group& before = p->groups[1 - p->filling];
  // Opening does not depend on order; authenticating and dispatching
  // (replay window, delivery) happen in DispatchGroup, one by one, in
  // order: the group before this one goes first.
  g.open.slots = g.slots.data();
  helpers_.Start(&g.batch, g.count, BurstChunk, g.open);
  if (p->open) DispatchGroup(&before);
  p->open = true;
  p->filling = 1 - p->filling;
}

void Device::DrainRuns(RunPipeline* p) {
  if (p->groups[p->filling].count > 0) LaunchRuns(p);
  if (p->open) {
    DispatchGroup(&p->groups[1 - p->filling]);
    p->open = false;
  }
}

void Device::DispatchGroup(RunPipeline::Group* g) {
  helpers_.Finish(&g->batch);
  for (size_t i = 0; i < g->count; i++) {
    BurstSlot& s = g->slots[i];
    auto* peer = static_cast<Peer*>(s.peer.get());
    if (!peer->ReceiveInline(&s.elem, /*opened=*/true)) {
      // Something of this peer is queued: this one goes behind it, in a
      // buffer of its own (the receive buffer is reused after the batch).
      if (t_writer != nullptr) FlushFrames(t_writer);
      QueueInboundElement* e = pools_.GetInboundElement();
      e->Type = s.elem.Type;
      e->TTL = s.elem.TTL;
      e->buffer = pools_.GetMessageBuffer();
      if (s.elem.packet != nullptr) {
        std::memcpy(e->buffer->data, s.elem.buffer->data,
                    MessageTransportOffsetContent + s.elem.packet_len);
        e->packet = e->buffer->data + MessageTransportOffsetContent;
      }
      e->packet_len = s.elem.packet_len;
      e->counter = s.elem.counter;
      e->keypair = std::move(s.elem.keypair);
      std::swap(e->endpoint, s.elem.endpoint);
      e->done.Finish();
      if (!peer->QueueInbound(e)) {
        drops_.Add(DropReason::kQueueFull);
        pools_.PutInboundElement(e);  // returns its buffer too
      }
    }
    s.elem.buffer = nullptr;
    s.elem.packet = nullptr;
    s.elem.keypair.reset();
    s.elem.endpoint.reset();
    s.peer.reset();
  }
  g->count = 0;
  // The helpers seal this group's relays while the next one is dispatched.
  if (RelayLanes* lanes = RelayLanes::Current()) lanes->LaunchAll();
}

// --- decryption -------------------------------------------------------------------------------

void OpenElement(QueueInboundElement* e) {
  uint64_t counter = 0;
  if (e->keypair->OpenTransport(e->buffer->data, e->packet_len, &counter)) {
    e->counter = counter;
    e->packet = e->buffer->data + MessageTransportOffsetContent;
    e->packet_len -= MessageKeepaliveSize;
  } else {
    e->packet = nullptr;
  }
}

void Device::RoutineDecryption(int id) {
  SetThreadName("bm-decrypt");
  log_.Verbosef("Routine: decryption worker %d - started", id);
  QueueInboundElement* batch[32];
  bool busy = false;
  for (;;) {
    size_t n = decryption_.PopBatch(batch, 32, &busy);
    if (n == 0) break;
    for (size_t i = 0; i < n; i++) {
      OpenElement(batch[i]);
      batch[i]->done.Finish();
    }
  }
  log_.Verbosef("Routine: decryption worker %d - stopped", id);
}

// --- handshake worker -------------------------------------------------------------------------

void Device::RoutineHandshake(int id) {
  SetThreadName("bm-handshake");
  log_.Verbosef("Routine: handshake worker %d - started", id);
  QueueHandshakeElement* batch[16];
  bool busy = false;
  for (;;) {
    size_t n = handshake_.PopBatch(batch, 16, &busy);
    if (n == 0) break;
    for (size_t i = 0; i < n; i++) {
      HandleHandshake(batch[i]);
      pools_.PutHandshakeElement(batch[i]);
    }
  }
  log_.Verbosef("Routine: handshake worker %d - stopped", id);
  encryption_.Done();
}

void Device::HandleHandshake(QueueHandshakeElement* he) {
  const uint8_t* p = he->packet;
  const size_t n = he->packet_len;
  const std::string from = he->endpoint ? he->endpoint->DstToString() : std::string();

  if (he->msgType == MessageCookieReplyType) {
    MessageCookieReply reply;
    if (!MessageCookieReply::Unmarshal(p, n, &reply)) {
      log_.Verbosef("Failed to decode cookie reply");
      return;
    }
    IndexTableEntry ent = noise_.indexTable.Lookup(reply.receiver);
    if (!ent.peer) return;
    Peer* peer = static_cast<Peer*>(ent.peer.get());
    if (!peer->IsRunning()) return;
    log_.Verbosef("Receiving cookie response from %s", from.c_str());
    if (!peer->cookieGenerator.ConsumeReply(reply)) {
      log_.Verbosef("Could not decrypt invalid cookie response");
    }
    return;
  }

  if (!noise_.cookieChecker.CheckMAC1(p, n)) {
    log_.Verbosef("Received packet with invalid mac1");
    return;
  }
  if (IsUnderLoad() && he->endpoint) {
    std::string src = he->endpoint->DstToBytes();
    std::array<uint8_t, 16> ip = he->endpoint->DstIP();
    if (!noise_.cookieChecker.CheckMAC2(p, n, reinterpret_cast<const uint8_t*>(src.data()),
                                        src.size())) {
      // Sources can be spoofed: answer only as many as the caps allow.
      if (cookie_replies_.Allow(ip.data(), ip.size())) {
        SendHandshakeCookie(he).IgnoreError();
      } else {
        drops_.Add(DropReason::kCookieReplyLimited);
      }
      return;
    }
    if (!rate_limiter_.Allow(ip.data(), ip.size())) return;
  }

  if (he->msgType == MessageInitiationType) {
    MessageInitiation msg;
    if (!MessageInitiation::Unmarshal(p, n, &msg)) {
      log_.Errorf("Failed to decode initiation message");
      return;
    }
    std::shared_ptr<NoisePeer> np = noise_.ConsumeMessageInitiation(msg);
    if (!np) {
      log_.Verbosef("Received invalid initiation message from %s", from.c_str());
      return;
    }
    static_cast<Peer*>(np.get())->ReceivedInitiation(n, he->endpoint);
    return;
  }

  MessageResponse msg;
  if (!MessageResponse::Unmarshal(p, n, &msg)) {
    log_.Errorf("Failed to decode response message");
    return;
  }
  std::shared_ptr<NoisePeer> np = noise_.ConsumeMessageResponse(msg);
  if (!np) {
    log_.Verbosef("Received invalid response message from %s", from.c_str());
    // An answer to our own initiation that does not authenticate: most
    // often the two sides hold different preshared keys for each other.
    // Shown at error level, since an operator must see it to mend it, but
    // at most every few seconds: forged responses must not flood the log.
    std::shared_ptr<NoisePeer> asked = noise_.indexTable.Lookup(msg.receiver).peer;
    if (asked) {
      static std::atomic<int64_t> last_shown{INT64_MIN / 2};
      constexpr int64_t kQuietNanos = 5'000'000'000;
      int64_t now = MonoNanos();
      int64_t last = last_shown.load(std::memory_order_relaxed);
      bool show = now - last >= kQuietNanos &&
                  last_shown.compare_exchange_strong(last, now, std::memory_order_relaxed);
      std::string line = static_cast<Peer*>(asked.get())->String() +
                         " - Handshake failed: the response does not authenticate "
                         "(do both sides have the same PSKey?)";
      if (show) {
        log_.Errorf("%s", line.c_str());
      } else {
        log_.Verbosef("%s", line.c_str());
      }
    }
    return;
  }
  static_cast<Peer*>(np.get())->ReceivedResponse(n, he->endpoint);
}

Status Device::SendHandshakeCookie(QueueHandshakeElement* he) {
  const std::string from = he->endpoint->DstToString();
  log_.Verbosef("Sending cookie response for denied handshake message for %s", from.c_str());
  uint32_t sender = GetLE32(he->packet + 1);
  std::string src = he->endpoint->DstToBytes();
  Result<MessageCookieReply> reply = noise_.cookieChecker.CreateReply(
      he->packet, he->packet_len, sender, reinterpret_cast<const uint8_t*>(src.data()), src.size());
  if (!reply.ok()) {
    log_.Errorf("Failed to create cookie reply: %s", reply.status().message().c_str());
    return reply.status();
  }
  uint8_t out[MessageCookieReply::kSize];
  reply->Marshal(out);
  (void)bind_->Send(out, *he->endpoint, net::SendHint::kNoReply);
  return Status::OK();
}

// --- a peer's side of handshakes --------------------------------------------------------------

void Peer::ReceivedInitiation(size_t size, const net::EndpointPtr& from) {
  timersAnyAuthenticatedPacketTraversal();
  timersAnyAuthenticatedPacketReceived();
  SetEndpointFromPacket(from);
  ctx_->log.Verbosef("%s - Received handshake initiation", String().c_str());
  rx_bytes_.fetch_add(size, std::memory_order_relaxed);
  rx_packets_.fetch_add(1, std::memory_order_relaxed);
  SendHandshakeResponse().IgnoreError();
}

void Peer::ReceivedResponse(size_t size, const net::EndpointPtr& from) {
  SetEndpointFromPacket(from);
  ctx_->log.Verbosef("%s - Received handshake response", String().c_str());
  rx_bytes_.fetch_add(size, std::memory_order_relaxed);
  rx_packets_.fetch_add(1, std::memory_order_relaxed);
  timersAnyAuthenticatedPacketTraversal();
  timersAnyAuthenticatedPacketReceived();
  Status st = ctx_->noise.BeginSymmetricSession(this);
  if (!st.ok()) {
    ctx_->log.Errorf("%s - Failed to derive keypair: %s", String().c_str(), st.message().c_str());
    return;
  }
  if (DropSessionIfStopped()) return;
  timersSessionDerived();
  timersHandshakeComplete();
  SendKeepalive();
}

// --- sequential receiver --------------------------------------------------------------------

void Peer::RoutineSequentialReceiver() {
  const PeerContext* d = ctx_;
  SetThreadName("bm-peer-recv");
  d->log.Verbosef("%s - Routine: sequential receiver - started", String().c_str());
  ScopedWriter writer(&d->tap);
  for (;;) {
    QueueInboundElement* e = nullptr;
    if (!inbound_.Pop(&e) || e == nullptr) break;
    {
      MutexLock l(&recv_mu_);
      ReceiveElement(e);
      // Held-back frames go out before a receiving thread may deliver this
      // peer's next ones itself.
      if (inbound_.Size() == 0) FlushFrames(&writer.get(), *d);
      rx_pending_.fetch_sub(1, std::memory_order_release);
    }
    d->pools.PutInboundElement(e);
  }
  d->log.Verbosef("%s - Routine: sequential receiver - stopped", String().c_str());
}

void Peer::NewReceiveBatch() { t_last = LastReceived{.on = true}; }

bool Peer::ReceiveInline(QueueInboundElement* e, bool opened) {
  if (!recv_mu_.TryLock()) return false;
  if (rx_pending_.load(std::memory_order_acquire) != 0) {
    recv_mu_.Unlock();
    return false;
  }
  if (!opened) OpenElement(e);
  ReceiveElement(e);
  recv_mu_.Unlock();
  return true;
}

void Peer::ReceiveElement(QueueInboundElement* e) {
  const PeerContext* d = ctx_;
  // A marker of one-second grain: the coarse clock (a few milliseconds)
  // is enough and costs less per packet.
  int64_t now = UnixNanosCoarse();
  if (now > last_packet_received_add1s_.load(std::memory_order_relaxed)) {
    last_packet_received_add1s_.store(now + 1000000000, std::memory_order_relaxed);
  }
  e->done.Wait();
  if (e->packet == nullptr) {
    d->drops.Add(DropReason::kDecryptFailed);  // (or the device was closing)
    return;
  }
  if (!e->keypair->replayFilter.ValidateCounter(e->counter, RejectAfterMessages)) {
    d->drops.Add(DropReason::kReplayed);
    return;
  }

  const bool repeat = t_last.peer == this && t_last.ep == e->endpoint.get();
  if (!repeat) SetEndpointFromPacket(e->endpoint);
  if (d->noise.ReceivedWithKeypair(this, e->keypair.get())) {
    timersHandshakeComplete();
    SendStagedPackets();
  }
  if (!repeat) keepKeyFreshReceiving();
  if (t_last.on) {
    t_last.peer = this;
    t_last.ep = e->endpoint.get();
  }
  timersAnyAuthenticatedPacketTraversal();
  timersAnyAuthenticatedPacketReceived();
  rx_bytes_.fetch_add(e->packet_len + MessageKeepaliveSize, std::memory_order_relaxed);
  rx_packets_.fetch_add(1, std::memory_order_relaxed);

  if (e->packet_len == 0) {
    d->log.Verbosef("%s - Receiving keepalive packet", String().c_str());
    return;
  }
  timersDataReceived();
  if (e->packet_len <= BmHeaderLen) {
    d->drops.Add(DropReason::kShortHeader);
    std::string s;
    d->log.Errorf("Invalid BmHeader from peer %s", VS(id_, &s));
    return;
  }
  d->host.DispatchPacket(this, e);
}

void Peer::keepKeyFreshReceiving() {
  if (sent_last_minute_handshake_.load()) return;
  std::shared_ptr<Keypair> kp = keypairs.Current();
  if (kp && kp->isInitiator &&
      ctx_->clock.Now() - kp->created > ctx_->timing.receive_rekey_after()) {
    sent_last_minute_handshake_.store(true);
    SendHandshakeInitiation(false).IgnoreError();
  }
}

// --- dispatch: relay, process, deliver ----------------------------------------------------

Vertex Device::Tables::NextHop(Vertex me, Vertex dst) {
  return d_->graph_ ? d_->graph_->Next(me, dst) : NodeID_Invalid;
}

bool Device::Tables::CheckNoDup(Vertex src, uint8_t usage, std::span<const uint8_t> body) {
  return d_->CheckNoDup(src, usage, body);
}

void Device::DispatchPacket(Peer* peer, QueueInboundElement* e) {
  const std::span<const uint8_t> plaintext(e->packet, e->packet_len);
  ConstBmHeader h(plaintext.data());
  const PacketFacts p{role_,      id_,        e->Type,    e->TTL,
                      h.GetSrc(), h.GetDst(), peer->ID(), plaintext.subspan(BmHeaderLen)};
  const Verdict v = Decide(p, dispatch_tables_);
  if (v.drops != 0) {
    drops_.AddAll(v.drops);
    LogDrops(p, v, peer, plaintext);
  }
  if (v.relay != RelayKind::kNone) {
    // A packet that is only relayed may be resealed where it lies: on the
    // receive thread, whose buffers stay untouched until it drains its
    // relays, and with nothing else left to read it.
    const bool in_place = RelayLanes::Current() != nullptr && !v.deliver && !v.process;
    RelayPacket(p, v, plaintext, in_place ? e->buffer->data : nullptr);
  }
  if (v.process) ProcessControl(p, peer);
  if (v.deliver) {
    DeliverFrame(p, v.learn, peer, e);
  } else if (v.Dropped(DropReason::kFrameTooShort)) {
    std::string s;
    log_.Errorf("Invalid Normal packet: Ethernet packet too small from peer %s", VS(p.from, &s));
  }
}

// The lines of the drops that are known before anything is carried out.
void Device::LogDrops(const PacketFacts& p, const Verdict& v, Peer* peer,
                      std::span<const uint8_t> plaintext) {
  std::string s1, s2, s3;
  if (v.Dropped(DropReason::kInvalidKind)) {
    if (options_.log_level.LogTransit) {
      TopicPrintf(
          "Transit: Invalid packet usage:%s ttl:%u, content %s PL:%zu S:%s D:%s From:%s "
          "IP:%s\n",
          UsageToString(p.usage).c_str(), p.ttl,
          Base64Encode(plaintext.data(), plaintext.size()).c_str(), plaintext.size(),
          VS(p.src, &s1), VS(p.dst, &s2), VS(p.from, &s3), peer->GetEndpointDstStr().c_str());
    }
  } else if (v.Dropped(DropReason::kSuperUnsupportedKind)) {
    log_.Errorf("received unsupported packet_type %d S:%s From:%s IP:%s", p.usage, VS(p.src, &s1),
                VS(p.from, &s2), peer->GetEndpointDstStr().c_str());
  } else if (v.Dropped(DropReason::kSuperInvalidDst)) {
    log_.Errorf("received invalid dst_nodeID: %s S:%s From:%s IP:%s", VS(p.dst, &s1),
                VS(p.src, &s2), VS(p.from, &s3), peer->GetEndpointDstStr().c_str());
  } else if (v.Dropped(DropReason::kNotFromSuper)) {
    log_.Errorf("received ServerUpdate packet from non supernode S:%s From:%s IP:%s",
                VS(p.src, &s1), VS(p.from, &s2), peer->GetEndpointDstStr().c_str());
  } else if (v.Dropped(DropReason::kForgedSource) || v.Dropped(DropReason::kSpreadKindRefused)) {
    log_.Verbosef(
        "Dropped packet %s S:%s D:%s From:%s IP:%s",
        DropReasonName(v.Dropped(DropReason::kForgedSource) ? DropReason::kForgedSource
                                                            : DropReason::kSpreadKindRefused),
        VS(p.src, &s1), VS(p.dst, &s2), VS(p.from, &s3), peer->GetEndpointDstStr().c_str());
  } else if (v.Dropped(DropReason::kDuplicate)) {
    if (options_.log_level.LogTransit) {
      TopicPrintf("Transit: Duplicate packet dropped. S:%s D:%s From:%s \n", VS(p.src, &s1),
                  VS(p.dst, &s2), VS(p.from, &s3));
    }
  }
  if (v.Dropped(DropReason::kNoRoute)) log_.Verbosef("No route to peer ID %s", VS(p.dst, &s1));
  if (v.Dropped(DropReason::kTTLExpired)) log_.Verbosef("TTL is 0 %s", VS(p.dst, &s1));
  if (v.Dropped(DropReason::kReturnToSender)) {
    log_.Verbosef("Not relaying back to peer %s S:%s D:%s", VS(p.from, &s1), VS(p.src, &s2),
                  VS(p.dst, &s3));
  }
}

// Relayed copies are made by the forwarding functions before they return.
void Device::RelayPacket(const PacketFacts& p, const Verdict& v, std::span<const uint8_t> plaintext,
                         uint8_t* msg) {
  switch (v.relay) {
    case RelayKind::kNone:
      return;
    case RelayKind::kBroadcast:
      relayed_.fetch_add(1, std::memory_order_relaxed);
      TransitBoardcastPacket(p.src, p.from, p.usage, v.relay_ttl, plaintext, BmHeaderOffset);
      return;
    case RelayKind::kSpread: {
      relayed_.fetch_add(1, std::memory_order_relaxed);
      // Not back to its source and the neighbour it came from.  A refresh
      // goes only to this node's children on the origin's flood tree;
      // anything else also skips the nodes linked with the neighbour it
      // came from, which sent it to them (on a full mesh a flood then
      // costs its source's sends only).
      // The list is the thread's own and keeps its room between packets;
      // nothing SpreadPacket calls relays on this thread again.
      thread_local std::vector<Vertex> skip;
      skip.assign({p.src, p.from});
      if (graph_ != nullptr) {
        graph_->AddRelaySkips(id_, p.src, p.from, control_->IsRefresh(p.usage, p.body), &skip);
      }
      SpreadPacket(skip, p.usage, v.relay_ttl, plaintext, BmHeaderOffset);
      return;
    }
    case RelayKind::kUnicast:
      break;
  }
  RelayLanes* lanes = RelayLanes::Current();
  PeerPtr held;
  Peer* next = nullptr;
  if (lanes != nullptr) {
    next = lanes->Find(v.next_hop);
  } else {
    held = LookupPeerByID(v.next_hop);
    next = held.get();
  }
  if (options_.log_level.LogTransit) {
    std::string s1, s2, s3, s4;
    TopicPrintf("Transit: Transfer From:%s Me:%s To:%s S:%s D:%s TTL:%u\n", VS(p.from, &s1),
                VS(p.me, &s2), VS(v.next_hop, &s3), VS(p.src, &s4), VertexToString(p.dst).c_str(),
                v.relay_ttl);
  }
  if (!next) {
    drops_.Add(DropReason::kNextHopNotPeer);
    return;
  }
  relayed_.fetch_add(1, std::memory_order_relaxed);
  // SendPacket's checks and log lines, where they apply, come with the
  // copy.
  const bool plain = p.usage == NormalPacket ? plaintext.size() > BmHeaderLen + 12
                                             : !options_.log_level.LogControl;
  if (msg != nullptr && plain && lanes->Add(next, msg, plaintext.size(), p.usage, v.relay_ttl)) {
    return;
  }
  SendPacket(next, p.usage, v.relay_ttl, plaintext, BmHeaderOffset);
}

void Device::ProcessControl(const PacketFacts& p, Peer* peer) {
  std::string ep = peer->GetEndpointDstStr();
  if (options_.log_level.LogControl && !ep.empty()) {
    std::string s1, s2, s3;
    TopicPrintf("Control: Recv %s S:%s D:%s TTL:%u From:%s IP:%s\n",
                control_->sprint_received(p.usage, p.body).c_str(), VS(p.src, &s1), VS(p.dst, &s2),
                p.ttl, VS(p.from, &s3), ep.c_str());
  }
  Status st = control_->process_received(p.usage, peer, p.body);
  if (!st.ok()) log_.Errorf("%s", st.message().c_str());
}

// Learns the source MAC and writes the frame, which stays in place in the
// element's buffer (the interface writes from BmBodyOffset).
void Device::DeliverFrame(const PacketFacts& p, bool learn, Peer* peer, QueueInboundElement* e) {
  const uint8_t* frame = p.body.data();
  const size_t flen = p.body.size();
  std::string s1, s2, s3;
  if (options_.log_level.LogNormal) {
    TopicPrintf("Normal: Recv Len:%zu S:%s D:%s TTL:%u From:%s IP:%s:\n%s", flen, VS(p.src, &s1),
                VS(p.dst, &s2), p.ttl, VS(p.from, &s3), peer->GetEndpointDstStr().c_str(),
                DissectFrame(frame, flen).c_str());
  }
  const uint8_t* smac = frame + 6;
  if (learn && (smac[0] & 1) == 0) {
    FwdTables::Learned r = tables_->Learn(smac, p.src);
    if (options_.log_level.LogInternal && r != FwdTables::Learned::kRefreshed) {
      TopicPrintf("Internal: L2FIB [%s -> %s] %s.\n", MacText(smac).c_str(), VS(p.src, &s1),
                  r == FwdTables::Learned::kAdded     ? "added"
                  : r == FwdTables::Learned::kUpdated ? "updated"
                                                      : "not learnt, table full");
    }
  }
  std::span<uint8_t> buf(e->buffer->data, BmBodyOffset + flen);
  const size_t queue = tap_->QueueOf(p.body);
  if (queue < 64) t_tap_queues |= uint64_t{1} << queue;
  Status w;
  if (t_writer != nullptr) {
    w = t_writer->Write(buf, BmBodyOffset);
  } else {
    tap::FrameWriter once(tap_.get(), false);
    w = once.Write(buf, BmBodyOffset);
  }
  if (!w.ok() && !IsClosed()) {
    log_.Errorf("Failed to write packet to TUN device: %s", w.message().c_str());
  }
  if (peer->InboundIdle()) {
    Status st = tap_->Flush();
    if (!st.ok()) log_.Errorf("Unable to flush packets: %s", st.message().c_str());
  }
}

void Device::FlushFrames(tap::FrameWriter* w) { bm::FlushFrames(w, peer_ctx_); }

}  // namespace bm
