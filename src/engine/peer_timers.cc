// The five per-peer timers and the hooks through which the send and
// receive paths drive them.

#include <random>

#include "common/clock.h"
#include "engine/peer.h"

namespace bm {

// Draws whole milliseconds from 0 to jitter_max_ms - 1, so a maximum of 5 gives 0 to 4. Each
// thread has its own generator, which needs no lock.
std::chrono::nanoseconds Peer::Jitter() {
  thread_local std::mt19937 rng{std::random_device{}()};
  int max = ctx_->timing.jitter_max_ms;
  // With a maximum of 0 the distribution's bounds would be 0 and -1, which it does not allow.
  if (max <= 0) return std::chrono::nanoseconds(0);
  std::uniform_int_distribution<int> d(0, max - 1);
  return std::chrono::milliseconds(d(rng));
}

void Peer::timersInit() {
  TimerService* s = &ctx_->timers;
  retransmit_handshake_ = std::make_unique<Timer>(s, [this] { expiredRetransmitHandshake(); });
  send_keepalive_ = std::make_unique<Timer>(s, [this] { expiredSendKeepalive(); });
  new_handshake_ = std::make_unique<Timer>(s, [this] { expiredNewHandshake(); });
  zero_key_material_ = std::make_unique<Timer>(s, [this] { expiredZeroKeyMaterial(); });
  persistent_keepalive_ = std::make_unique<Timer>(s, [this] { expiredPersistentKeepalive(); });
}

void Peer::timersStop() {
  // Before timersInit all five pointers are null; this one stands for the rest, as they are
  // created together.
  if (!retransmit_handshake_) return;
  retransmit_handshake_->DelSync();
  send_keepalive_->DelSync();
  new_handshake_->DelSync();
  zero_key_material_->DelSync();
  persistent_keepalive_->DelSync();
}

bool Peer::timersActive() { return IsRunning() && ctx_->IsUp() && retransmit_handshake_; }

// --- hooks ----------------------------------------------------------------------------

void Peer::timersDataSent() {
  // A pending timer is left alone, so the delay runs from the first data sent since it was last
  // idle; steady sending cannot postpone the new handshake, only an authenticated packet received
  // cancels it.
  if (timersActive() && !new_handshake_->IsPending()) {
    new_handshake_->Mod(ctx_->timing.new_handshake_delay() + Jitter());
  }
}

void Peer::timersDataReceived() {
  if (!timersActive()) return;
  if (!send_keepalive_->IsPending()) {
    send_keepalive_->Mod(ctx_->timing.keepalive_timeout);
  } else {
    // The pending keepalive keeps its deadline; the flag makes expiredSendKeepalive arm one more
    // round for the data that came meanwhile.
    need_another_keepalive_.store(true);
  }
}

void Peer::timersAnyAuthenticatedPacketSent() {
  if (timersActive()) send_keepalive_->Del();
}

void Peer::timersAnyAuthenticatedPacketReceived() {
  if (timersActive()) new_handshake_->Del();
}

void Peer::timersHandshakeInitiated() {
  if (timersActive()) {
    retransmit_handshake_->Mod(ctx_->timing.rekey_timeout + Jitter());
  }
}

void Peer::timersHandshakeComplete() {
  if (timersActive()) retransmit_handshake_->Del();
  // Reset even when the timers are inactive: the next handshake gets its full retries, and
  // keepKeyFreshReceiving may start one again for the new session.
  handshake_attempts_.store(0);
  sent_last_minute_handshake_.store(false);
  last_handshake_nano_.store(UnixNanos());
}

void Peer::timersSessionDerived() {
  if (timersActive()) zero_key_material_->Mod(ctx_->timing.key_material_lifetime);
}

// Each call restarts the countdown, so the keepalive fires only after a full interval without one;
// an interval of 0 arms nothing.
void Peer::timersAnyAuthenticatedPacketTraversal() {
  uint32_t ka = persistent_keepalive_interval_.load(std::memory_order_relaxed);
  if (ka > 0 && timersActive()) persistent_keepalive_->Mod(std::chrono::seconds(ka));
}

// --- expiry -----------------------------------------------------------------------------

void Peer::expiredRetransmitHandshake() {
  const auto& log = ctx_->log;
  if (handshake_attempts_.load() < MaxHandshakeRetries) {
    // The first initiation counts as try 1: at the first expiry fetch_add returns 0, attempts
    // becomes 1 and the log says try 2.
    uint32_t attempts = handshake_attempts_.fetch_add(1) + 1;
    log.Verbosef(
        "%s - Handshake did not complete after %d seconds, retrying (try %d)", String().c_str(),
        static_cast<int>(
            std::chrono::duration_cast<std::chrono::seconds>(ctx_->timing.rekey_timeout).count()),
        static_cast<int>(attempts + 1));
    ClearEndpointSrc();
    SendHandshakeInitiation(true).IgnoreError();
    return;
  }
  log.Verbosef("%s - Handshake did not complete after %d attempts, giving up", String().c_str(),
               static_cast<int>(MaxHandshakeRetries + 1));
  if (timersActive()) send_keepalive_->Del();
  FlushStagedPackets();
  // A wipe that is already pending keeps its earlier deadline, so failed handshakes do not prolong
  // the life of old keys.
  if (timersActive() && !zero_key_material_->IsPending()) {
    zero_key_material_->Mod(ctx_->timing.key_material_lifetime);
  }
}

void Peer::expiredSendKeepalive() {
  SendKeepalive();
  // Reading and clearing in one step keeps a mark set by a receiving thread from being lost
  // between the two.
  if (need_another_keepalive_.exchange(false) && timersActive()) {
    send_keepalive_->Mod(ctx_->timing.keepalive_timeout);
  }
}

void Peer::expiredNewHandshake() {
  ctx_->log.Verbosef(
      "%s - Retrying handshake because we stopped hearing back after %d seconds", String().c_str(),
      static_cast<int>(
          std::chrono::duration_cast<std::chrono::seconds>(ctx_->timing.new_handshake_delay())
              .count()));
  ClearEndpointSrc();
  SendHandshakeInitiation(false).IgnoreError();
}

void Peer::expiredZeroKeyMaterial() {
  ctx_->log.Verbosef(
      "%s - Removing all keys, since we haven't received a new one in %d seconds", String().c_str(),
      static_cast<int>(
          std::chrono::duration_cast<std::chrono::seconds>(ctx_->timing.key_material_lifetime)
              .count()));
  ZeroAndFlushAll();
}

void Peer::expiredPersistentKeepalive() {
  // The interval may have been set to 0 after the timer was armed. Nothing is re-armed here; that
  // is left to timersAnyAuthenticatedPacketTraversal.
  if (persistent_keepalive_interval_.load() > 0) SendKeepalive();
}

}  // namespace bm
