// The send path: frames from the interface and packets from the control
// plane are staged per peer, numbered, encrypted by the workers and sent in
// counter order by each peer's sequential sender.

#include <cstring>

#include "engine/device.h"
#include "engine/dissect.h"
#include "engine/mono_time.h"
#include "engine/peer.h"
#include "wire/header.h"

namespace bm {

// --- interface reader -----------------------------------------------------------------

void Device::RoutineReadFromTUN() {
  log_.Verbosef("Routine: TUN reader - started");
  QueueOutboundElement* elem = nullptr;
  const uint8_t default_ttl = options_.default_ttl;
  for (;;) {
    if (elem == nullptr) elem = pools_.NewOutboundElement();
    Result<size_t> n =
        tap_->Read(std::span<uint8_t>(elem->buffer->data, MaxSegmentSize), BmBodyOffset);
    if (!n.ok()) {
      if (!IsClosed()) {
        if (n.status().code() != Status::Code::kClosed) {
          log_.Errorf("Failed to read packet from TUN device: %s", n.status().message().c_str());
        }
        MutexLock l(&tasks_mu_);
        if (!close_task_.joinable()) close_task_ = std::thread([this] { Close(); });
      }
      break;
    }
    size_t size = *n;
    if (size == 0 || size + BmHeaderLen > MaxContentSize) continue;
    uint8_t* frame = elem->buffer->data + BmBodyOffset;
    elem->packet = elem->buffer->data + BmHeaderOffset;
    elem->packet_len = size + BmHeaderLen;

    Vertex dst = tables_->Destination(frame);
    BmHeader h(elem->packet);
    h.SetSrc(id_);
    h.SetDst(dst);
    elem->Type = NormalPacket;
    elem->TTL = default_ttl;

    if (size <= 12) {
      if (options_.log_level.LogNormal) {
        TopicPrintf("Normal: Invalid packet: Ethernet packet too small. Len:%zu\n", size);
      }
      continue;
    }
    if (dst == NodeID_Broadcast) {
      BoardcastPacket({}, NormalPacket, elem->TTL, {elem->packet, elem->packet_len},
                      BmHeaderOffset);
      continue;
    }
    Vertex next = graph_ ? graph_->Next(id_, dst) : NodeID_Invalid;
    if (next == NodeID_Invalid) continue;
    PeerPtr peer;
    {
      ReaderLock l(&peers_mu_);
      auto it = id_map_.find(next);
      if (it != id_map_.end()) peer = it->second;
    }
    if (!peer) continue;
    if (options_.log_level.LogNormal) {
      TopicPrintf("Normal: Send Len:%zu S:%s D:%s TTL:%u To:%s IP:%s:\n%s", size,
                  VertexToString(id_).c_str(), VertexToString(dst).c_str(), elem->TTL,
                  VertexToString(peer->ID()).c_str(), peer->GetEndpointDstStr().c_str(),
                  DissectFrame(frame, size).c_str());
    }
    if (peer->IsRunning()) {
      peer->StagePacket(elem);
      elem = nullptr;
      peer->SendStagedPackets();
    }
  }
  if (elem) pools_.PutOutboundElement(elem);
  log_.Verbosef("Routine: TUN reader - stopped");
  state_stopping_.Done();
  encryption_.Done();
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
  for (;;) {
    if (staged_.Size() == 0 || !d->IsUp()) return;
    std::shared_ptr<Keypair> kp = keypairs.Current();
    if (!kp || kp->sendNonce.load(std::memory_order_relaxed) >= RejectAfterMessages ||
        MonoClock::now() - kp->created >= d->timing.reject_after_time) {
      SendHandshakeInitiation(false).IgnoreError();
      return;
    }
    // One numbering pass at a time keeps counters in outbound-queue order.
    MutexLock l(&send_mu_);
    bool restage = false;
    QueueOutboundElement* e;
    while (staged_.TryPop(&e)) {
      e->peer = this;
      e->nonce = kp->sendNonce.fetch_add(1, std::memory_order_relaxed);
      if (e->nonce >= RejectAfterMessages) {
        kp->sendNonce.store(RejectAfterMessages);
        StagePacket(e);
        restage = true;
        break;
      }
      e->keypair = kp;
      e->done.Reset();
      if (IsRunning()) {
        outbound_.Push(e);
        d->encryption.Push(e);
      } else {
        e->done.Finish();
        d->pools.PutOutboundElement(e);
      }
    }
    if (!restage) return;
  }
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

void Device::RoutineEncryption(int id) {
  log_.Verbosef("Routine: encryption worker %d - started", id);
  QueueOutboundElement* batch[32];
  bool busy = false;
  for (;;) {
    size_t n = encryption_.PopBatch(batch, 32, &busy);
    if (n == 0) break;
    const size_t limit = PaddingLimit(static_cast<size_t>(mtu_.load(std::memory_order_relaxed)));
    for (size_t i = 0; i < n; i++) {
      QueueOutboundElement* e = batch[i];
      size_t len = e->packet_len;
      size_t pad = CalculatePaddingSize(len, limit);
      std::memset(e->buffer->data + BmHeaderOffset + len, 0, pad);
      e->packet_len =
          e->keypair->SealTransport(e->buffer->data, e->Type, e->TTL, e->nonce, len + pad);
      e->packet = e->buffer->data;
      e->done.Finish();
    }
  }
  log_.Verbosef("Routine: encryption worker %d - stopped", id);
}

// --- sequential sender ----------------------------------------------------------------------

void Peer::RoutineSequentialSender() {
  const PeerContext* d = ctx_;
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
    size_t m = 0;
    bool data = false;
    for (size_t i = 0; i < n; i++) {
      QueueOutboundElement* e = batch[i];
      if (e == nullptr) {
        stop = true;
        continue;
      }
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
    if (m == 0) continue;
    timersAnyAuthenticatedPacketTraversal();
    timersAnyAuthenticatedPacketSent();
    Status st = SendBuffers({bufs, m});
    if (data) timersDataSent();
    for (size_t i = 0; i < m; i++) d->pools.PutOutboundElement(batch[i]);
    if (!st.ok()) {
      d->log.Errorf("%s - Failed to send data packet: %s", String().c_str(), st.message().c_str());
      continue;
    }
    keepKeyFreshSending();
  }
  d->log.Verbosef("%s - Routine: sequential sender - stopped", String().c_str());
}

void Peer::keepKeyFreshSending() {
  std::shared_ptr<Keypair> kp = keypairs.Current();
  if (!kp) return;
  uint64_t nonce = kp->sendNonce.load(std::memory_order_relaxed);
  if (nonce > RekeyAfterMessages ||
      (kp->isInitiator && MonoClock::now() - kp->created > ctx_->timing.rekey_after_time)) {
    SendHandshakeInitiation(false).IgnoreError();
  }
}

}  // namespace bm
