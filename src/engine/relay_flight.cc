#include "engine/relay_flight.h"

#include <span>

#include "engine/peer.h"
#include "engine/queue.h"
#include "noise/keypair.h"
#include "wire/header.h"

namespace bm {
namespace {

// How long a lander watches for a flight's send before it sleeps: a send
// to a local next hop takes tens of microseconds, a sleep and wake-up on a
// virtual machine as long again.
constexpr auto kFlightWatch = std::chrono::microseconds(20);

}  // namespace

void RelayFlight::Seal::operator()(size_t i) const {
  Packet& p = f->packets[i];
  p.len = f->keypair->SealTransport(p.msg, p.usage, p.ttl, f->first + i, p.len);
  f->Release();
}

void RelayFlight::Release() {
  // The last one sees every other sealer's length and the send before it
  // (acquire).  A lander waits for `sent`, so the send is over before
  // anything numbered after the flight goes out.
  for (RelayFlight* f = this; f->pending.fetch_sub(1, std::memory_order_acq_rel) == 1;) {
    Peer* to = f->to;
    to->SendFlight(f);
    RelayFlight* n = f->next.exchange(Sent(), std::memory_order_acq_rel);
    to->FlightSent(f);
    if (n == nullptr) return;
    f = n;  // its lander waits for its send, which is now up to us
  }
}

bool Peer::LaunchFlight(RelayFlight* f) {
  MutexLock l(&send_mu_);
  if (f->count == 0 || !HasEndpoint()) return false;
  // Anything staged or queued was numbered, or is to be, before these.
  std::shared_ptr<Keypair> kp = InlineSession(f->count);
  if (!kp || !NextCountersLocked(kp.get(), f->count, &f->first)) return false;
  f->keypair = std::move(kp);
  f->to = this;
  f->pending.store(f->count + 1, std::memory_order_relaxed);
  f->next.store(nullptr, std::memory_order_relaxed);
  f->sent.store(false, std::memory_order_relaxed);
  f->landed = false;
  bool behind = false;
  if (RelayFlight* prev = flight_) {
    // Published with its count (release); fails once prev is sent.
    RelayFlight* none = nullptr;
    behind = prev->next.compare_exchange_strong(none, f, std::memory_order_acq_rel);
  }
  flight_ = f;
  ctx_->helpers.Start(&f->batch, f->count, BurstChunk, f->seal);
  if (!behind) f->Release();  // nothing before it to wait for
  // The helpers are not offered a flight this small: it is sealed now (and
  // sent, unless the flight before it is still out), so that no flight
  // waits for its owner to seal it.
  if (!ctx_->helpers.Offers(f->count, BurstChunk)) ctx_->helpers.Finish(&f->batch);
  return true;
}

void Peer::LandFlight(RelayFlight* f) {
  MutexLock l(&send_mu_);
  if (!f->landed) LandLocked(f);
}

void Peer::LandFlightLocked() {
  // The last flight is sent after every one before it.
  LandLocked(flight_);
}

void Peer::LandLocked(RelayFlight* f) {
  // Seals what the helpers have not taken; waits for the helpers that
  // did, and for the send, by this thread, a helper or the sender of the
  // flight before it.
  ctx_->helpers.Finish(&f->batch);
  if (!SpinUntil([f] { return f->sent.load(std::memory_order_acquire); }, kFlightWatch)) {
    flight_waiters_.fetch_add(1, std::memory_order_seq_cst);
    MutexLock l(&flight_mu_);
    while (!f->sent.load(std::memory_order_seq_cst)) flight_cv_.Wait(&flight_mu_);
    flight_waiters_.fetch_sub(1, std::memory_order_relaxed);
  }
  f->keypair.reset();
  f->landed = true;
  if (flight_ == f) flight_ = nullptr;
}

void Peer::FlightSent(RelayFlight* f) {
  // Seen together with flight_waiters_ in the opposite order by a lander
  // about to sleep: one of the two sees the other's store.
  f->sent.store(true, std::memory_order_seq_cst);
  if (flight_waiters_.load(std::memory_order_seq_cst) == 0) return;
  MutexLock l(&flight_mu_);
  flight_cv_.SignalAll();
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
