#include "engine/relay_flight.h"

#include <span>

#include "engine/peer.h"
#include "noise/keypair.h"
#include "wire/header.h"

namespace bm {

void RelayFlight::Seal::operator()(size_t i) const {
  Packet& p = f->packets[i];
  p.len = f->keypair->SealTransport(p.msg, p.usage, p.ttl, f->first + i, p.len);
  // The last one sees every other sealer's length (acquire) and sends.  The
  // lander waits for this job to return, so the send is over before
  // anything numbered after the flight goes out.
  if (f->unsealed.fetch_sub(1, std::memory_order_acq_rel) == 1) f->to->SendFlight(f);
}

bool Peer::LaunchFlight(RelayFlight* f) {
  MutexLock l(&send_mu_);
  if (flight_ != nullptr) LandFlightLocked();
  if (f->count == 0 || !HasEndpoint()) return false;
  // Anything staged or queued was numbered, or is to be, before these.
  std::shared_ptr<Keypair> kp = InlineSession(f->count);
  if (!kp || !TakeCountersLocked(kp.get(), f->count, &f->first)) return false;
  f->keypair = std::move(kp);
  f->to = this;
  f->unsealed.store(f->count, std::memory_order_relaxed);
  flight_ = f;
  ctx_->helpers.Start(&f->batch, f->count, BurstChunk, f->seal);
  return true;
}

void Peer::LandFlight(RelayFlight* f) {
  MutexLock l(&send_mu_);
  if (flight_ == f) LandFlightLocked();
}

void Peer::LandFlightLocked() {
  RelayFlight* f = flight_;
  flight_ = nullptr;
  // Seals what the helpers have not taken; the flight has been sent when
  // this returns, by this thread or by the helper that sealed last.
  ctx_->helpers.Finish(&f->batch);
  f->keypair.reset();
}

void Peer::SendFlight(const RelayFlight* f) {
  if (!IsRunning()) return;
  std::span<const uint8_t> bufs[InlineSendMax];
  bool data = false;
  for (size_t i = 0; i < f->count; i++) {
    const RelayFlight::Packet& p = f->packets[i];
    if (p.len != MessageKeepaliveSize) data = true;
    bufs[i] = {p.msg, p.len};
  }
  // The far end's answer comes back through this node.
  SendSealed({bufs, f->count}, data, net::SendHint::kReplyExpected);
}

}  // namespace bm
