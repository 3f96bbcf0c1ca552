// The send path: frames from the interface and packets from the control
// plane are staged per peer, numbered, encrypted by the workers and sent in
// counter order by each peer's sequential sender.

#include <algorithm>
#include <cstring>

#include "common/clock.h"
#include "common/thread_name.h"
#include "engine/device.h"
#include "engine/dissect.h"
#include "engine/peer.h"
#include "tap/vnet_offload.h"
#include "wire/header.h"

namespace bm {

namespace {

// Where a frame cut from a super-frame goes in an element.
std::span<uint8_t> SegmentRoom(QueueOutboundElement* e) {
  return {e->buffer->data + BmBodyOffset, MaxSegmentSize - BmBodyOffset - MessageAuthTagSize};
}

}  // namespace

// --- interface reader -----------------------------------------------------------------

void Device::RoutineReadFromTUN(size_t queue) {
  SetThreadName("bm-tun-read");
  log_.Verbosef("Routine: TUN reader - started");
  // Where the backend can read without blocking, a receive thread may pick
  // up frames of this queue too (SendQueuedAnswers): frames are read and
  // sent under the queue's lock, which is not held while waiting.
  const bool shared = tap_->CanTryRead();
  // Frames the host sent on its own: the far end may answer at once.
  TunIntake in(this, net::SendHint::kReplyExpected, /*pipelined=*/shared);
  for (;;) {
    Result<size_t> n = size_t{0};
    if (shared) {
      {
        // Read on while frames wait: the batch of one super-frame is then
        // sealed while the next is read.  Whatever is pending leaves before
        // the lock goes, so that a receive thread sending the host's
        // answers never overtakes it.
        MutexLock l(&tun_queue_mu_[queue]);
        do {
          n = in.Read(queue, /*wait=*/false);
        } while (n.ok() && *n > 0);
        in.Drain();
      }
      if (n.ok()) {
        Status st = tap_->WaitQueue(queue);
        if (st.ok()) continue;
        n = st;
      }
    } else {
      n = in.Read(queue, /*wait=*/true);
    }
    if (!n.ok()) {
      TunReadFailed(n.status());
      break;
    }
  }
  log_.Verbosef("Routine: TUN reader - stopped");
  state_stopping_.Done();
  encryption_.Done();
}

void Device::TunReadFailed(const Status& st) {
  if (IsClosed()) return;
  if (st.code() != Status::Code::kClosed) {
    log_.Errorf("Failed to read packet from TUN device: %s", st.message().c_str());
  }
  MutexLock l(&tasks_mu_);
  if (!close_task_.joinable()) close_task_ = std::thread([this] { Close(); });
}

Device::TunIntake::TunIntake(Device* d, net::SendHint hint, bool pipelined)
    : d_(d),
      vnet_(d->tap_->GetOffloads().vnet_hdr),
      pipelined_(pipelined && vnet_),
      ttl_(d->options_.default_ttl),
      hint_(hint) {}

Device::TunIntake::~TunIntake() {
  Drain();
  if (elem_ != nullptr) d_->pools_.PutOutboundElement(elem_);
}

// With the kernel's offloads a read may return a TCP or UDP super-frame
// behind a virtio-net header; it is read into a buffer of its own and cut
// into frames that fit the MTU, one element each.
Result<size_t> Device::TunIntake::Read(size_t queue, bool wait) {
  if (elem_ == nullptr) elem_ = d_->pools_.NewOutboundElement();
  constexpr size_t kSuperLen = tap::kVnetHdrLen + tap::kMaxSuperFrame;
  if (vnet_ && super_[cur_] == nullptr) super_[cur_].reset(new uint8_t[kSuperLen]);
  const std::span<uint8_t> buf = vnet_ ? std::span<uint8_t>(super_[cur_].get(), kSuperLen)
                                       : std::span<uint8_t>(elem_->buffer->data, MaxSegmentSize);
  const size_t offset = vnet_ ? 0 : BmBodyOffset;
  Result<size_t> n =
      wait ? d_->tap_->ReadQueue(queue, buf, offset) : d_->tap_->TryReadQueue(queue, buf, offset);
  if (n.ok()) Handle(*n);
  // A batch still sealing cuts its frames from this buffer: read the next
  // super-frame into the other.
  if (pending_ != nullptr) cur_ ^= 1;
  return n;
}

void Device::TunIntake::Drain() {
  if (pending_ == nullptr) return;
  pending_->peer->FinishBatch(&pending_->seal);
  pending_->peer.reset();
  pending_ = nullptr;
}

void Device::TunIntake::Cut::Fill(const void* arg, QueueOutboundElement* e, size_t i) {
  const auto* c = static_cast<const Cut*>(arg);
  if (c->base + i == 0) return;
  // Cannot fail: no frame is longer than frame 0, which fitted.
  (void)tap::WriteSegment(*c->plan, c->frame, c->base + i, SegmentRoom(e));
}

void Device::TunIntake::Handle(size_t n) {
  if (!vnet_) {
    Add(d_->RouteFromTUN(elem_, n, ttl_));
    Flush();
    return;
  }
  if (n < tap::kVnetHdrLen) return;
  uint8_t* const super = super_[cur_].get();
  Result<tap::VnetHdr> hdr = tap::ParseVnetHdr({super, tap::kVnetHdrLen});
  const std::span<const uint8_t> frame(super + tap::kVnetHdrLen, n - tap::kVnetHdrLen);
  Result<tap::GsoPlan> plan =
      hdr.ok() ? tap::PlanSegments(*hdr, frame, static_cast<size_t>(d_->MTU())) : hdr.status();
  if (!plan.ok()) {
    d_->log_.Verbosef("Dropped a frame the interface handed over: %s",
                      plan.status().message().c_str());
    return;
  }
  // Every frame of a super-frame has the same addresses: they all go to
  // the same peer, which sends them in one pass.
  size_t i = 0;
  if (plan->count > 1 && !d_->options_.log_level.LogNormal) {
    // Frame 0 is cut here and routed; when it goes to a peer, the others
    // are cut by the burst jobs that seal them.
    if (elem_ == nullptr) elem_ = d_->pools_.NewOutboundElement();
    Result<size_t> len = tap::WriteSegment(*plan, frame, 0, SegmentRoom(elem_));
    if (!len.ok()) return;
    i = 1;
    if (PeerPtr peer = d_->RouteFromTUN(elem_, *len, ttl_, this)) {
      SendSuper(peer, *plan, frame);
      return;
    }
  }
  Drain();
  for (; i < plan->count; i++) {
    if (elem_ == nullptr) elem_ = d_->pools_.NewOutboundElement();
    Result<size_t> len = tap::WriteSegment(*plan, frame, i, SegmentRoom(elem_));
    if (!len.ok()) break;
    Add(d_->RouteFromTUN(elem_, *len, ttl_));
  }
  Flush();
}

void Device::TunIntake::SendSuper(const PeerPtr& peer, const tap::GsoPlan& plan,
                                  std::span<const uint8_t> frame) {
  QueueOutboundElement* const head = elem_;
  elem_ = nullptr;
  // Frame 0 goes with the first batch: keep what the others copy from it.
  uint8_t header[BmHeaderLen];
  std::memcpy(header, head->packet, BmHeaderLen);
  const uint8_t type = head->Type, ttl = head->TTL;
  for (size_t base = 0; base < plan.count;) {
    Flight* f = pending_ == &flights_[0] ? &flights_[1] : &flights_[0];
    f->plan = plan;
    f->cut = Cut{&f->plan, frame, base};
    f->seal.fill = FrameFill{&Cut::Fill, &f->cut};
    const size_t n = std::min(InlineSendMax, plan.count - base);
    for (size_t i = 0; i < n; i++) {
      if (base + i == 0) {
        f->seal.elems[0] = head;
        continue;
      }
      // Same overlay header as frame 0; the frame itself is cut later.
      QueueOutboundElement* e = d_->pools_.NewOutboundElement();
      e->packet = e->buffer->data + BmHeaderOffset;
      std::memcpy(e->packet, header, BmHeaderLen);
      e->packet_len = BmHeaderLen + plan.SegmentLen(base + i);
      e->Type = type;
      e->TTL = ttl;
      f->seal.elems[i] = e;
    }
    f->seal.n = n;
    f->seal.hint = hint_;
    base += n;
    if (pipelined_ && peer->StartBatch(&f->seal)) {
      // Numbered after the pending batch: it goes first.
      f->peer = peer;
      Drain();
      pending_ = f;
    } else {
      Drain();
      peer->SendBatch(f->seal.elems, n, hint_, &f->seal.fill);
      f->seal.n = 0;
    }
  }
}

// Takes elem_ into the batch of `peer` (nothing when null: elem_ stays).
// The readers of several queues seal their batches in parallel, each
// keeping its own frames in order.
void Device::TunIntake::Add(PeerPtr peer) {
  if (!peer) return;
  if (peer != to_ || nout_ == InlineSendMax) {
    Flush();
    to_ = std::move(peer);
  }
  out_[nout_++] = elem_;
  elem_ = nullptr;
}

void Device::TunIntake::Flush() {
  if (nout_ > 0) to_->SendBatch(out_, nout_, hint_);
  nout_ = 0;
  to_.reset();
}

uint64_t Device::HoldTunQueues() {
  const size_t count = std::min<size_t>(std::max<size_t>(tap_->Queues(), 1), 64);
  uint64_t held = 0;
  for (size_t q = 0; q < count; q++) {
    if (tun_queue_mu_[q].TryLock()) held |= uint64_t{1} << q;  // else its reader has it
  }
  return held;
}

void Device::SendQueuedAnswers(TunIntake* in, uint64_t written, uint64_t held) {
  // A few frames: the answers to what was just written.  More is traffic,
  // which the queue's reader (woken by the kernel meanwhile) takes on.
  constexpr int kMaxAnswers = 8;
  Status failed;
  for (size_t q = 0; q < 64 && (held >> q) != 0; q++) {
    if ((held >> q & 1) == 0) continue;
    for (int i = 0; failed.ok() && (written >> q & 1) != 0 && i < kMaxAnswers; i++) {
      Result<size_t> n = in->Read(q, /*wait=*/false);
      if (!n.ok()) failed = n.status();
      if (!n.ok() || *n == 0) break;
    }
    tun_queue_mu_[q].Unlock();
  }
  if (!failed.ok()) TunReadFailed(failed);  // as the reader would
}

PeerPtr Device::RouteFromTUN(QueueOutboundElement* elem, size_t size, uint8_t ttl, TunIntake* in) {
  if (size == 0 || size + BmHeaderLen > MaxContentSize) return nullptr;
  uint8_t* frame = elem->buffer->data + BmBodyOffset;
  elem->packet = elem->buffer->data + BmHeaderOffset;
  elem->packet_len = size + BmHeaderLen;

  Vertex dst = tables_->Destination(frame);
  BmHeader h(elem->packet);
  h.SetSrc(id_);
  h.SetDst(dst);
  elem->Type = NormalPacket;
  elem->TTL = ttl;

  if (size <= 12) {
    if (options_.log_level.LogNormal) {
      TopicPrintf("Normal: Invalid packet: Ethernet packet too small. Len:%zu\n", size);
    }
    return nullptr;
  }
  if (dst == NodeID_Broadcast) {
    if (in != nullptr) in->Drain();  // what it read before leaves first
    BoardcastPacket({}, NormalPacket, elem->TTL, {elem->packet, elem->packet_len}, BmHeaderOffset);
    return nullptr;
  }
  Vertex next = graph_ ? graph_->Next(id_, dst) : NodeID_Invalid;
  if (next == NodeID_Invalid) return nullptr;
  PeerPtr peer;
  {
    ReaderLock l(&peers_mu_);
    auto it = id_map_.find(next);
    if (it != id_map_.end()) peer = it->second;
  }
  if (!peer) return nullptr;
  if (options_.log_level.LogNormal) {
    TopicPrintf("Normal: Send Len:%zu S:%s D:%s TTL:%u To:%s IP:%s:\n%s", size,
                VertexToString(id_).c_str(), VertexToString(dst).c_str(), elem->TTL,
                VertexToString(peer->ID()).c_str(), peer->GetEndpointDstStr().c_str(),
                DissectFrame(frame, size).c_str());
  }
  if (!peer->IsRunning()) return nullptr;
  return peer;
}

// --- staging ----------------------------------------------------------------------------

void Peer::StagePacket(QueueOutboundElement* elem) {
  for (;;) {
    if (staged_.TryPush(elem)) return;
    QueueOutboundElement* old;
    if (staged_.TryPop(&old)) ctx_->pools.PutOutboundElement(old);
  }
}

void Peer::SendStagedPackets() {
  const PeerContext* d = ctx_;
  QueueOutboundElement* batch[InlineSendMax];
  for (;;) {
    if (staged_.Size() == 0 || !d->IsUp()) return;
    std::shared_ptr<Keypair> kp = keypairs.Current();
    if (!kp || kp->sendNonce.load(std::memory_order_relaxed) >= RejectAfterMessages ||
        d->clock.Now() - kp->created >= d->timing.reject_after_time) {
      SendHandshakeInitiation(false).IgnoreError();
      return;
    }
    // One numbering pass at a time keeps counters in send order: a pass
    // either sends its packets itself before letting the next pass number
    // any, or queues them behind everything the sequential sender holds.
    MutexLock l(&send_mu_);
    if (flight_ != nullptr) LandFlightLocked();
    bool restage = false;
    size_t n = 0;
    QueueOutboundElement* e;
    while (n < InlineSendMax && staged_.TryPop(&e)) {
      e->peer = this;
      e->nonce = kp->sendNonce.fetch_add(1, std::memory_order_relaxed);
      if (e->nonce >= RejectAfterMessages) {
        kp->sendNonce.store(RejectAfterMessages);
        StagePacket(e);
        restage = true;
        break;
      }
      e->keypair = kp;
      batch[n++] = e;
    }
    if (n > 0) {
      // Without a backlog (nothing numbered earlier still waits to be sent)
      // the packets are sealed and sent on this thread: a hand-off to a
      // worker and to the sequential sender costs two wake-ups, more than
      // sealing a small batch.  Only a batch beyond what one thread seals
      // quickly goes to the workers.
      if (d->run_to_completion && tx_pending_.load(std::memory_order_acquire) == 0 &&
          n <= InlineSendBatch) {
        SendInline(batch, n, net::SendHint::kReplyExpected);
      } else {
        for (size_t i = 0; i < n; i++) {
          e = batch[i];
          e->done.Reset();
          if (IsRunning()) {
            EnsureWorkers();
            tx_pending_.fetch_add(1, std::memory_order_relaxed);
            outbound_.Push(e);
            d->encryption.Push(e);
          } else {
            e->done.Finish();
            d->pools.PutOutboundElement(e);
          }
        }
      }
    }
    if (!restage && staged_.Size() == 0) return;
  }
}

std::shared_ptr<Keypair> Peer::InlineSession(size_t n) {
  const PeerContext* d = ctx_;
  if (!d->run_to_completion || n > InlineSendBatch || !d->IsUp() || !IsRunning()) return nullptr;
  std::shared_ptr<Keypair> kp = keypairs.Current();
  if (!kp || d->clock.Now() - kp->created >= d->timing.reject_after_time) return nullptr;
  return kp;
}

bool Peer::TakeCountersLocked(Keypair* kp, size_t n, uint64_t* first) {
  if (flight_ != nullptr) LandFlightLocked();
  return NextCountersLocked(kp, n, first);
}

bool Peer::NextCountersLocked(Keypair* kp, size_t n, uint64_t* first) {
  if (staged_.Size() != 0 || tx_pending_.load(std::memory_order_acquire) != 0) return false;
  const uint64_t taken = kp->sendNonce.fetch_add(n, std::memory_order_relaxed);
  if (taken + n > RejectAfterMessages) {
    kp->sendNonce.store(RejectAfterMessages);
    return false;
  }
  *first = taken;
  return true;
}

bool Peer::NumberBatch(QueueOutboundElement* const* batch, size_t n) {
  std::shared_ptr<Keypair> kp = InlineSession(n);
  if (!kp) return false;
  // Numbered under the lock that orders numbering passes, so that a pass of
  // staged packets and this batch do not interleave; sealed and sent
  // outside it, so that the readers of other queues seal theirs meanwhile.
  // Their counters then reach the wire a little out of order, well within
  // the receiver's replay window, while each reader's frames (and so each
  // flow's) keep their order.
  MutexLock l(&send_mu_);
  uint64_t first;
  if (!TakeCountersLocked(kp.get(), n, &first)) return false;
  for (size_t i = 0; i < n; i++) {
    QueueOutboundElement* e = batch[i];
    e->peer = this;
    e->nonce = first + i;
    e->keypair = kp;
  }
  return true;
}

void Peer::SendBatch(QueueOutboundElement* const* batch, size_t n, net::SendHint hint,
                     const FrameFill* fill) {
  if (NumberBatch(batch, n)) {
    SendInline(batch, n, hint, fill);
    return;
  }
  // A handshake to wait for, or something staged or queued before: these
  // go behind it through the staging queue, as packets of any other origin.
  for (size_t i = 0; i < n; i++) {
    if (fill != nullptr) (*fill)(batch[i], i);
    StagePacket(batch[i]);
  }
  SendStagedPackets();
}

void Peer::SendInline(QueueOutboundElement* const* batch, size_t n, net::SendHint hint,
                      const FrameFill* fill) {
  const PeerContext* d = ctx_;
  if (!IsRunning()) {
    d->pools.PutOutboundElements(batch, n);
    return;
  }
  const size_t limit = PaddingLimit(static_cast<size_t>(d->mtu.load(std::memory_order_relaxed)));
  d->helpers.Run(n, BurstChunk, [&](size_t i) {
    if (fill != nullptr) (*fill)(batch[i], i);
    SealElement(batch[i], limit);
  });
  SendSealedBatch(batch, n, hint);
}

void Peer::SealingBatch::Seal::operator()(size_t i) const {
  QueueOutboundElement* e = b->elems[i];
  if (b->fill.fn != nullptr) b->fill(e, i);
  SealElement(e, b->padding_limit);
}

bool Peer::StartBatch(SealingBatch* b) {
  if (!NumberBatch(b->elems, b->n)) return false;
  b->padding_limit = PaddingLimit(static_cast<size_t>(ctx_->mtu.load(std::memory_order_relaxed)));
  ctx_->helpers.Start(&b->batch, b->n, BurstChunk, b->seal);
  return true;
}

void Peer::FinishBatch(SealingBatch* b) {
  ctx_->helpers.Finish(&b->batch);
  SendSealedBatch(b->elems, b->n, b->hint);
  b->n = 0;
}

void Peer::SendSealedBatch(QueueOutboundElement* const* batch, size_t n, net::SendHint hint) {
  const PeerContext* d = ctx_;
  if (!IsRunning()) {
    d->pools.PutOutboundElements(batch, n);
    return;
  }
  std::span<const uint8_t> bufs[InlineSendMax];
  bool data = false;
  for (size_t i = 0; i < n; i++) {
    QueueOutboundElement* e = batch[i];
    if (e->packet_len != MessageKeepaliveSize) data = true;
    bufs[i] = {e->packet, e->packet_len};
  }
  SendSealed({bufs, n}, data, hint);
  d->pools.PutOutboundElements(batch, n);
}

void Peer::SendSealed(std::span<const std::span<const uint8_t>> bufs, bool data,
                      net::SendHint hint) {
  timersAnyAuthenticatedPacketTraversal();
  timersAnyAuthenticatedPacketSent();
  Status st = SendBuffers(bufs, data ? hint : net::SendHint::kNoReply);
  if (data) timersDataSent();
  if (!st.ok()) {
    ctx_->log.Errorf("%s - Failed to send data packet: %s", String().c_str(), st.message().c_str());
    return;
  }
  keepKeyFreshSending();
}

void Peer::FlushStagedPackets() {
  QueueOutboundElement* e;
  while (staged_.TryPop(&e)) ctx_->pools.PutOutboundElement(e);
}

void Peer::SendKeepalive() {
  if (staged_.Size() == 0 && IsRunning()) {
    QueueOutboundElement* e = ctx_->pools.NewOutboundElement();
    e->Type = MessageTransportType;
    e->packet = e->buffer->data + BmHeaderOffset;
    e->packet_len = 0;
    if (staged_.TryPush(e)) {
      ctx_->log.Verbosef("%s - Sending keepalive packet", String().c_str());
    } else {
      ctx_->pools.PutOutboundElement(e);
    }
  }
  SendStagedPackets();
}

// --- encryption ---------------------------------------------------------------------------

void SealElement(QueueOutboundElement* e, size_t padding_limit) {
  size_t len = e->packet_len;
  size_t pad = CalculatePaddingSize(len, padding_limit);
  std::memset(e->buffer->data + BmHeaderOffset + len, 0, pad);
  e->packet_len = e->keypair->SealTransport(e->buffer->data, e->Type, e->TTL, e->nonce, len + pad);
  e->packet = e->buffer->data;
}

void Device::RoutineEncryption(int id) {
  SetThreadName("bm-encrypt");
  log_.Verbosef("Routine: encryption worker %d - started", id);
  QueueOutboundElement* batch[32];
  bool busy = false;
  for (;;) {
    size_t n = encryption_.PopBatch(batch, 32, &busy);
    if (n == 0) break;
    const size_t limit = PaddingLimit(static_cast<size_t>(mtu_.load(std::memory_order_relaxed)));
    for (size_t i = 0; i < n; i++) {
      SealElement(batch[i], limit);
      batch[i]->done.Finish();
    }
  }
  log_.Verbosef("Routine: encryption worker %d - stopped", id);
}

// --- sequential sender ----------------------------------------------------------------------

void Peer::RoutineSequentialSender() {
  const PeerContext* d = ctx_;
  SetThreadName("bm-peer-send");
  d->log.Verbosef("%s - Routine: sequential sender - started", String().c_str());
  constexpr size_t kMax = 32;
  QueueOutboundElement* batch[kMax];
  std::span<const uint8_t> bufs[kMax];
  bool stop = false;
  while (!stop) {
    size_t n = outbound_.PopBatch(batch, kMax);
    if (n == 0) break;
    // Elements are already in counter order; wait for each one's worker,
    // then send them all with as few system calls as the bind allows.
    size_t m = 0, taken = 0;
    bool data = false;
    for (size_t i = 0; i < n; i++) {
      QueueOutboundElement* e = batch[i];
      if (e == nullptr) {
        stop = true;
        continue;
      }
      taken++;
      e->done.Wait();
      if (stop || !IsRunning()) {
        d->pools.PutOutboundElement(e);
        continue;
      }
      if (e->packet_len != MessageKeepaliveSize) data = true;
      batch[m] = e;
      bufs[m] = {e->packet, e->packet_len};
      m++;
    }
    if (m > 0) SendSealed({bufs, m}, data, net::SendHint::kReplyExpected);
    d->pools.PutOutboundElements(batch, m);
    // Counted down only once sent: until then a numbering pass must not
    // send on its own thread, or it would overtake these packets.
    tx_pending_.fetch_sub(taken, std::memory_order_release);
  }
  d->log.Verbosef("%s - Routine: sequential sender - stopped", String().c_str());
}

void Peer::keepKeyFreshSending() {
  std::shared_ptr<Keypair> kp = keypairs.Current();
  if (!kp) return;
  uint64_t nonce = kp->sendNonce.load(std::memory_order_relaxed);
  if (nonce > RekeyAfterMessages ||
      (kp->isInitiator && ctx_->clock.Now() - kp->created > ctx_->timing.rekey_after_time)) {
    SendHandshakeInitiation(false).IgnoreError();
  }
}

}  // namespace bm
