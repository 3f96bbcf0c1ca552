/*
 * Takes one remote node from start to removal and maintains its address and handshakes. Start only
 * marks the peer running and tries an initiation, the two worker threads come later through
 * StartWorkers, and Stop ends them before it wipes the keys. Addresses from a URL or a received
 * packet meet in AdoptEndpoint, while SetEndpoint stores one directly. Both handshake senders
 * build a message, add its MACs and pass it to SendBuffer, which sends to the endpoint of that
 * moment. The running_ flag ties this together: whoever may race with Stop checks it again after
 * its own step.
 */
#include "engine/peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "common/clock.h"
#include "net/lookup.h"
#include "wire/header.h"

namespace bm {
namespace {

std::string PeerText(const NoisePublicKey& pk) {
  std::string b = pk.ToBase64();
  // The Base64 text of a 32-byte key has 44 characters, the last being '=' padding, so offset 39
  // with length 4 gives the final four characters that carry key data.
  return "peer(" + b.substr(0, 4) + "\u2026" + b.substr(39, 4) + ")";
}

// The local address the kernel would use toward `ep` (connected UDP socket,
// nothing sent).  Empty on failure, with the error in *err.
std::string LocalAddressToward(const net::Endpoint& ep, std::string* err) {
  std::array<uint8_t, 16> ip = ep.DstIP();
  int fd;
  sockaddr_storage ss{};
  socklen_t sl;
  if (ep.IsV4()) {
    auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
    s4->sin_family = AF_INET;
    s4->sin_port = htons(ep.DstPort());
    // DstIP() yields 16 bytes for both families, with an IPv4 address in the last four, hence the
    // offset of 12.
    std::memcpy(&s4->sin_addr, ip.data() + 12, 4);
    sl = sizeof(*s4);
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  } else {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(ep.DstPort());
    std::memcpy(&s6->sin6_addr, ip.data(), 16);
    sl = sizeof(*s6);
    fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  }
  if (fd < 0) {
    *err = std::strerror(errno);
    return "";
  }
  std::string out;
  // On a UDP socket connect() only fixes the remote address and makes the kernel pick a route and
  // source address, which getsockname() then reports. Having no route shows up here as an error.
  if (connect(fd, reinterpret_cast<sockaddr*>(&ss), sl) != 0) {
    *err = std::strerror(errno);
  } else {
    sockaddr_storage local{};
    socklen_t ll = sizeof(local);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) == 0) {
      char buf[INET6_ADDRSTRLEN] = {};
      if (local.ss_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&local)->sin_addr, buf, sizeof(buf));
      } else {
        inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&local)->sin6_addr, buf, sizeof(buf));
      }
      out = buf;
    } else {
      *err = std::strerror(errno);
    }
  }
  // Any error text was copied into *err before this point, so close() may change errno without
  // harm.
  close(fd);
  return out;
}

}  // namespace

Peer::Peer(const PeerContext* ctx, const NoisePublicKey& pk, Vertex id)
    : NoisePeer(ctx->clock), ctx_(ctx), public_key_(pk), id_(id), text_(PeerText(pk)) {
  timersInit();
}

// Queued elements go back to the device's pools, so the PeerContext must still be alive here.
// After Stop both thread handles are empty and the joins are skipped; destroying a std::thread
// that is still joinable would terminate the process.
Peer::~Peer() {
  FlushQueues();
  FlushStagedPackets();
  MutexLock l(&workers_mu_);
  if (sender_.joinable()) sender_.join();
  if (receiver_.joinable()) receiver_.join();
}

// --- lifecycle ----------------------------------------------------------------------

void Peer::Start() {
  if (ctx_->IsClosed()) return;
  {
    // Holding state_mu_ over the check and the whole setup keeps a concurrent Stop or removal from
    // seeing a half-started peer. It is released before the initiation below is sent.
    MutexLock l(&state_mu_);
    if (removed_ || IsRunning()) return;
    ctx_->log.Verbosef("%s - Starting", String().c_str());
    {
      WriterLock hl(&handshake.mutex);
      // Backdates the last initiation so that the spacing check lets the next one through. With a
      // rekey_timeout of 5 s the stored time is 6 s ago, and 6 < 5 is false.
      handshake.lastSentHandshake =
          ctx_->clock.Now() - ctx_->timing.rekey_timeout - std::chrono::seconds(1);
    }
    // Balanced by encryption.Done() in Stop, which runs once for each successful Start.
    ctx_->encryption.Add(1);
    handshake_attempts_ = 0;
    sent_last_minute_handshake_ = false;
    need_another_keepalive_ = false;
    // Removes end markers left by an earlier Stop whose workers never ran; a new worker would take
    // such a nullptr as its order to exit.
    FlushQueues();
    // Set last, with release order, so that a thread which sees IsRunning() true also sees the
    // reset state above.
    running_.store(true, std::memory_order_release);
  }
  // A peer with a known address gets a session at once rather than on the
  // first packet or timer: after this node restarts, the peer still holds
  // keys of the previous process and would otherwise wait for them to
  // time out.
  if (HasEndpoint()) (void)SendHandshakeInitiation(false);
}

void Peer::StartWorkers() {
  MutexLock l(&workers_mu_);
  // Several threads can arrive here at once from EnsureWorkers, so the flag is checked again under
  // the lock. Stop clears running_ before it takes workers_mu_: either this call sees the peer
  // stopped, or Stop finds the new threads and joins them.
  if (workers_started_.load(std::memory_order_relaxed) || !IsRunning()) return;
  sender_ = std::thread([this] { RoutineSequentialSender(); });
  receiver_ = std::thread([this] { RoutineSequentialReceiver(); });
  workers_started_.store(true, std::memory_order_release);
}

void Peer::Stop() {
  MutexLock l(&state_mu_);
  // The exchange lets one caller do the teardown; a second Stop, or one on a peer that never
  // started, returns here without touching timers or keys.
  if (!running_.exchange(false)) return;
  ctx_->log.Verbosef("%s - Stopping", String().c_str());
  timersStop();
  inbound_.Push(nullptr);
  outbound_.Push(nullptr);
  std::thread sender, receiver;
  {
    // After running_ is cleared no thread starts them again; ones started
    // before see the markers just queued.  Markers nobody took are dropped
    // by the next Start.
    MutexLock w(&workers_mu_);
    // The handles are moved out so that the joins happen without workers_mu_, which other threads
    // may want through EnsureWorkers. state_mu_ stays held during the joins, so the worker
    // routines must not take it.
    sender = std::move(sender_);
    receiver = std::move(receiver_);
    workers_started_.store(false, std::memory_order_release);
  }
  if (sender.joinable()) sender.join();
  if (receiver.joinable()) receiver.join();
  ctx_->encryption.Done();
  // Wiping waits for the joins, so neither routine is still working with the keypairs.
  ZeroAndFlushAll();
}

void Peer::StopForRemoval() {
  {
    MutexLock l(&state_mu_);
    // Set before Stop, so a Start that slips in between the two either finds removed_ and returns,
    // or ran earlier and is undone by Stop. The lock ends first because Stop takes state_mu_
    // itself.
    removed_ = true;
  }
  Stop();
  // Stop returns early for a peer that was not running, so the timers and keys are dealt with
  // again here whatever it did.
  timersStop();
  // Drop the index table's references so the peer can be freed.
  ZeroAndFlushAll();
}

void Peer::ZeroAndFlushAll() {
  keypairs.DeleteAll(&ctx_->noise.indexTable);
  ctx_->noise.ClearHandshake(this);
  FlushStagedPackets();
}

bool Peer::DropSessionIfStopped() {
  // A peer still running at this check keeps its session; if Stop clears the flag later, its own
  // wipe comes after the new keypair and removes it.
  if (IsRunning()) return false;
  // Stop() or a removal ran while the handshake was being completed: its
  // wipe may have come before the new keypair, so wipe again.
  ZeroAndFlushAll();
  return true;
}

void Peer::ExpireCurrentKeypairs() {
  ctx_->noise.ClearHandshake(this);
  {
    WriterLock hl(&handshake.mutex);
    handshake.lastSentHandshake =
        ctx_->clock.Now() - ctx_->timing.rekey_timeout - std::chrono::seconds(1);
  }
  // A reader lock is enough, since the slots stay as they are and only the atomic counters change.
  // Setting sendNonce to the limit uses up the counters for sending, while the keypairs themselves
  // are not deleted.
  ReaderLock kl(&keypairs.mutex);
  if (keypairs.current) keypairs.current->sendNonce.store(RejectAfterMessages);
  if (keypairs.next()) keypairs.next()->sendNonce.store(RejectAfterMessages);
}

void Peer::FlushQueues() {
  QueueInboundElement* in;
  while (inbound_.TryPop(&in)) {
    // End markers were never added to the pending count, so they must not be subtracted from it.
    if (!in) continue;
    rx_pending_.fetch_sub(1, std::memory_order_release);
    // An element may still be in the hands of a crypto worker; returning it to the pool before
    // done is signalled would let its buffer be reused under that worker.
    in->done.Wait();
    ctx_->pools.PutInboundElement(in);
  }
  QueueOutboundElement* out;
  while (outbound_.TryPop(&out)) {
    if (!out) continue;
    tx_pending_.fetch_sub(1, std::memory_order_release);
    out->done.Wait();
    ctx_->pools.PutOutboundElement(out);
  }
}

// --- keys ---------------------------------------------------------------------------

void Peer::SetPSK(const NoisePresharedKey& psk) {
  // Both conditions are needed to refuse the key: an ordinary node ID and P2P mode.
  // SetPresharedKey skips this test.
  if (id_ < NodeID_Special && ctx_->use_p2p) {
    ctx_->log.Verbosef("Preshared keys disabled in P2P mode.");
    return;
  }
  SetPresharedKey(psk);
}

void Peer::SetPresharedKey(const NoisePresharedKey& psk) {
  WriterLock l(&handshake.mutex);
  handshake.presharedKey = psk;
}

NoisePresharedKey Peer::GetPresharedKey() {
  ReaderLock l(&handshake.mutex);
  return handshake.presharedKey;
}

// --- endpoint -----------------------------------------------------------------------

Status Peer::SetEndpointFromConnURL(const std::string& url, bool v4, bool v6, int64_t prefer,
                                    bool is_static) {
  return SetEndpointFromURL(url, v4, v6, prefer, is_static, true);
}

Status Peer::TryEndpointFromConnURL(const std::string& url, bool v4, bool v6, int64_t prefer) {
  // With configured false, the static flag passed here only feeds the log line and is not stored.
  return SetEndpointFromURL(url, v4, v6, prefer, StaticConn(), false);
}

Status Peer::SetEndpointFromURL(const std::string& url, bool v4, bool v6, int64_t prefer,
                                bool is_static, bool configured) {
  if (ctx_->log_level.LogInternal) {
    TopicPrintf("Internal: Set endpoint to %s for NodeID: %s static:%s\n", url.c_str(),
                VertexToString(id_).c_str(), is_static ? "true" : "false");
  }
  EnabledAf af{v4, v6};
  Result<net::LookupResult> r = net::LookupIP(url, af, prefer);
  if (!r.ok()) return r.status();
  if (r->addr == GetEndpointDstStr()) return Status::OK();
  Result<net::EndpointPtr> ep = ctx_->bind.ParseEndpoint(r->addr);
  if (!ep.ok()) return ep.status();
  // The lock covers just the configured settings and is released before AdoptEndpoint, which takes
  // endpoint_mu_ itself.
  if (configured) {
    WriterLock l(&endpoint_mu_);
    static_conn_ = is_static;
    conn_url_ = url;
    conn_af_ = af;
  }
  AdoptEndpoint(*ep);
  return Status::OK();
}

void Peer::SetEndpointFromPacket(const net::EndpointPtr& ep) {
  if (!ep) return;
  {
    // A peer whose endpoint is configured as static never roams: an
    // authenticated packet from elsewhere (a replayed-through path, a
    // spoofing relay) must not redirect its traffic.  Only the local
    // source address the kernel chose may follow the packet.  (Not in P2P
    // mode, whose discovery relies on roaming.)
    ReaderLock l(&endpoint_mu_);
    // A static peer that has no endpoint yet still accepts the packet's address. Once it has one,
    // a packet from the same IP but port 3002 instead of 3001 is ignored here, whereas one that
    // differs only in its local source goes on to AdoptEndpoint.
    if (static_conn_ && !ctx_->static_peers_roam && endpoint_ &&
        (endpoint_->DstPort() != ep->DstPort() || endpoint_->DstIP() != ep->DstIP())) {
      return;
    }
  }
  AdoptEndpoint(ep);
}

void Peer::AdoptEndpoint(const net::EndpointPtr& ep) {
  {
    // Fast path: same remote address and pinned source as before.  Keeping
    // the old object lets the receive loop reuse its endpoint allocation.
    ReaderLock l(&endpoint_mu_);
    if (endpoint_ && endpoint_->DstPort() == ep->DstPort() && endpoint_->DstIP() == ep->DstIP() &&
        endpoint_->SrcIP() == ep->SrcIP()) {
      return;
    }
  }
  // For the super node the local address used toward it is found first and reported to the host.
  // If that lookup fails, the previous endpoint stays in place.
  if (id_ == NodeID_SuperNode) {
    std::string err;
    std::string local = LocalAddressToward(*ep, &err);
    if (local.empty()) {
      if (ctx_->log_level.LogControl) {
        TopicPrintf("Control: Set endpoint to peer %s failed: %s", VertexToString(id_).c_str(),
                    err.c_str());
      }
      return;
    }
    ctx_->host.NoteLocalAddress(local);
  }
  // Called without endpoint_mu_ and before the swap, so the host may query this peer without
  // deadlock and still gets the old endpoint.
  ctx_->host.EndpointChanging(this, ep);
  WriterLock l(&endpoint_mu_);
  endpoint_ = ep;
}

// Skips the static rule, the super-node lookup and the EndpointChanging notice that AdoptEndpoint
// goes through.
void Peer::SetEndpoint(net::EndpointPtr ep) {
  WriterLock l(&endpoint_mu_);
  endpoint_ = std::move(ep);
}

net::EndpointPtr Peer::GetEndpoint() {
  ReaderLock l(&endpoint_mu_);
  // The caller gets its own copy of the pointer and can send without holding endpoint_mu_.
  return endpoint_;
}

std::string Peer::GetEndpointDstStr() {
  net::EndpointPtr ep = GetEndpoint();
  return ep ? ep->DstToString() : std::string();
}

bool Peer::HasEndpoint() {
  ReaderLock l(&endpoint_mu_);
  return endpoint_ != nullptr;
}

void Peer::ClearEndpointSrc() {
  ReaderLock l(&endpoint_mu_);
  if (endpoint_) endpoint_->ClearSrc();
}

std::string Peer::ConnURL() {
  ReaderLock l(&endpoint_mu_);
  return conn_url_;
}

bool Peer::StaticConn() {
  ReaderLock l(&endpoint_mu_);
  return static_conn_;
}

EnabledAf Peer::ConnAF() {
  ReaderLock l(&endpoint_mu_);
  return conn_af_;
}

bool Peer::IsPeerAlive() {
  if (!HasEndpoint()) return false;
  int64_t last = LastPacketReceivedAdd1SecNano();
  const double timeout = ctx_->host.PeerAliveTimeout();
  // The stored time already includes one extra second. With a timeout of 70 s and a packet
  // received at second 100, the stored value is 101 and the peer counts as alive through second
  // 171. A peer never heard from has 0 stored, which lies far in the past for ordinary timeouts.
  return !(last + SecondsToNanos(timeout).count() < UnixNanos());
}

Status Peer::SendBuffer(std::span<const uint8_t> buf) {
  if (ctx_->IsClosed()) return Status::OK();
  net::EndpointPtr ep = GetEndpoint();
  if (!ep) return Status::Error("no known endpoint for peer");
  // Handshake messages: their answers are built by a handshake worker,
  // which takes longer than waking the receiver.
  Status st = ctx_->bind.Send(buf, *ep, net::SendHint::kNoReply);
  if (st.ok()) {
    tx_bytes_.fetch_add(buf.size(), std::memory_order_relaxed);
    tx_packets_.fetch_add(1, std::memory_order_relaxed);
  }
  return st;
}

Status Peer::SendBuffers(std::span<const std::span<const uint8_t>> bufs, net::SendHint hint) {
  if (ctx_->IsClosed()) return Status::OK();
  net::EndpointPtr ep = GetEndpoint();
  if (!ep) return Status::Error("no known endpoint for peer");
  Status st = bufs.size() == 1 ? ctx_->bind.Send(bufs[0], *ep, hint)
                               : ctx_->bind.SendBatch(bufs, *ep, hint);
  // Bytes and packets are counted only when the whole call succeeds.
  if (st.ok()) {
    uint64_t total = 0;
    for (const auto& b : bufs) total += b.size();
    tx_bytes_.fetch_add(total, std::memory_order_relaxed);
    tx_packets_.fetch_add(bufs.size(), std::memory_order_relaxed);
  }
  return st;
}

// --- handshakes ---------------------------------------------------------------------

Status Peer::SendHandshakeInitiation(bool isRetry) {
  // A fresh request restarts the attempt count, even if the spacing check below then sends
  // nothing.
  if (!isRetry) handshake_attempts_.store(0);
  const auto spacing = ctx_->timing.rekey_timeout;
  {
    ReaderLock l(&handshake.mutex);
    // Cheap first test under the shared lock. With a spacing of 5 s and the last handshake at
    // second 100, a call at 103 returns OK without sending, and one at 105 passes because 5 < 5 is
    // false.
    if (ctx_->clock.Now() - handshake.lastSentHandshake < spacing) return Status::OK();
  }
  {
    WriterLock l(&handshake.mutex);
    auto now = ctx_->clock.Now();
    // Repeated under the exclusive lock, because two threads can both pass the first test; the one
    // that stores the new time wins and the other returns. The time is stored before the message
    // is built, so a failed attempt also delays the next one.
    if (now - handshake.lastSentHandshake < spacing) return Status::OK();
    handshake.lastSentHandshake = now;
  }
  ctx_->log.Verbosef("%s - Sending handshake initiation", String().c_str());
  // shared_from_this() needs the peer to be held by a PeerPtr, so this must not be reached from
  // the constructor or destructor.
  Result<MessageInitiation> msg = ctx_->noise.CreateMessageInitiation(shared_from_this());
  if (!msg.ok()) {
    ctx_->log.Errorf("%s - Failed to create initiation message: %s", String().c_str(),
                     msg.status().message().c_str());
    return msg.status();
  }
  uint8_t pkt[MessageInitiation::kSize];
  msg->Marshal(pkt);
  // The MACs cover the marshalled bytes, so nothing in pkt may change after this call.
  cookieGenerator.AddMacs(pkt, sizeof(pkt));
  timersAnyAuthenticatedPacketTraversal();
  timersAnyAuthenticatedPacketSent();
  Status st = SendBuffer(pkt);
  if (!st.ok()) {
    ctx_->log.Errorf("%s - Failed to send handshake initiation: %s", String().c_str(),
                     st.message().c_str());
  }
  // Runs after a failed send too; only a failure to create the message skips it.
  timersHandshakeInitiated();
  return st;
}

Status Peer::SendHandshakeResponse() {
  {
    WriterLock l(&handshake.mutex);
    // A response is not held back by the spacing, but it does restart it: this node's own
    // initiation then waits a full rekey_timeout.
    handshake.lastSentHandshake = ctx_->clock.Now();
  }
  ctx_->log.Verbosef("%s - Sending handshake response", String().c_str());
  Result<MessageResponse> msg = ctx_->noise.CreateMessageResponse(shared_from_this());
  if (!msg.ok()) {
    ctx_->log.Errorf("%s - Failed to create response message: %s", String().c_str(),
                     msg.status().message().c_str());
    return msg.status();
  }
  uint8_t pkt[MessageResponse::kSize];
  msg->Marshal(pkt);
  cookieGenerator.AddMacs(pkt, sizeof(pkt));
  // The session is derived before the response leaves, so the keys are in place by the time the
  // other side can answer with data.
  Status st = ctx_->noise.BeginSymmetricSession(this);
  if (!st.ok()) {
    ctx_->log.Errorf("%s - Failed to derive keypair: %s", String().c_str(), st.message().c_str());
    return st;
  }
  // If the peer was stopped meanwhile, the new keypair is wiped, the response is not sent and the
  // caller still gets OK.
  if (DropSessionIfStopped()) return Status::OK();
  timersSessionDerived();
  timersAnyAuthenticatedPacketTraversal();
  timersAnyAuthenticatedPacketSent();
  st = SendBuffer(pkt);
  if (!st.ok()) {
    ctx_->log.Errorf("%s - Failed to send handshake response: %s", String().c_str(),
                     st.message().c_str());
  }
  return st;
}

}  // namespace bm
