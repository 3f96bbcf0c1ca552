// Multi-node tests of the forwarding engine: several Devices in one process,
// joined over loopback UDP, each with an in-memory interface.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <thread>
#include <vector>

#include "common/fake_clock.h"
#include "engine/device.h"
#include "engine/key_text.h"
#include "gtest/gtest.h"
#include "net/bind.h"
#include "routing/graph.h"
#include "tap/device.h"
#include "tap/vnet_offload.h"
#include "tap/vnet_tap.h"
#include "tap/vnet_testutil.h"
#include "wire/header.h"

namespace bm {
namespace {

using namespace std::chrono_literals;
using Frame = std::vector<uint8_t>;

template <typename F>
bool WaitFor(F cond, std::chrono::milliseconds timeout = 5s) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

// An interface backed by two in-memory queues: frames the test injects are
// what the engine reads; frames the engine writes are collected.
class MemTap : public tap::Device {
 public:
  // `vnet`: frames carry a virtio-net header as on a TAP with offloads.
  // Written super-frames are then cut up again as the kernel would, and
  // counted.
  // `queues`: the engine runs one reader per queue; Inject picks one.
  // `try_read`: it can be read without blocking, as a TAP can.
  explicit MemTap(bool vnet = false, size_t queues = 1, bool try_read = false)
      : vnet_(vnet), try_read_(try_read), events_(32), in_(std::max<size_t>(queues, 1)) {
    events_.TryPut(tap::EventUp);
  }

  Status Close() override {
    events_.TryPut(tap::EventDown);
    events_.Close();
    std::lock_guard<std::mutex> l(mu_);
    closed_ = true;
    cv_.notify_all();
    in_cv_.notify_all();
    return Status::OK();
  }
  tap::EventQueue* Events() override { return &events_; }
  Status Flush() override { return Status::OK(); }
  Result<int> MTU() override {
    mtu_reads_++;
    return mtu_.load();
  }
  Result<std::string> Name() override { return std::string("mem"); }
  Offloads GetOffloads() const override {
    return {vnet_, vnet_ ? tap::kTunCsum | tap::kTunTso4 | tap::kTunTso6 : 0u};
  }

  size_t Queues() const override { return in_.size(); }
  Result<size_t> Read(std::span<uint8_t> buf, size_t offset) override {
    return ReadQueue(0, buf, offset);
  }
  Result<size_t> ReadQueue(size_t q, std::span<uint8_t> buf, size_t offset) override {
    std::unique_lock<std::mutex> l(mu_);
    in_cv_.wait(l, [&] { return closed_ || !in_[q].empty(); });
    return PopLocked(q, buf, offset);
  }
  bool CanTryRead() const override { return try_read_; }
  Result<size_t> TryReadQueue(size_t q, std::span<uint8_t> buf, size_t offset) override {
    std::lock_guard<std::mutex> l(mu_);
    if (!closed_ && in_[q].empty()) return size_t{0};
    Result<size_t> n = PopLocked(q, buf, offset);
    if (n.ok() && readers_.count(std::this_thread::get_id()) == 0) taken_elsewhere_++;
    return n;
  }
  // Frames the host queued while writing (answers) wake no waiting reader:
  // with answers set it looks again every few milliseconds, as if woken
  // late, so that they are mostly taken by the thread that wrote.
  // Otherwise it sleeps until a frame is queued, as on a TAP: a reader
  // that waited with frames read and not yet sent would hold them back
  // until the next one.
  Status WaitQueue(size_t q) override {
    std::unique_lock<std::mutex> l(mu_);
    readers_.insert(std::this_thread::get_id());
    while (!closed_ && in_[q].empty()) {
      if (answer_) {
        in_cv_.wait_for(l, 5ms);
        break;
      }
      in_cv_.wait(l);
    }
    if (closed_) return Status::Closed("file already closed");
    return Status::OK();
  }
  // Try-read mode: frames read by a thread other than a queue's reader.
  size_t TakenElsewhere() {
    std::lock_guard<std::mutex> l(mu_);
    return taken_elsewhere_;
  }

  // Makes the host answer frames the engine writes: `fn` gets each frame
  // written and the next number of queue 0, and returns the answer (empty:
  // none), which is queued on queue 0 within the write, as a kernel does.
  void SetAnswer(std::function<Frame(const Frame&, uint32_t)> fn) {
    std::lock_guard<std::mutex> l(mu_);
    answer_ = std::move(fn);
    in_cv_.notify_all();  // waiting readers look again, now or every few ms
  }
  // Queues frame `f` on queue 0 with the next number of queue 0 (written
  // as MakeFrame's sequence number).
  void InjectNumbered(Frame f) {
    std::lock_guard<std::mutex> l(mu_);
    PutSeq(&f, next_seq_++);
    QueueLocked(std::move(f));
    in_cv_.notify_all();
  }

  Result<size_t> Write(std::span<const uint8_t> buf, size_t offset) override {
    std::lock_guard<std::mutex> l(mu_);
    std::span<const uint8_t> f = buf.subspan(offset);
    if (vnet_) {
      Result<tap::VnetHdr> h = tap::ParseVnetHdr(f);
      if (!h.ok()) return h.status();
      f = f.subspan(tap::kVnetHdrLen);
      if (h->gso_type != tap::kGsoNone) super_writes_++;
      Result<tap::GsoPlan> plan = tap::PlanSegments(*h, f, 65535);
      if (!plan.ok()) return plan.status();
      for (size_t i = 0; i < plan->count; i++) {
        Frame seg(plan->SegmentLen(i));
        if (!tap::WriteSegment(*plan, f, i, seg).ok()) return Status::Invalid("segment");
        if (IsMarker(seg)) {
          markers_++;
        } else {
          out_.push_back(std::move(seg));
        }
      }
    } else if (IsMarker(f)) {
      markers_++;
    } else {
      out_.emplace_back(f.begin(), f.end());
    }
    if (answer_ && !out_.empty()) {
      Frame a = answer_(out_.back(), next_seq_);
      if (!a.empty()) {
        next_seq_++;
        QueueLocked(std::move(a));
      }
    }
    cv_.notify_all();
    return buf.size() - offset;
  }

  // Queues a frame for the engine to read (behind a zero header in vnet
  // mode).
  void Inject(Frame f, size_t queue = 0) {
    std::lock_guard<std::mutex> l(mu_);
    QueueLocked(std::move(f), queue);
    in_cv_.notify_all();
  }
  // Vnet mode: queues a frame behind header `h`.
  void InjectWithHeader(const tap::VnetHdr& h, const Frame& f) {
    Frame b(tap::kVnetHdrLen);
    tap::PutVnetHdr(h, b);
    b.insert(b.end(), f.begin(), f.end());
    std::lock_guard<std::mutex> l(mu_);
    in_[0].push_back(std::move(b));
    in_cv_.notify_all();
  }

  // Waits until at least n frames were written; returns all written so far.
  std::vector<Frame> WaitWritten(size_t n, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait_for(l, timeout, [&] { return out_.size() >= n; });
    return out_;
  }
  size_t WrittenCount() {
    std::lock_guard<std::mutex> l(mu_);
    return out_.size();
  }
  // Vnet mode: writes that were super-frames.
  size_t SuperWrites() {
    std::lock_guard<std::mutex> l(mu_);
    return super_writes_;
  }
  // Marker frames (MarkerFrame) are counted apart from the others.
  bool WaitMarkers(size_t n, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, timeout, [&] { return markers_ >= n; });
  }
  size_t Markers() {
    std::lock_guard<std::mutex> l(mu_);
    return markers_;
  }
  static bool IsMarker(std::span<const uint8_t> f) {
    return f.size() >= 14 && f[12] == 0x88 && f[13] == 0xB6;
  }

  void SendEvent(tap::Event e) { events_.TryPut(e); }
  // Waits until the engine has handled every event queued so far: an MTU
  // event queued behind them was taken (the engine reads the MTU for it).
  bool WaitEventsTaken() {
    const int before = mtu_reads_.load();
    SendEvent(tap::EventMTUUpdate);
    return WaitFor([&] { return mtu_reads_.load() > before; });
  }
  std::atomic<int> mtu_{1500};
  std::atomic<int> mtu_reads_{0};

 private:
  Result<size_t> PopLocked(size_t q, std::span<uint8_t> buf, size_t offset) {
    if (closed_) return Status::Closed("file already closed");
    Frame f = std::move(in_[q].front());
    in_[q].pop_front();
    if (f.size() > buf.size() - offset) return Status::Invalid("frame larger than the buffer");
    std::memcpy(buf.data() + offset, f.data(), f.size());
    return f.size();
  }
  // Behind a zero header in vnet mode.
  void QueueLocked(Frame f, size_t queue = 0) {
    if (vnet_) f.insert(f.begin(), tap::kVnetHdrLen, 0);
    in_[queue].push_back(std::move(f));
  }
  static void PutSeq(Frame* f, uint32_t seq) {
    if (f->size() < 18) return;
    for (int i = 0; i < 4; i++) (*f)[14 + i] = uint8_t(seq >> (24 - 8 * i));
  }

  const bool vnet_;
  const bool try_read_;
  tap::EventQueue events_;
  std::mutex mu_;
  std::condition_variable cv_;         // frames written
  std::condition_variable in_cv_;      // frames queued for reading
  std::vector<std::deque<Frame>> in_;  // one per queue
  std::set<std::thread::id> readers_;  // threads that waited in WaitQueue
  size_t taken_elsewhere_ = 0;
  std::function<Frame(const Frame&, uint32_t)> answer_;
  uint32_t next_seq_ = 0;
  std::vector<Frame> out_;
  size_t super_writes_ = 0;
  size_t markers_ = 0;
  bool closed_ = false;
};

Frame MacOf(Vertex id) { return {0x02, 0x00, 0x00, 0x00, uint8_t(id >> 8), uint8_t(id)}; }

// An Ethernet frame from node `from` to `to_mac` carrying `seq`, padded to
// `len` bytes.
Frame MakeFrame(const Frame& to_mac, Vertex from, uint32_t seq, size_t len = 64) {
  Frame f(len, 0);
  std::memcpy(f.data(), to_mac.data(), 6);
  Frame src = MacOf(from);
  std::memcpy(f.data() + 6, src.data(), 6);
  if (len >= 14) {
    f[12] = 0x88;
    f[13] = 0xB5;  // local experimental EtherType
  }
  if (len >= 18) {
    f[14] = uint8_t(seq >> 24);
    f[15] = uint8_t(seq >> 16);
    f[16] = uint8_t(seq >> 8);
    f[17] = uint8_t(seq);
  }
  return f;
}

// A frame the test interface counts apart (MemTap::WaitMarkers).  Sent
// after what a test checks, along the same path, it arrives after all of
// it: peers deliver in order.  Waiting for it replaces sleeping.
Frame MarkerFrame(const Frame& to_mac, Vertex from) {
  Frame f = MakeFrame(to_mac, from, 0);
  f[13] = 0xB6;  // the other local experimental EtherType
  return f;
}

uint32_t SeqOf(const Frame& f) { return (f[14] << 24) | (f[15] << 16) | (f[16] << 8) | f[17]; }

const Frame kBroadcastMac = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// A bind that counts what it sends, by kind of datagram and by whether the
// sender expects a quick answer (net::SendHint).
class HintCountingBind : public net::Bind {
 public:
  enum Kind { kHandshake, kKeepalive, kData, kKinds };
  struct Counts {
    size_t reply_expected = 0, no_reply = 0;
  };
  explicit HintCountingBind(std::unique_ptr<net::Bind> inner) : inner_(std::move(inner)) {}

  Counts Get(Kind k) {
    std::lock_guard<std::mutex> l(mu_);
    return counts_[k];
  }

  Status Close() override { return inner_->Close(); }
  EnabledAf GetEnabledAf() const override { return inner_->GetEnabledAf(); }
  Result<net::OpenResult> Open(uint16_t port) override { return inner_->Open(port); }
  Result<net::EndpointPtr> ParseEndpoint(const std::string& text) override {
    return inner_->ParseEndpoint(text);
  }
  using net::Bind::Send;
  using net::Bind::SendBatch;
  Status Send(std::span<const uint8_t> buf, net::Endpoint& ep, net::SendHint hint) override {
    Count(buf, hint);
    return inner_->Send(buf, ep, hint);
  }
  Status SendBatch(std::span<const std::span<const uint8_t>> bufs, net::Endpoint& ep,
                   net::SendHint hint) override {
    for (auto b : bufs) Count(b, hint);
    return inner_->SendBatch(bufs, ep, hint);
  }
  Status SetMark(uint32_t mark) override { return inner_->SetMark(mark); }
  bool PinsSource() const override { return inner_->PinsSource(); }

 private:
  void Count(std::span<const uint8_t> b, net::SendHint hint) {
    const DatagramKind dk = ClassifyDatagram(b.data(), b.size());
    const Kind k = dk != DatagramKind::kTransport     ? kHandshake
                   : b.size() == MessageKeepaliveSize ? kKeepalive
                                                      : kData;
    std::lock_guard<std::mutex> l(mu_);
    (hint == net::SendHint::kReplyExpected ? counts_[k].reply_expected : counts_[k].no_reply)++;
  }

  const std::unique_ptr<net::Bind> inner_;
  std::mutex mu_;
  Counts counts_[kKinds];
};

struct Node {
  Vertex id;
  MemTap* tap;
  HintCountingBind* sends;
  std::unique_ptr<IG> graph;
  std::unique_ptr<Device> dev;
  NoisePrivateKey sk;
  NoisePublicKey pk;
};

SessionTiming FastTiming() {
  SessionTiming t = SessionTiming::Default();
  t.rekey_timeout = 250ms;
  t.keepalive_timeout = 300ms;
  // Jitter matters: two nodes that start handshakes toward each other at
  // the same moment only fall out of step through it.
  t.jitter_max_ms = 100;
  return t;
}

EdgeConfig BaseConfig(Vertex id) {
  EdgeConfig c;
  c.NodeID = id;
  c.DefaultTTL = 200;
  c.DynamicRoute.DupCheckTimeout = 40;
  c.DynamicRoute.PeerAliveTimeout = 30;
  return c;
}

// A control plane that records what the engine hands it.
class RecordingPlane : public ControlPlane {
 public:
  explicit RecordingPlane(NodeRole role = NodeRole::kEdge) : role_(role) {}
  struct PeerNote : PeerState {
    Vertex id;
  };
  NodeRole role() const override { return role_; }
  Status process_received(uint8_t usage, Peer* peer, std::span<const uint8_t> body) override {
    std::lock_guard<std::mutex> l(mu);
    if (!body.empty() && body[0] == kMarkerByte) {
      markers++;
    } else {
      processed.emplace_back(usage, peer->ID());
    }
    return Status::OK();
  }
  std::string sprint_received(uint8_t usage, std::span<const uint8_t> body) override {
    return "rec";
  }
  std::unique_ptr<PeerState> NewPeerState(Peer& peer) override {
    auto n = std::make_unique<PeerNote>();
    n->id = peer.ID();
    return n;
  }
  void Start(Device& dev) override {
    starts++;
    dev.StartLoop(
        "test", [] { return 0.01; }, [this](const StopToken&) { ticks++; });
  }
  void Stop(Device& dev) override { stops++; }
  size_t Processed() {
    std::lock_guard<std::mutex> l(mu);
    return processed.size();
  }
  size_t Markers() {
    std::lock_guard<std::mutex> l(mu);
    return markers;
  }

  // Records whose body starts with this byte are markers: counted apart,
  // so that a test can wait for one instead of sleeping.
  static constexpr uint8_t kMarkerByte = 0x4D;
  std::mutex mu;
  std::vector<std::pair<uint8_t, Vertex>> processed;
  size_t markers = 0;
  std::atomic<int> starts{0}, stops{0}, ticks{0};

 private:
  const NodeRole role_;
};

// How a node's data path is set up.
struct PathOptions {
  bool vnet = false;              // interface with offloads (virtio-net header)
  bool run_to_completion = true;  // false: every packet through the workers
  size_t queues = 1;              // interface queues, one reader each
  bool try_read = false;          // the interface can be read without blocking
};

std::unique_ptr<Node> MakeNode(Vertex id, const NextHopTable& nh, EdgeConfig cfg,
                               SessionTiming timing = FastTiming(),
                               std::shared_ptr<ControlPlane> plane = nullptr, PathOptions path = {},
                               const Clock* clock = nullptr) {
  auto n = std::make_unique<Node>();
  n->id = id;
  auto kp = RandomKeyPair();
  EXPECT_TRUE(kp.ok());
  n->sk = kp->first;
  n->pk = kp->second;
  n->graph = IG::NewGraph(3, false, GraphRecalculateSetting{}, NTPInfo{}, LoggerInfo{});
  n->graph->SetNHTable(nh);
  auto tap = std::make_unique<MemTap>(path.vnet, path.queues, path.try_read);
  n->tap = tap.get();
  DeviceArgs a;
  a.tap = std::move(tap);
  a.id = id;
  // The Linux bind (source pinning, route listener) as in production.
  auto bind = std::make_unique<HintCountingBind>(net::NewLinuxSocketBind(EnabledAf{true, false}));
  n->sends = bind.get();
  a.bind = std::move(bind);
  a.graph = n->graph.get();
  a.edge_config = std::move(cfg);
  a.timing = timing;
  a.workers = 2;
  a.run_to_completion = path.run_to_completion;
  a.control = std::move(plane);
  a.clock = clock;
  n->dev = Device::NewDevice(std::move(a));
  n->dev->SetPrivateKey(n->sk);
  // The interface reports up at creation; once the device took that event
  // it is up, with its bind open, and the peers added next are not started
  // a second time by the up transition.
  EXPECT_TRUE(n->tap->WaitEventsTaken());
  EXPECT_NE(n->dev->ListenPort(), 0);
  return n;
}

std::string LoopbackEndpoint(Node& n) { return "127.0.0.1:" + std::to_string(n.dev->ListenPort()); }

// Makes `b` a peer of `a` reachable over loopback.
PeerPtr Connect(Node& a, Node& b) {
  auto r = a.dev->NewPeer(b.pk, b.id, false, 0);
  EXPECT_TRUE(r.status.ok()) << r.status.message();
  auto ep = a.dev->bind()->ParseEndpoint(LoopbackEndpoint(b));
  EXPECT_TRUE(ep.ok());
  r.peer->SetEndpoint(*ep);
  return r.peer;
}

// The overlay plaintext of a packet from `src` to `dst` carrying `frame`.
Frame Overlay(Vertex dst, Vertex src, const Frame& frame) {
  Frame p(BmHeaderLen + frame.size());
  BmHeader h(p.data());
  h.SetDst(dst);
  h.SetSrc(src);
  std::memcpy(p.data() + BmHeaderLen, frame.data(), frame.size());
  return p;
}

NextHopTable FullMesh(std::initializer_list<Vertex> ids) {
  NextHopTable nh;
  for (Vertex a : ids)
    for (Vertex b : ids)
      if (a != b) nh[a][b] = b;
  return nh;
}

// 1 - 2 - 3 in a line.
NextHopTable Line3() {
  NextHopTable nh;
  nh[1][2] = 2;
  nh[1][3] = 2;
  nh[2][1] = 1;
  nh[2][3] = 3;
  nh[3][2] = 2;
  nh[3][1] = 2;
  return nh;
}

// The nodes of one test, joined over loopback as their next-hop table
// says: every node has each direct neighbour (nh[a][b] == b) as a peer.
class EngineTest : public ::testing::Test {
 protected:
  struct Setup {
    SessionTiming timing = FastTiming();
    std::function<void(Vertex, EdgeConfig&)> config;  // edits each node's record
    std::map<Vertex, std::shared_ptr<ControlPlane>> planes;
    PathOptions path;  // every node's data path
    // The nodes' timers, session ages, tables and loops run on the
    // fixture's FakeClock (clock()) instead of the real one.
    bool fake_clock = false;
  };

  // One node per row of `nh`.
  void Build(const NextHopTable& nh, const Setup& setup) {
    std::vector<Vertex> ids;
    for (const auto& [id, row] : nh) ids.push_back(id);
    for (Vertex id : ids) {
      EdgeConfig cfg = BaseConfig(id);
      if (setup.config) setup.config(id, cfg);
      auto plane = setup.planes.find(id);
      nodes_[id] = MakeNode(id, nh, std::move(cfg), setup.timing,
                            plane == setup.planes.end() ? nullptr : plane->second, setup.path,
                            setup.fake_clock ? &clock_ : nullptr);
    }
    for (Vertex a : ids) {
      auto row = nh.find(a);
      if (row == nh.end()) continue;
      for (Vertex b : ids) {
        auto hop = row->second.find(b);
        if (a != b && hop != row->second.end() && hop->second == b) {
          peers_[{a, b}] = Connect(*nodes_.at(a), *nodes_.at(b));
        }
      }
    }
  }
  void Build(const NextHopTable& nh) { Build(nh, Setup{}); }
  // Closes and drops every node (to build anew within one test).
  void Reset() {
    peers_.clear();
    nodes_.clear();
  }

  Node& N(Vertex id) { return *nodes_.at(id); }
  FakeClock& clock() { return clock_; }
  // Node `from`'s peer for node `to`.
  PeerPtr P(Vertex from, Vertex to) { return peers_.at({from, to}); }

  // Sends a marker frame from `from`'s interface toward `to` and waits
  // until `to` wrote it: everything `from` sent `to` before has arrived.
  void Barrier(Vertex from, Vertex to) {
    size_t seen = N(to).tap->Markers();
    N(from).tap->Inject(MarkerFrame(MacOf(to), from));
    ASSERT_TRUE(N(to).tap->WaitMarkers(seen + 1)) << "marker " << from << " -> " << to;
  }

 private:
  // Declared first: the nodes' threads wait on it until they end.
  FakeClock clock_;
  std::map<Vertex, std::unique_ptr<Node>> nodes_;
  // Declared after the nodes: peers go first, never outliving their device.
  std::map<std::pair<Vertex, Vertex>, PeerPtr> peers_;
};

TEST_F(EngineTest, FirstFrameHandshakesAndFramesArriveInOrder) {
  Build(FullMesh({1, 2}));
  Node *n1 = &N(1), *n2 = &N(2);
  PeerPtr p12 = P(1, 2), p21 = P(2, 1);
  EXPECT_EQ(p12->LastHandshakeNano(), 0);

  // Unknown destination MAC: broadcast along row 1 of the table, i.e. to 2.
  n1->tap->Inject(MakeFrame(MacOf(2), 1, 0));
  auto got = n2->tap->WaitWritten(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(SeqOf(got[0]), 0u);
  EXPECT_NE(p12->LastHandshakeNano(), 0);
  // Node 2 learnt where MAC 1 lives.
  EXPECT_EQ(n2->dev->tables().Lookup(MacOf(1).data()).value_or(0), 1);

  // Node 2 answers by unicast; then a burst keeps its order end to end.
  n2->tap->Inject(MakeFrame(MacOf(1), 2, 7));
  got = n1->tap->WaitWritten(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(SeqOf(got[0]), 7u);
  EXPECT_EQ(n1->dev->tables().Lookup(MacOf(2).data()).value_or(0), 2);

  // Bursts of 25 (loopback UDP drops what overflows the socket buffer, and
  // the test is about order, not about loss).
  const uint32_t kBurst = 500;
  for (uint32_t i = 1; i <= kBurst; i++) {
    n1->tap->Inject(MakeFrame(MacOf(2), 1, i, 200));
    if (i % 25 == 0) n2->tap->WaitWritten(i + 1);
  }
  got = n2->tap->WaitWritten(kBurst + 1);
  ASSERT_EQ(got.size(), kBurst + 1);
  for (uint32_t i = 0; i <= kBurst; i++) EXPECT_EQ(SeqOf(got[i]), i);
  // Frames come out with the sender's zero padding at most.
  EXPECT_GE(got[1].size(), 200u);
  EXPECT_LT(got[1].size(), 200u + 16);
  EXPECT_GT(p21->RxBytes(), 0u);
  EXPECT_GT(p12->TxBytes(), 0u);
  EXPECT_TRUE(p21->IsPeerAlive());
  // Without an endpoint a peer is never alive.
  p21->SetEndpoint(nullptr);
  EXPECT_FALSE(p21->IsPeerAlive());
}

// The data path in each of its set-ups: packets sealed and opened on the
// thread that has them or handed to the workers, and an interface with or
// without offloads.  Bursts keep their order edge to edge and relayed.
class DataPathModes : public EngineTest, public ::testing::WithParamInterface<PathOptions> {
 protected:
  // Nodes 1 - 2 - 3 in a line with sessions on both links, and node 1
  // knowing the MACs of 2 and 3 (so what it sends next is unicast): one
  // broadcast from 1, then answers from 3 and 2.
  void StartLine() {
    Setup setup;
    setup.path = GetParam();
    Build(Line3(), setup);
    N(1).tap->Inject(MakeFrame(MacOf(3), 1, 0));
    ASSERT_EQ(N(3).tap->WaitWritten(1).size(), 1u);
    ASSERT_EQ(N(2).tap->WaitWritten(1).size(), 1u);
    N(3).tap->Inject(MakeFrame(MacOf(1), 3, 0));
    ASSERT_EQ(N(1).tap->WaitWritten(1).size(), 1u);
    N(2).tap->Inject(MakeFrame(MacOf(1), 2, 0));
    ASSERT_EQ(N(1).tap->WaitWritten(2).size(), 2u);
  }
};

void PrintTo(const PathOptions& o, std::ostream* os) {
  *os << (o.vnet ? "vnet" : "plain") << (o.run_to_completion ? ", run to completion" : ", workers")
      << ", " << o.queues << " queue(s)";
}

TEST_P(DataPathModes, BurstsKeepTheirOrderEdgeToEdgeAndRelayed) {
  ASSERT_NO_FATAL_FAILURE(StartLine());

  const uint32_t kBurst = 300;
  for (int to : {1, 2}) {
    SCOPED_TRACE(to == 1 ? "edge to edge" : "relayed");
    MemTap* rx = N(to + 1).tap;
    size_t base = rx->WrittenCount();
    for (uint32_t i = 1; i <= kBurst; i++) {
      N(1).tap->Inject(MakeFrame(MacOf(to + 1), 1, i, 600));
      if (i % 25 == 0) rx->WaitWritten(base + i);
    }
    std::vector<Frame> got = rx->WaitWritten(base + kBurst);
    ASSERT_EQ(got.size(), base + kBurst);
    for (uint32_t i = 1; i <= kBurst; i++) EXPECT_EQ(SeqOf(got[base + i - 1]), i);
  }
}

// A TCP super-frame read from an interface with offloads is cut into
// frames that fit the MTU, each with its own valid checksums; on the far
// side consecutive segments are joined again and written as one
// super-frame.  Relayed, the middle node only passes the frames on.
TEST_P(DataPathModes, TcpSuperFramesAreCutAndJoinedAgain) {
  if (!GetParam().vnet) GTEST_SKIP() << "needs an interface with offloads";
  ASSERT_NO_FATAL_FAILURE(StartLine());
  using tap::testing::Bytes;
  struct Case {
    size_t mss, segments;
    bool expire;  // node 1's keys to its neighbour expired: the frames wait for a handshake
  };
  for (Case c : {Case{1200, 30, false}, Case{600, 100, false}, Case{1200, 30, true}}) {
    for (int to : {1, 2}) {
      SCOPED_TRACE(::testing::Message() << (to == 1 ? "edge to edge" : "relayed") << ", mss "
                                        << c.mss << ", expired " << c.expire);
      if (c.expire) N(1).dev->LookupPeerByID(2)->ExpireCurrentKeypairs();
      MemTap* rx = N(to + 1).tap;
      const size_t base = rx->WrittenCount();
      tap::testing::Spec spec;
      spec.seq = 1000u + static_cast<uint32_t>(to);
      const size_t kMss = c.mss, kSegments = c.segments;
      const Bytes payload = tap::testing::Payload(kMss * kSegments, static_cast<uint8_t>(to));
      Bytes super = tap::testing::Build(spec, payload, /*partial=*/true);
      std::memcpy(super.data(), MacOf(to + 1).data(), 6);
      std::memcpy(super.data() + 6, MacOf(1).data(), 6);
      N(1).tap->InjectWithHeader(tap::testing::GsoHdr(spec, kMss), super);

      std::vector<Frame> got = rx->WaitWritten(base + kSegments);
      ASSERT_EQ(got.size(), base + kSegments);
      // The frames join into exactly the payload that was sent: checksums
      // valid, sequence numbers and IPv4 identifications consecutive.
      std::vector<uint8_t> buf(tap::kVnetHdrLen + tap::kMaxSuperFrame);
      tap::TcpCoalescer join(buf);
      for (size_t i = base; i < got.size(); i++) {
        ASSERT_TRUE(join.Add(got[i])) << "segment " << i - base;
      }
      std::span<const uint8_t> whole = join.Take();
      ASSERT_GT(whole.size(), payload.size());
      EXPECT_TRUE(std::equal(payload.begin(), payload.end(), whole.end() - payload.size()));
    }
  }
  // The receiving interfaces got joined super-frames, not only single ones.
  if (GetParam().run_to_completion) {
    EXPECT_GT(N(2).tap->SuperWrites(), 0u);
  }
}

// Super-frames of `specs.size()` TCP flows (each spec its own ports) from
// node 1 to node `to`, `rounds` times one of each flow in turn, each of
// `segments` segments: each spec moves on past what was sent.  `pace`,
// when not null, waits for each round to arrive at it (loopback UDP drops
// what overflows the socket buffer).
void InjectFlows(MemTap* from, const Frame& to_mac, std::vector<tap::testing::Spec>* specs,
                 size_t rounds, MemTap* pace, size_t segments = 20) {
  const size_t kMss = 1200;
  const size_t base = pace != nullptr ? pace->WrittenCount() : 0;
  for (size_t r = 0; r < rounds; r++) {
    for (tap::testing::Spec& spec : *specs) {
      const tap::testing::Bytes payload =
          tap::testing::Payload(kMss * segments, static_cast<uint8_t>(r + spec.sport));
      tap::testing::Bytes super = tap::testing::Build(spec, payload, /*partial=*/true);
      std::memcpy(super.data(), to_mac.data(), 6);
      std::memcpy(super.data() + 6, MacOf(1).data(), 6);
      from->InjectWithHeader(tap::testing::GsoHdr(spec, kMss), super);
      spec.seq += static_cast<uint32_t>(payload.size());
      spec.id = static_cast<uint16_t>(spec.id + segments);
    }
    if (pace != nullptr) pace->WaitWritten(base + (r + 1) * specs->size() * segments);
  }
}

// The TCP sequence number of an untagged IPv4 frame without IP options.
uint32_t TcpSeqOf(const Frame& f) {
  return static_cast<uint32_t>(f[38] << 24 | f[39] << 16 | f[40] << 8 | f[41]);
}

// The frames from got[base] on are the IPv4 TCP segments of one flow from
// sequence number `first` to `end`, in order, without gap or overlap.
void ExpectTcpFlowInOrder(const std::vector<Frame>& got, size_t base, uint32_t first,
                          uint32_t end) {
  uint32_t want = first;
  for (size_t i = base; i < got.size(); i++) {
    const Frame& f = got[i];
    ASSERT_GE(f.size(), 54u);
    const uint32_t seq = TcpSeqOf(f);
    ASSERT_EQ(seq, want) << "frame " << i - base;
    const size_t ip_len = static_cast<size_t>(f[16] << 8 | f[17]);
    want = seq + static_cast<uint32_t>(ip_len - 40);
  }
  EXPECT_EQ(want, end);
}

// Super-frames of one TCP flow read one after the other: the receiving
// side gets them as joined runs, more datagrams than it opens at once, and
// delivers every segment in the flow's order (sequence numbers follow each
// other without gap or overlap), edge to edge and relayed.
TEST_P(DataPathModes, SuperFramesInARowKeepTheFlowsOrder) {
  if (!GetParam().vnet) GTEST_SKIP() << "needs an interface with offloads";
  ASSERT_NO_FATAL_FAILURE(StartLine());
  const size_t kSegments = 40, kSuperFrames = 5;
  for (int to : {1, 2}) {
    SCOPED_TRACE(to == 1 ? "edge to edge" : "relayed");
    MemTap* rx = N(to + 1).tap;
    const size_t base = rx->WrittenCount();
    std::vector<tap::testing::Spec> spec(1);
    spec[0].seq = 5000u * static_cast<uint32_t>(to);
    const uint32_t first_seq = spec[0].seq;
    InjectFlows(N(1).tap, MacOf(to + 1), &spec, kSuperFrames, nullptr, kSegments);
    std::vector<Frame> got = rx->WaitWritten(base + kSegments * kSuperFrames);
    ASSERT_EQ(got.size(), base + kSegments * kSuperFrames);
    ExpectTcpFlowInOrder(got, base, first_seq, spec[0].seq);
  }
}

// The frames of got[base...] of the TCP flow from source port `sport`.
std::vector<Frame> FlowFrames(const std::vector<Frame>& got, size_t base, uint16_t sport) {
  std::vector<Frame> out;
  for (size_t i = base; i < got.size(); i++) {
    const Frame& f = got[i];
    if (f.size() >= 54 && (f[34] << 8 | f[35]) == sport) out.push_back(f);
  }
  return out;
}

// Several TCP flows whose super-frames are read in turn arrive as joined
// runs of mixed flows, whose frames the receiving node joins per flow again:
// every flow's segments arrive in its order, without gap, across the groups
// of datagrams opened together, edge to edge and relayed.
TEST_P(DataPathModes, InterleavedFlowsEachKeepTheirOrder) {
  if (!GetParam().vnet) GTEST_SKIP() << "needs an interface with offloads";
  ASSERT_NO_FATAL_FAILURE(StartLine());
  const size_t kFlows = 6, kRounds = 4;
  for (int to : {1, 2}) {
    SCOPED_TRACE(to == 1 ? "edge to edge" : "relayed");
    MemTap* rx = N(to + 1).tap;
    const size_t base = rx->WrittenCount();
    std::vector<tap::testing::Spec> specs(kFlows);
    std::vector<uint32_t> first(kFlows);
    for (size_t f = 0; f < kFlows; f++) {
      specs[f].sport = static_cast<uint16_t>(41000 + f);
      specs[f].seq = static_cast<uint32_t>(1000 * to + 100000 * f);
      first[f] = specs[f].seq;
    }
    InjectFlows(N(1).tap, MacOf(to + 1), &specs, kRounds, rx);
    const std::vector<Frame> got = rx->WaitWritten(base + kFlows * kRounds * 20);
    ASSERT_EQ(got.size(), base + kFlows * kRounds * 20);
    for (size_t f = 0; f < kFlows; f++) {
      SCOPED_TRACE(::testing::Message() << "flow " << f);
      ExpectTcpFlowInOrder(FlowFrames(got, base, specs[f].sport), 0, first[f], specs[f].seq);
    }
  }
}

// The receiving node loses the sending peer, or closes, while frames of
// several flows from it are being delivered: nothing hangs, what arrived of
// each flow is in its order, and after a removal the node carries on with
// its other peer.
TEST_P(DataPathModes, ReceiverDropsThePeerOrClosesWhileFlowsArrive) {
  if (!GetParam().vnet) GTEST_SKIP() << "needs an interface with offloads";
  for (bool close : {false, true}) {
    SCOPED_TRACE(close ? "closed" : "peer removed");
    Reset();
    ASSERT_NO_FATAL_FAILURE(StartLine());
    MemTap* rx = N(2).tap;
    const size_t base = rx->WrittenCount();
    std::vector<tap::testing::Spec> specs(4);
    for (size_t f = 0; f < specs.size(); f++) {
      specs[f].sport = static_cast<uint16_t>(42000 + f);
      specs[f].seq = static_cast<uint32_t>(1000 + 10'000'000 * f);
    }
    const std::vector<tap::testing::Spec> start = specs;
    std::thread sender([&] { InjectFlows(N(1).tap, MacOf(2), &specs, 30, nullptr); });
    rx->WaitWritten(base + 40);
    if (close) {
      N(2).dev->Close();
    } else {
      N(2).dev->RemovePeerByID(1);
    }
    sender.join();
    if (!close) {
      ASSERT_NO_FATAL_FAILURE(Barrier(3, 2));
    }
    const std::vector<Frame> got = rx->WaitWritten(0);
    for (size_t f = 0; f < specs.size(); f++) {
      uint32_t last = start[f].seq;
      for (const Frame& fr : FlowFrames(got, base, specs[f].sport)) {
        const uint32_t seq = TcpSeqOf(fr);
        ASSERT_GE(seq, last) << "flow " << f;
        last = seq + 1;
      }
    }
  }
}

// One TCP flow read as super-frames, single segments and broadcast
// super-frames mixed, the sending keys expiring on the way: the reader
// seals a super-frame while it reads the next, and sends what it holds
// before anything read after it, so that the far node writes the flow's
// segments in order without gap.
TEST_P(DataPathModes, MixedFramesOfOneFlowKeepTheirOrder) {
  if (!GetParam().vnet) GTEST_SKIP() << "needs an interface with offloads";
  ASSERT_NO_FATAL_FAILURE(StartLine());
  using tap::testing::Bytes;
  MemTap* rx = N(2).tap;
  const size_t base = rx->WrittenCount();
  tap::testing::Spec spec;
  spec.seq = 90000;
  const uint32_t first_seq = spec.seq;
  const size_t kMss = 1000;
  struct Item {
    size_t segments;  // 1: a single frame without segmentation
    bool broadcast;
  };
  const Item kItems[] = {{20, false}, {1, false}, {20, false}, {3, true}};
  size_t total = 0;
  for (size_t j = 0; j < 12; j++) {
    // Once, while earlier super-frames may still be on their way: the
    // frames after it wait for a new handshake.  The first super-frame has
    // arrived, so that fewer wait than the staging queue keeps.
    if (j == 6) {
      ASSERT_GE(rx->WaitWritten(base + kItems[0].segments).size(), base + kItems[0].segments);
      N(1).dev->LookupPeerByID(2)->ExpireCurrentKeypairs();
    }
    const Item it = kItems[j % 4];
    const Bytes payload = tap::testing::Payload(kMss * it.segments, static_cast<uint8_t>(j));
    Bytes f = tap::testing::Build(spec, payload, /*partial=*/it.segments > 1);
    std::memcpy(f.data(), (it.broadcast ? kBroadcastMac : MacOf(2)).data(), 6);
    std::memcpy(f.data() + 6, MacOf(1).data(), 6);
    const tap::VnetHdr h =
        it.segments > 1 ? tap::testing::GsoHdr(spec, static_cast<uint16_t>(kMss)) : tap::VnetHdr{};
    N(1).tap->InjectWithHeader(h, f);
    spec.seq += static_cast<uint32_t>(payload.size());
    spec.id = static_cast<uint16_t>(spec.id + it.segments);
    total += it.segments;
  }
  std::vector<Frame> got = rx->WaitWritten(base + total);
  ASSERT_EQ(got.size(), base + total);
  ExpectTcpFlowInOrder(got, base, first_seq, spec.seq);
}

// The peer stops while super-frames for it are read, sealed and sent: what
// it still had is dropped, nothing is left hanging in the reader, and once
// it runs again the frames read after flow as before.
TEST_P(DataPathModes, PeerStoppedWhileSuperFramesAreSent) {
  if (!GetParam().vnet) GTEST_SKIP() << "needs an interface with offloads";
  ASSERT_NO_FATAL_FAILURE(StartLine());
  using tap::testing::Bytes;
  tap::testing::Spec spec;
  const size_t kMss = 1200, kSegments = 40;
  for (size_t j = 0; j < 8; j++) {
    if (j == 4) P(1, 2)->Stop();
    Bytes super = tap::testing::Build(spec, tap::testing::Payload(kMss * kSegments), true);
    std::memcpy(super.data(), MacOf(2).data(), 6);
    std::memcpy(super.data() + 6, MacOf(1).data(), 6);
    N(1).tap->InjectWithHeader(tap::testing::GsoHdr(spec, kMss), super);
    spec.seq += static_cast<uint32_t>(kMss * kSegments);
  }
  P(1, 2)->Start();
  ASSERT_NO_FATAL_FAILURE(Barrier(1, 2));
  ASSERT_NO_FATAL_FAILURE(Barrier(1, 3));
}

// Frames read by the readers of several queues at once, all going to the
// same peer: every queue's frames arrive, each queue's in its order (the
// readers number and seal concurrently; a flow is read by one of them).
TEST_P(DataPathModes, ReadersOfEveryQueueKeepTheirOrder) {
  const size_t queues = GetParam().queues;
  if (queues < 2) GTEST_SKIP() << "one queue";
  ASSERT_NO_FATAL_FAILURE(StartLine());
  const uint32_t kPerQueue = 200;
  for (int to : {1, 2}) {
    SCOPED_TRACE(to == 1 ? "edge to edge" : "relayed");
    MemTap* rx = N(to + 1).tap;
    const size_t base = rx->WrittenCount();
    for (uint32_t i = 0; i < kPerQueue; i++) {
      for (size_t q = 0; q < queues; q++) {
        N(1).tap->Inject(MakeFrame(MacOf(to + 1), 1, static_cast<uint32_t>(q << 24 | i), 300), q);
      }
      // Paced: loopback UDP drops what overflows the socket buffer.
      if (i % 10 == 9) rx->WaitWritten(base + (i + 1) * queues);
    }
    std::vector<Frame> got = rx->WaitWritten(base + kPerQueue * queues);
    ASSERT_EQ(got.size(), base + kPerQueue * queues);
    std::vector<uint32_t> next(queues, 0);
    for (size_t k = base; k < got.size(); k++) {
      const uint32_t seq = SeqOf(got[k]), q = seq >> 24;
      ASSERT_LT(q, queues);
      EXPECT_EQ(seq & 0xffffff, next[q]) << "queue " << q;
      next[q] = (seq & 0xffffff) + 1;
    }
  }
}

// An interface that answers frames within the write (as the kernel answers
// a ping written to a TAP): a receive thread that delivered a frame while
// idle sends the answer itself, and the queue's reader sends what the host
// queued around it.  Whoever reads, the frames of the queue leave in the
// order they were queued: numbered at queueing, they arrive in order.
TEST_P(DataPathModes, AnswersAndHostFramesKeepTheQueueOrder) {
  if (!GetParam().try_read) GTEST_SKIP() << "interface read only by blocking";
  ASSERT_NO_FATAL_FAILURE(StartLine());
  constexpr uint8_t kAsk = 0x51;  // first payload byte of a frame to answer
  for (int to : {1, 2}) {
    SCOPED_TRACE(to == 1 ? "edge to edge" : "relayed");
    const Vertex far = static_cast<Vertex>(to + 1);
    MemTap* host = N(far).tap;
    MemTap* rx = N(1).tap;
    host->SetAnswer([far](const Frame& f, uint32_t seq) {
      if (f.size() < 19 || f[18] != kAsk) return Frame();
      return MakeFrame(MacOf(1), far, seq, 120);
    });
    auto ask = [&] {
      Frame q = MakeFrame(MacOf(far), 1, 0, 100);
      q[18] = kAsk;
      N(1).tap->Inject(std::move(q));
    };
    const size_t base = rx->WrittenCount();
    const size_t taken_before = host->TakenElsewhere();
    size_t sent = 0;
    // Questions one at a time, the node idle in between.
    for (int i = 0; i < 20; i++) {
      ask();
      sent++;
      ASSERT_EQ(rx->WaitWritten(base + sent).size(), base + sent);
      std::this_thread::sleep_for(2ms);
    }
    // Questions while the host sends frames of its own through the queue.
    std::thread other([&] {
      for (int i = 0; i < 400; i++) {
        host->InjectNumbered(MakeFrame(MacOf(1), far, 0, 200));
        if (i % 4 == 3) std::this_thread::sleep_for(100us);
      }
    });
    for (int i = 0; i < 100; i++) {
      ask();
      std::this_thread::sleep_for(1500us);
    }
    other.join();
    sent += 400 + 100;
    std::vector<Frame> got = rx->WaitWritten(base + sent);
    ASSERT_EQ(got.size(), base + sent);
    uint32_t first = SeqOf(got[base]);
    for (size_t k = base; k < got.size(); k++) {
      ASSERT_EQ(SeqOf(got[k]), first + (k - base)) << "frame " << k - base;
    }
    host->SetAnswer(nullptr);
    // Delivered on the receive thread (not by the workers' receivers), the
    // answers to idle-time questions were picked up there.
    if (GetParam().run_to_completion) {
      EXPECT_GT(host->TakenElsewhere(), taken_before);
    }
  }
}

// The bind keeps a receiver awake only for sends that may be answered at
// once: frames the host sent on its own and relayed frames, not the
// answers a receive thread picks up after delivering, nor handshake
// messages and keepalives.
TEST_P(DataPathModes, OnlyDataThatMayBeAnsweredKeepsTheReceiverAwake) {
  if (!GetParam().try_read || !GetParam().run_to_completion) {
    GTEST_SKIP() << "answers are sent by the receive thread only when it delivers and the "
                    "interface can be read without blocking";
  }
  ASSERT_NO_FATAL_FAILURE(StartLine());
  constexpr uint8_t kAsk = 0x51;
  for (int to : {1, 2}) {
    SCOPED_TRACE(to == 1 ? "edge to edge" : "relayed");
    const Vertex far = static_cast<Vertex>(to + 1);
    MemTap* host = N(far).tap;
    host->SetAnswer([far](const Frame& f, uint32_t seq) {
      if (f.size() < 19 || f[18] != kAsk) return Frame();
      return MakeFrame(MacOf(1), far, seq, 120);
    });
    using C = HintCountingBind;
    const C::Counts asker = N(1).sends->Get(C::kData), relay = N(2).sends->Get(C::kData),
                    answerer = N(far).sends->Get(C::kData);
    const size_t taken_before = host->TakenElsewhere();
    const size_t asked_before = N(1).tap->TakenElsewhere();
    const size_t base = N(1).tap->WrittenCount();
    constexpr int kQuestions = 20;
    for (int i = 0; i < kQuestions; i++) {
      Frame q = MakeFrame(MacOf(far), 1, 0, 100);
      q[18] = kAsk;
      N(1).tap->Inject(std::move(q));
      ASSERT_EQ(N(1).tap->WaitWritten(base + i + 1).size(), base + i + 1);
      std::this_thread::sleep_for(2ms);  // idle in between
    }
    host->SetAnswer(nullptr);
    const size_t taken = host->TakenElsewhere() - taken_before;
    // A question injected while the asker's receive thread was still
    // picking up answers after delivering the last reply (a preempted
    // thread can take longer than the gap) is read by that thread and goes
    // out as an answer would.  Every question the interface reader took
    // must arm the receiver; on a quiet machine that is nearly all.
    const size_t misread = N(1).tap->TakenElsewhere() - asked_before;
    EXPECT_LE(misread, size_t{kQuestions / 4});
    EXPECT_GE(N(1).sends->Get(C::kData).reply_expected - asker.reply_expected,
              size_t{kQuestions} - misread);
    EXPECT_LE(N(1).sends->Get(C::kData).no_reply - asker.no_reply, misread);
    // Answers the receive thread took go out as answers (one that had to
    // wait behind staged packets goes out as any other data).
    const size_t answers = N(far).sends->Get(C::kData).no_reply - answerer.no_reply;
    EXPECT_GT(answers, 0u);
    EXPECT_LE(answers, taken);
    if (to == 2) {
      EXPECT_GE(N(2).sends->Get(C::kData).reply_expected - relay.reply_expected,
                size_t{2 * kQuestions});
      EXPECT_EQ(N(2).sends->Get(C::kData).no_reply, relay.no_reply);
    }
  }
  for (Vertex v : {1, 2, 3}) {
    SCOPED_TRACE(v);
    using C = HintCountingBind;
    EXPECT_GT(N(v).sends->Get(C::kHandshake).no_reply + N(v).sends->Get(C::kKeepalive).no_reply,
              0u);
    EXPECT_EQ(N(v).sends->Get(C::kHandshake).reply_expected, 0u);
    EXPECT_EQ(N(v).sends->Get(C::kKeepalive).reply_expected, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, DataPathModes,
    ::testing::Values(PathOptions{false, true}, PathOptions{false, false}, PathOptions{true, true},
                      PathOptions{true, false}, PathOptions{false, true, 4},
                      PathOptions{true, false, 4}, PathOptions{true, true, 4},
                      PathOptions{false, true, 1, true}, PathOptions{false, false, 1, true},
                      PathOptions{true, true, 1, true}, PathOptions{true, true, 4, true}),
    [](const auto& info) {
      return std::string(info.param.vnet ? "Vnet" : "Plain") +
             (info.param.run_to_completion ? "Inline" : "Workers") +
             (info.param.queues > 1 ? "Queues" : "") + (info.param.try_read ? "TryRead" : "");
    });

TEST_F(EngineTest, ShortFramesAreNotSent) {
  Build(FullMesh({1, 2}));
  Node *n1 = &N(1), *n2 = &N(2);
  n1->tap->Inject(MakeFrame(kBroadcastMac, 1, 0, 12));
  n1->tap->Inject(MakeFrame(kBroadcastMac, 1, 0, 13));
  auto got = n2->tap->WaitWritten(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_GE(got[0].size(), 13u);
  Barrier(1, 2);
  EXPECT_EQ(n2->tap->WrittenCount(), 1u);
}

TEST_F(EngineTest, RelayDecrementsTTLAndStopsAtZero) {
  Build(Line3());
  Node *n1 = &N(1), *n2 = &N(2), *n3 = &N(3);
  PeerPtr p12 = P(1, 2);

  struct Case {
    uint8_t ttl;
    bool arrives;
  };
  // TTL 1 is relayed once (as 0) and delivered; TTL 0 stops at node 2.
  for (Case c : {Case{1, true}, Case{0, false}, Case{5, true}}) {
    size_t before = n3->tap->WrittenCount();
    Frame pkt = Overlay(3, 1, MakeFrame(MacOf(3), 1, c.ttl));
    n1->dev->SendPacket(p12.get(), NormalPacket, c.ttl, pkt, BmHeaderOffset);
    if (c.arrives) {
      auto got = n3->tap->WaitWritten(before + 1);
      ASSERT_EQ(got.size(), before + 1) << "ttl " << int(c.ttl);
      EXPECT_EQ(SeqOf(got.back()), c.ttl);
    } else {
      // A marker on the same path arrives after the case would have.
      size_t markers = n3->tap->Markers();
      n1->dev->SendPacket(p12.get(), NormalPacket, 5, Overlay(3, 1, MarkerFrame(MacOf(3), 1)),
                          BmHeaderOffset);
      ASSERT_TRUE(n3->tap->WaitMarkers(markers + 1));
      EXPECT_EQ(n3->tap->WrittenCount(), before) << "ttl " << int(c.ttl);
    }
    // Node 2 is only a relay for unicast frames to 3.
    EXPECT_EQ(n2->tap->WrittenCount(), 0u);
  }
}

// Fills `msg` with a datagram as a relay holds it once opened: transport
// header, the plaintext of a frame from node 1 to node 3 with sequence
// number `seq` (a multiple of 16 bytes: no padding to add), room for the
// tag.  Its plaintext is kRelayPlain bytes long.
constexpr size_t kRelayFrame = 108, kRelayPlain = BmHeaderLen + kRelayFrame;
uint8_t* FillRelayDatagram(std::vector<uint8_t>* msg, uint32_t seq) {
  msg->assign(MessageTransportHeaderSize + kRelayPlain + MessageAuthTagSize, 0);
  Frame plain = Overlay(3, 1, MakeFrame(MacOf(3), 1, seq, kRelayFrame));
  std::memcpy(msg->data() + BmHeaderOffset, plain.data(), plain.size());
  return msg->data();
}

// Relays resealed in place travel in flights (RelayFlight): numbered at
// launch, sealed meanwhile, sent by whoever seals the last packet and at
// the latest when their owner lands them.  Here node 2 launches flights to
// node 3 as its receive thread would.  A packet numbered after a flight
// does not overtake it, nor does a flight launched after it: the next
// numbering pass sends the flight first, the next flight follows it.
// One whose session expires meanwhile is still sent; one the helpers seal
// goes out without waiting for its owner, once; a flight is refused
// without a usable session (its packets then go through staging), and one
// whose peer is removed before it is sent is dropped, not sent.
TEST_F(EngineTest, RelayFlightsAreNotOvertakenAndEndWithTheirPeer) {
  Build(Line3());
  Node *n2 = &N(2), *n3 = &N(3);
  PeerPtr p23 = P(2, 3);
  auto send_own = [&](uint32_t seq) {
    n2->dev->SendPacket(p23.get(), NormalPacket, 5, Overlay(3, 2, MakeFrame(MacOf(3), 2, seq)),
                        BmHeaderOffset);
  };
  // The session, and node 2 learns where MAC 3 lives.
  n3->tap->Inject(MakeFrame(MacOf(2), 3, 0));
  ASSERT_EQ(n2->tap->WaitWritten(1).size(), 1u);

  std::vector<std::vector<uint8_t>> msgs;
  auto load = [&](RelayFlight* f, uint32_t first, size_t n) {
    f->count = 0;
    for (size_t i = 0; i < n; i++) {
      uint8_t* m = FillRelayDatagram(&msgs.emplace_back(), first + uint32_t(i));
      f->packets[f->count++] = {m, kRelayPlain, NormalPacket, 4};
    }
  };
  msgs.reserve(4 * InlineSendMax);

  RelayFlight f;
  load(&f, 1, 10);
  ASSERT_TRUE(p23->LaunchFlight(&f));
  // Node 2's interface reader numbers the next packet: it sends the flight
  // first.
  n2->tap->Inject(MakeFrame(MacOf(3), 2, 11));
  std::vector<Frame> got = n3->tap->WaitWritten(11);
  ASSERT_EQ(got.size(), 11u);
  for (uint32_t i = 0; i < 11; i++) EXPECT_EQ(SeqOf(got[i]), i + 1);
  p23->LandFlight(&f);  // sent already: nothing more

  // No session to number with: refused, nothing sent.  (Checked before any
  // send on a used-up session, which starts a handshake whose new session
  // could arrive in between.)
  p23->ExpireCurrentKeypairs();
  uint64_t sent = p23->TxPackets();
  load(&f, 20, 4);
  EXPECT_FALSE(p23->LaunchFlight(&f));
  EXPECT_EQ(p23->TxPackets(), sent);
  send_own(12);  // a new session
  ASSERT_EQ(n3->tap->WaitWritten(12).size(), 12u);

  // The session expires while a flight is sealed: numbered before, it is
  // still sent.
  load(&f, 13, 3);
  ASSERT_TRUE(p23->LaunchFlight(&f));
  p23->ExpireCurrentKeypairs();
  p23->LandFlight(&f);
  got = n3->tap->WaitWritten(15);
  ASSERT_EQ(got.size(), 15u);
  for (uint32_t i = 12; i < 15; i++) EXPECT_EQ(SeqOf(got[i]), i + 1);
  send_own(16);  // a new session (that send started a handshake already)
  ASSERT_EQ(n3->tap->WaitWritten(16).size(), 16u);

  // A full flight: the burst helper seals it and sends it without its owner
  // landing it; landing it then sends nothing more (a second copy would
  // reach node 3 as replays).
  load(&f, 17, InlineSendMax);
  ASSERT_TRUE(p23->LaunchFlight(&f));
  got = n3->tap->WaitWritten(16 + InlineSendMax);
  ASSERT_EQ(got.size(), 16 + InlineSendMax);
  for (uint32_t i = 16; i < got.size(); i++) EXPECT_EQ(SeqOf(got[i]), i + 1);
  p23->LandFlight(&f);

  // Flights launched back to back are chained rather than waited for (the
  // small one in the middle, too small for the helpers, is sealed at its
  // launch and waits for the one before like the others).  Each goes out
  // once, after the one before, and the interface reader's next packet
  // after the last.  Their owner may land them in any order afterwards.
  RelayFlight g, h;
  load(&f, 17 + InlineSendMax, InlineSendMax);
  load(&g, 17 + 2 * InlineSendMax, BurstChunk - 1);
  load(&h, 17 + 2 * InlineSendMax + BurstChunk - 1, InlineSendMax);
  ASSERT_TRUE(p23->LaunchFlight(&f));
  ASSERT_TRUE(p23->LaunchFlight(&g));
  ASSERT_TRUE(p23->LaunchFlight(&h));
  const uint32_t last = 16 + 3 * InlineSendMax + BurstChunk;
  n2->tap->Inject(MakeFrame(MacOf(3), 2, last));
  got = n3->tap->WaitWritten(last);
  ASSERT_EQ(got.size(), last);
  for (uint32_t i = 16 + InlineSendMax; i < last; i++) EXPECT_EQ(SeqOf(got[i]), i + 1);
  p23->LandFlight(&g);
  p23->LandFlight(&h);
  p23->LandFlight(&f);
  Barrier(2, 3);
  EXPECT_EQ(n3->tap->WrittenCount(), last);
  EXPECT_EQ(n3->dev->drops().Get(DropReason::kReplayed), 0u);

  // A flight too small to offer to the helpers, with nothing out before
  // it, is sealed and sent at its launch: node 3 has it before its owner
  // lands it.  Landing it then sends nothing more, also once its peer is
  // removed.  (The count is taken around the landing alone: other threads
  // of node 2 may still count a send of theirs that node 3 has already,
  // such as the marker's.)
  load(&f, last + 1, BurstChunk);
  ASSERT_TRUE(p23->LaunchFlight(&f));
  got = n3->tap->WaitWritten(last + BurstChunk);
  ASSERT_EQ(got.size(), last + BurstChunk);
  for (uint32_t i = last; i < got.size(); i++) EXPECT_EQ(SeqOf(got[i]), i + 1);
  n2->dev->RemovePeerByID(3);
  sent = p23->TxPackets();
  p23->LandFlight(&f);
  EXPECT_EQ(p23->TxPackets(), sent);
}

// A receive thread ends each receive batch with RelayLanes::EndBatch and
// receives the next batch into the next of its sets of buffers when a
// flight of this one may still be out: every flight is sent before the
// thread receives into its buffers again, and all of them when a batch
// leaves nothing out.  Here the test thread relays from node 2 to node 3
// as a receive thread would.
TEST_F(EngineTest, RelayFlightsAreSentBeforeTheirBuffersAreRefilled) {
  Build(Line3());
  Node *n2 = &N(2), *n3 = &N(3);
  PeerPtr p23 = P(2, 3);
  n3->tap->Inject(MakeFrame(MacOf(2), 3, 0));
  ASSERT_EQ(n2->tap->WaitWritten(1).size(), 1u);

  std::vector<std::vector<uint8_t>> msgs;
  msgs.reserve(16 * InlineSendMax);
  uint32_t seq = 0;
  Device::RelayLanes lanes(n2->dev.get());
  ASSERT_EQ(lanes.Find(3), p23.get());
  auto relay = [&](size_t n) {
    for (size_t i = 0; i < n; i++) {
      uint8_t* m = FillRelayDatagram(&msgs.emplace_back(), ++seq);
      ASSERT_TRUE(lanes.Add(p23.get(), m, kRelayPlain, NormalPacket, 4));
    }
  };
  constexpr int kSets = Device::RelayLanes::kReceiveSets;
  constexpr int kAny = -1;  // a small flight behind one that may be out
  struct Case {
    std::vector<size_t> batches;  // packets relayed in each batch
    std::vector<int> left;        // what each batch's EndBatch returns
  };
  const uint64_t base = p23->TxPackets();
  int set = 0;                      // the set the next batch is received into
  std::vector<size_t> upto(kSets);  // packets relayed up to the last batch in each set
  for (const Case& c : {
           Case{{BurstChunk}, {false}},                       // sent at its launch
           Case{{InlineSendMax, 0}, {true, false}},           // an empty batch lands it
           Case{{InlineSendMax, 5, 0}, {true, true, false}},  // offered flights stay out
           Case{{InlineSendMax, 2, 0}, {true, kAny, false}},  // a small one chained behind
           Case{{InlineSendMax, InlineSendMax + 5, 2 * InlineSendMax, 1, InlineSendMax, 0},
                {true, true, true, kAny, true, false}},  // every set in turn
       }) {
    SCOPED_TRACE(::testing::Message()
                 << "first batch " << c.batches[0] << ", then " << c.batches.size() - 1 << " more");
    const size_t first = seq;
    for (size_t b = 0; b < c.batches.size(); b++) {
      // Receiving into `set` again: what was relayed from it is sent.
      EXPECT_GE(p23->TxPackets(), base + upto[set]) << "batch " << b;
      ASSERT_NO_FATAL_FAILURE(relay(c.batches[b]));
      upto[set] = seq;
      const bool left = lanes.EndBatch();
      if (c.left[b] != kAny) {
        EXPECT_EQ(left, c.left[b] == 1) << "batch " << b;
      }
      if (left) {
        set = (set + 1) % kSets;
      } else {
        EXPECT_GE(p23->TxPackets(), base + seq) << "batch " << b;  // nothing left out
      }
    }
    std::vector<Frame> got = n3->tap->WaitWritten(seq);
    ASSERT_EQ(got.size(), seq);
    for (size_t i = first; i < seq; i++) EXPECT_EQ(SeqOf(got[i]), i + 1);
  }
  // Once: a second copy would reach node 3 as replays.
  Barrier(2, 3);
  EXPECT_EQ(n3->dev->drops().Get(DropReason::kReplayed), 0u);
}

// A peer removed while a burst helper seals and sends a flight to it: the
// flight goes out whole or not at all, and nothing of it after its landing
// (the owner reuses the buffers then).  Odd rounds launch a second flight
// chained behind the first: each is whole or not at all, and landing them
// returns although their peer stopped in between.
TEST_F(EngineTest, RelayFlightOfARemovedPeerIsSentWholeOrNotAtAll) {
  std::vector<std::vector<uint8_t>> msgs(2 * InlineSendMax);
  for (int round = 0; round < 8; round++) {
    SCOPED_TRACE(::testing::Message() << "round " << round);
    Reset();
    Build(Line3());
    Node *n2 = &N(2), *n3 = &N(3);
    PeerPtr p23 = P(2, 3);
    n3->tap->Inject(MakeFrame(MacOf(2), 3, 0));
    ASSERT_EQ(n2->tap->WaitWritten(1).size(), 1u);
    // Node 2's handshake worker counts its response once sent, which may
    // be after node 3 has used it: only then is the count node 2's alone.
    ASSERT_TRUE(WaitFor([&] { return p23->TxPackets() >= 1; }));
    const size_t flights = round % 2 == 0 ? 1 : 2;
    RelayFlight f[2];
    for (size_t i = 0; i < flights * InlineSendMax; i++) {
      RelayFlight& to = f[i / InlineSendMax];
      to.packets[to.count++] = {FillRelayDatagram(&msgs[i], uint32_t(i)), kRelayPlain, NormalPacket,
                                4};
    }
    const uint64_t before = p23->TxPackets();
    for (size_t k = 0; k < flights; k++) ASSERT_TRUE(p23->LaunchFlight(&f[k]));
    n2->dev->RemovePeerByID(3);
    for (size_t k = 0; k < flights; k++) p23->LandFlight(&f[k]);
    const uint64_t landed = p23->TxPackets();
    EXPECT_EQ((landed - before) % InlineSendMax, 0u) << landed - before;
    EXPECT_LE(landed - before, flights * InlineSendMax);
    // The buffers are the owner's again: wiping them must not race a send.
    for (std::vector<uint8_t>& m : msgs) std::fill(m.begin(), m.end(), 0xee);
    EXPECT_EQ(p23->TxPackets(), landed);
  }
}

// Line: a broadcast from 1 reaches 2 and, through 2, node 3, once each.
TEST_F(EngineTest, BroadcastFollowsTheTree) {
  Build(Line3());
  Node *n1 = &N(1), *n2 = &N(2), *n3 = &N(3);
  n1->tap->Inject(MakeFrame(kBroadcastMac, 1, 42));
  ASSERT_EQ(n3->tap->WaitWritten(1).size(), 1u);
  ASSERT_EQ(n2->tap->WaitWritten(1).size(), 1u);
  // A broadcast marker takes the same tree after it.
  n1->tap->Inject(MarkerFrame(kBroadcastMac, 1));
  ASSERT_TRUE(n2->tap->WaitMarkers(1));
  ASSERT_TRUE(n3->tap->WaitMarkers(1));
  EXPECT_EQ(n2->tap->WrittenCount(), 1u);
  EXPECT_EQ(n3->tap->WrittenCount(), 1u);
  EXPECT_EQ(n1->tap->WrittenCount(), 0u);
  EXPECT_EQ(n1->tap->Markers(), 0u);
}

TEST_F(EngineTest, SpreadIsSuppressedOnce) {
  // Triangle: a spread record from 1 reaches 2 and 3 directly and again
  // through each other.  With duplicate suppression the copies are dropped;
  // without it (DupCheckTimeout 0) they are processed until the TTL runs out.
  struct Case {
    double dup_timeout;
    uint8_t ttl;
    size_t copies;
  };
  for (Case c : {Case{40, 5, 1}, Case{0, 2, 2}}) {
    SCOPED_TRACE(::testing::Message() << "dup timeout " << c.dup_timeout);
    Reset();
    std::vector<std::shared_ptr<RecordingPlane>> planes;
    Setup setup;
    setup.config = [&](Vertex, EdgeConfig& cfg) {
      cfg.DynamicRoute.DupCheckTimeout = c.dup_timeout;
    };
    for (Vertex id : {1, 2, 3}) {
      planes.push_back(std::make_shared<RecordingPlane>());
      setup.planes[id] = planes.back();
    }
    Build(FullMesh({1, 2, 3}), setup);
    Node* n1 = &N(1);
    Frame pkt = Overlay(NodeID_Spread, 1, Frame(40, 0x5A));
    n1->dev->SpreadPacket({}, BroadcastPeer, c.ttl, pkt, BmHeaderOffset);
    EXPECT_TRUE(WaitFor(
        [&] { return planes[1]->Processed() >= c.copies && planes[2]->Processed() >= c.copies; }));
    // A marker record spread the same way travels every link after the
    // first one's copies.
    Frame marker = Overlay(NodeID_Spread, 1, Frame(40, RecordingPlane::kMarkerByte));
    n1->dev->SpreadPacket({}, BroadcastPeer, c.ttl, marker, BmHeaderOffset);
    EXPECT_TRUE(WaitFor(
        [&] { return planes[1]->Markers() >= c.copies && planes[2]->Markers() >= c.copies; }));
    EXPECT_EQ(planes[1]->Processed(), c.copies) << "dup timeout " << c.dup_timeout;
    EXPECT_EQ(planes[2]->Processed(), c.copies) << "dup timeout " << c.dup_timeout;
    // Never back to its source: neither sent to it nor taken from a copy.
    EXPECT_EQ(planes[0]->Processed(), 0u);
  }
}

// A frame is never flooded: one sent to NodeID_Spread is refused.
TEST_F(EngineTest, FramesAreNeverSpread) {
  Build(FullMesh({1, 2}));
  Node *n1 = &N(1), *n2 = &N(2);
  n1->tap->Inject(MakeFrame(kBroadcastMac, 1, 1));  // a session first
  ASSERT_EQ(n2->tap->WaitWritten(1).size(), 1u);
  Frame pkt = Overlay(NodeID_Spread, 1, MakeFrame(kBroadcastMac, 1, 9));
  n1->dev->SpreadPacket({}, NormalPacket, 5, pkt, BmHeaderOffset);
  EXPECT_TRUE(WaitFor([&] { return n2->dev->drops().Get(DropReason::kSpreadKindRefused) == 1; }));
  EXPECT_EQ(n2->tap->WrittenCount(), 1u);
}

TEST_F(EngineTest, StaticPeerDoesNotRoam) {
  auto n1 = MakeNode(1, FullMesh({1, 2, 3}), BaseConfig(1));
  for (bool is_static : {true, false}) {
    auto kp = RandomKeyPair();
    ASSERT_TRUE(kp.ok());
    auto r = n1->dev->NewPeer(kp->second, is_static ? 2 : 3, false, 0);
    ASSERT_TRUE(r.status.ok()) << r.status.message();
    ASSERT_TRUE(r.peer->SetEndpointFromConnURL("127.0.0.1:1111", true, false, 4, is_static).ok());
    auto elsewhere = n1->dev->bind()->ParseEndpoint("127.0.0.1:2222");
    ASSERT_TRUE(elsewhere.ok());
    r.peer->SetEndpointFromPacket(*elsewhere);
    EXPECT_EQ(r.peer->GetEndpointDstStr(), is_static ? "127.0.0.1:1111" : "127.0.0.1:2222")
        << "static " << is_static;
    // The configured address itself is always accepted.
    ASSERT_TRUE(r.peer->SetEndpointFromConnURL("127.0.0.1:3333", true, false, 4, is_static).ok());
    EXPECT_EQ(r.peer->GetEndpointDstStr(), "127.0.0.1:3333");
  }
}

// A handshake completing on a peer that was stopped meanwhile must not leave
// a session behind: the stop's wipe came first.
TEST_F(EngineTest, StoppedPeerGetsNoKeypairFromALateHandshake) {
  Build(FullMesh({1, 2}));
  Node* n1 = &N(1);
  PeerPtr p21 = P(2, 1);
  p21->Stop();
  n1->tap->Inject(MakeFrame(kBroadcastMac, 1, 1));  // n1 initiates
  // n2 takes the initiation (it still knows the key) but keeps no keypair.
  // Seen under its locks, the handshake is zeroed with no keypair only
  // before the initiation arrived or once the session derived from it was
  // dropped again; the consumption time tells the two apart.
  EXPECT_TRUE(WaitFor([&] {
    ReaderLock h(&p21->handshake.mutex);
    ReaderLock k(&p21->keypairs.mutex);
    return p21->handshake.hasLastInitiationConsumption &&
           p21->handshake.state == HandshakeState::Zeroed && !p21->keypairs.current &&
           !p21->keypairs.next();
  }));
  ReaderLock l(&p21->keypairs.mutex);
  EXPECT_EQ(p21->keypairs.current, nullptr);
  EXPECT_EQ(p21->keypairs.next(), nullptr);
  EXPECT_EQ(p21->keypairs.previous, nullptr);
}

TEST_F(EngineTest, LearntMacsExpire) {
  Setup setup;
  setup.config = [](Vertex id, EdgeConfig& c) {
    if (id == 2) c.L2FIBTimeout = 0.2;
  };
  Build(FullMesh({1, 2}), setup);
  Node *n1 = &N(1), *n2 = &N(2);
  n2->dev->Chan_Device_Initialized().Signal();  // starts the expiry routine
  n1->tap->Inject(MakeFrame(kBroadcastMac, 1, 1));
  ASSERT_EQ(n2->tap->WaitWritten(1).size(), 1u);
  EXPECT_TRUE(n2->dev->tables().Lookup(MacOf(1).data()).has_value());
  // A multicast source is delivered but never learnt.
  Frame mc = MakeFrame(kBroadcastMac, 1, 2);
  mc[6] = 0x03;
  n1->tap->Inject(mc);
  ASSERT_EQ(n2->tap->WaitWritten(2).size(), 2u);
  EXPECT_EQ(n2->dev->tables().Size(), 1u);
  EXPECT_TRUE(WaitFor([&] { return n2->dev->tables().Size() == 0; }, 2s));
}

TEST_F(EngineTest, ReceivedDataIsAnsweredByOneKeepalive) {
  Setup setup;
  setup.timing.rekey_timeout = 3s;  // keeps the new-handshake timer (3.3 s) out of the way
  setup.fake_clock = true;
  Build(FullMesh({1, 2}), setup);
  Node *n1 = &N(1), *n2 = &N(2);
  PeerPtr p12 = P(1, 2);
  n1->tap->Inject(MakeFrame(kBroadcastMac, 1, 1));
  ASSERT_EQ(n2->tap->WaitWritten(1).size(), 1u);
  // The handshake's own keepalive: node 2 answers the first frame too.
  const uint64_t handshake_done = p12->RxBytes();
  ASSERT_TRUE(clock().Advance(800ms));
  ASSERT_TRUE(WaitFor([&] { return p12->RxBytes() >= handshake_done + 30; }));
  uint64_t before = p12->RxBytes();
  n1->tap->Inject(MakeFrame(kBroadcastMac, 1, 2));
  ASSERT_EQ(n2->tap->WaitWritten(2).size(), 2u);
  EXPECT_EQ(p12->RxBytes(), before);  // nothing yet
  // keepalive_timeout (300 ms) later exactly one 30-byte keepalive arrives.
  ASSERT_TRUE(clock().Advance(300ms));
  EXPECT_TRUE(WaitFor([&] { return p12->RxBytes() >= before + 30; }, 2s));
  ASSERT_TRUE(clock().Advance(700ms));
  // Two markers from node 2 after whatever it sent meanwhile: the second
  // tells what one marker adds, the first what arrived before it.
  Barrier(2, 1);
  const uint64_t after_first = p12->RxBytes();
  Barrier(2, 1);
  const uint64_t marker = p12->RxBytes() - after_first;
  EXPECT_EQ(after_first - marker, before + 30);
}

TEST_F(EngineTest, SessionIsRenewedAfterRekeyTime) {
  Setup setup;
  setup.timing.rekey_after_time = 500ms;
  setup.timing.reject_after_time = 3s;
  Build(FullMesh({1, 2}), setup);
  Node *n1 = &N(1), *n2 = &N(2);
  PeerPtr p12 = P(1, 2);
  n1->tap->Inject(MakeFrame(kBroadcastMac, 1, 0));
  ASSERT_EQ(n2->tap->WaitWritten(1).size(), 1u);
  int64_t first = p12->LastHandshakeNano();
  ASSERT_NE(first, 0);
  // Keep sending: once the initiator's keypair is older than the rekey
  // time, the next send starts a new handshake; traffic continues.
  uint32_t seq = 1;
  bool renewed = WaitFor(
      [&] {
        n1->tap->Inject(MakeFrame(kBroadcastMac, 1, seq++));
        return p12->LastHandshakeNano() != first;
      },
      4s);
  EXPECT_TRUE(renewed);
  size_t sent = seq;
  EXPECT_TRUE(WaitFor([&] { return n2->tap->WrittenCount() == sent; }, 3s))
      << n2->tap->WrittenCount() << " of " << sent;
}

TEST_F(EngineTest, InitiatorRekeysOnceWhenReceivingOnAnAgingSession) {
  Setup setup;
  setup.timing.rekey_after_time = 100s;     // no send-side rekey in this test
  setup.timing.reject_after_time = 3000ms;  // receive-side rekey after 3000 - 300 - 250 ms
  Build(FullMesh({1, 2}), setup);
  Node *n1 = &N(1), *n2 = &N(2);
  PeerPtr p12 = P(1, 2);
  n1->tap->Inject(MakeFrame(kBroadcastMac, 1, 0));
  ASSERT_EQ(n2->tap->WaitWritten(1).size(), 1u);
  int64_t first = p12->LastHandshakeNano();
  // Measured from the session's birth, not from the first delivery: on a
  // loaded machine the delivery itself can take a good part of a second.
  auto first_kp = p12->keypairs.Current();
  ASSERT_NE(first_kp, nullptr);
  auto start = first_kp->created;
  // Node 2 keeps talking; node 1 (the initiator) renews on receipt once its
  // keypair is older than the receive-side rekey age.
  uint32_t seq = 0;
  ASSERT_TRUE(WaitFor(
      [&] {
        n2->tap->Inject(MakeFrame(MacOf(1), 2, seq++));
        return p12->LastHandshakeNano() != first;
      },
      5s));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 2400ms);
  EXPECT_LT(took, 3000ms);  // before node 2's keypair expired outright
  auto kp = p12->keypairs.Current();
  ASSERT_NE(kp, nullptr);
  EXPECT_TRUE(kp->isInitiator);
}

// A UDP socket on loopback standing in for a peer that never answers.
class SilentPeer {
 public:
  SilentPeer() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t l = sizeof(a);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &l);
    port_ = ntohs(a.sin_port);
  }
  ~SilentPeer() { close(fd_); }
  std::string Endpoint() const { return "127.0.0.1:" + std::to_string(port_); }
  // Waits for one initiation (145 bytes, kind 0); other datagrams are
  // skipped.
  bool WaitInitiation(std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    uint8_t buf[2048];
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      ssize_t r = recv(fd_, buf, sizeof(buf), 0);
      if (r == 145 && buf[0] == 0) return true;
    }
  }
  // Whether an initiation has arrived by now (without waiting); other
  // datagrams are skipped.
  bool HasInitiation() {
    uint8_t buf[2048];
    for (;;) {
      ssize_t r = recv(fd_, buf, sizeof(buf), MSG_DONTWAIT);
      if (r < 0) return false;
      if (r == 145 && buf[0] == 0) return true;
    }
  }
  // Counts initiations (145 bytes, kind 0) arriving until `quiet` passes
  // without one.
  int CountInitiations(std::chrono::milliseconds quiet) {
    int n = 0;
    uint8_t buf[2048];
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(quiet.count())) <= 0) return n;
      ssize_t r = recv(fd_, buf, sizeof(buf), 0);
      if (r == 145 && buf[0] == 0) n++;
    }
  }

 private:
  int fd_;
  uint16_t port_;
};

TEST_F(EngineTest, GivesUpAfterTwentyInitiationsAndWipesKeys) {
  NextHopTable nh = FullMesh({1, 2});
  SessionTiming t = FastTiming();
  t.rekey_timeout = 30ms;
  t.key_material_lifetime = 2500ms;
  auto n1 = MakeNode(1, nh, BaseConfig(1), t);
  SilentPeer silent;
  auto kp = RandomKeyPair();
  ASSERT_TRUE(kp.ok());
  auto r = n1->dev->NewPeer(kp->second, 2, false, 0);
  ASSERT_TRUE(r.status.ok());
  r.peer->SetEndpoint(*n1->dev->bind()->ParseEndpoint(silent.Endpoint()));
  n1->tap->Inject(MakeFrame(MacOf(2), 1, 0));
  EXPECT_EQ(silent.CountInitiations(1000ms), 20);
  {
    ReaderLock l(&r.peer->handshake.mutex);
    EXPECT_EQ(r.peer->handshake.state, HandshakeState::InitiationCreated);
  }
  // The key-material lifetime after giving up, the handshake is wiped.
  EXPECT_TRUE(WaitFor(
      [&] {
        ReaderLock l(&r.peer->handshake.mutex);
        return r.peer->handshake.state == HandshakeState::Zeroed &&
               r.peer->handshake.localIndex == 0;
      },
      5s));
}

TEST_F(EngineTest, StagingKeepsTheNewest128UntilASessionExists) {
  NextHopTable nh = FullMesh({1, 2});
  auto n1 = MakeNode(1, nh, BaseConfig(1));
  auto n2 = MakeNode(2, nh, BaseConfig(2));
  Connect(*n2, *n1);
  // Node 1 first sends its handshakes into the void.
  SilentPeer silent;
  auto r = n1->dev->NewPeer(n2->pk, 2, false, 0);
  ASSERT_TRUE(r.status.ok());
  r.peer->SetEndpoint(*n1->dev->bind()->ParseEndpoint(silent.Endpoint()));
  for (uint32_t i = 0; i < 129; i++) n1->tap->Inject(MakeFrame(MacOf(2), 1, i));
  EXPECT_EQ(silent.CountInitiations(100ms), 1);
  // Once node 2 is reachable the next retry gets through and the staged
  // frames follow: all but the oldest, in order.
  r.peer->SetEndpoint(*n1->dev->bind()->ParseEndpoint(LoopbackEndpoint(*n2)));
  auto got = n2->tap->WaitWritten(128);
  ASSERT_EQ(got.size(), 128u);
  for (uint32_t i = 0; i < 128; i++) EXPECT_EQ(SeqOf(got[i]), i + 1);
  n1->tap->Inject(MarkerFrame(MacOf(2), 1));
  ASSERT_TRUE(n2->tap->WaitMarkers(1));
  EXPECT_EQ(n2->tap->WrittenCount(), 128u);
}

TEST_F(EngineTest, DataWithoutAnswerStartsAFreshHandshake) {
  Setup setup;
  setup.fake_clock = true;
  Build(FullMesh({1, 2}), setup);
  Node *n1 = &N(1), *n2 = &N(2);
  PeerPtr p12 = P(1, 2);
  n1->tap->Inject(MakeFrame(kBroadcastMac, 1, 0));
  ASSERT_EQ(n2->tap->WaitWritten(1).size(), 1u);
  // The handshake's keepalives settle: node 2's answer to the frame
  // arrives, which also ends node 1's wait for an answer.
  const uint64_t handshake_done = p12->RxBytes();
  ASSERT_TRUE(clock().Advance(500ms));
  ASSERT_TRUE(WaitFor([&] { return p12->RxBytes() >= handshake_done + 30; }));
  // The peer goes silent: data still leaves (the session is fresh), and a
  // new initiation follows keepalive + rekey timeout (+ jitter) later.
  SilentPeer silent;
  p12->SetEndpoint(*n1->dev->bind()->ParseEndpoint(silent.Endpoint()));
  const uint64_t sent_before = p12->TxBytes();
  const MonoTime sent = clock().Now();
  n1->tap->Inject(MakeFrame(kBroadcastMac, 1, 1));
  ASSERT_TRUE(WaitFor([&] { return p12->TxBytes() > sent_before; }));
  // Timers send their initiation before Advance returns.
  bool initiated = false;
  while (!initiated && clock().Now() - sent < 3s) {
    ASSERT_TRUE(clock().Advance(10ms));
    initiated = silent.HasInitiation();
  }
  EXPECT_EQ(initiated, true);
  auto after = clock().Now() - sent;
  EXPECT_GE(after, 550ms);  // 300 ms keepalive + 250 ms rekey timeout
  EXPECT_LT(after, 2s);
}

TEST_F(EngineTest, NewPeerErrors) {
  auto n1 = MakeNode(1, FullMesh({1, 2}), BaseConfig(1));
  auto k1 = RandomKeyPair();
  auto k2 = RandomKeyPair();
  ASSERT_TRUE(k1.ok() && k2.ok());
  struct Case {
    Vertex id;
    bool super;
    std::string error;
  };
  for (const Case& c : {Case{0xFFFC, false, "ID 65532 is a special NodeID"},
                        Case{0xFFFF, false, "ID 65535 is a special NodeID"},
                        Case{5, true, "ID5is not a supernode NodeID"}}) {
    auto r = n1->dev->NewPeer(k1->second, c.id, c.super, 0);
    EXPECT_EQ(r.status.message(), c.error);
    EXPECT_EQ(r.peer, nullptr);
  }
  auto first = n1->dev->NewPeer(k1->second, 7, false, 0);
  ASSERT_TRUE(first.status.ok());
  EXPECT_TRUE(first.peer->IsRunning());  // the device is up
  // Same key, same ID: the existing peer comes back with the error.
  auto same = n1->dev->NewPeer(k1->second, 7, false, 0);
  EXPECT_EQ(same.status.message(), "adding existing peer pubkey: " + k1->second.ToBase64());
  EXPECT_EQ(same.peer, first.peer);
  // Same key, other ID: no peer.
  auto other = n1->dev->NewPeer(k1->second, 8, false, 0);
  EXPECT_FALSE(other.status.ok());
  EXPECT_EQ(other.peer, nullptr);
  // Other key, same ID.
  auto dup_id = n1->dev->NewPeer(k2->second, 7, false, 0);
  EXPECT_EQ(dup_id.status.message(), "adding existing peer id: 7");
  // A super-node peer lives in its own map.
  auto sup = n1->dev->NewPeer(k2->second, NodeID_SuperNode, true, 0);
  ASSERT_TRUE(sup.status.ok());
  EXPECT_EQ(n1->dev->SuperPeers().size(), 1u);
  EXPECT_EQ(n1->dev->LookupPeerByID(7), first.peer);
  n1->dev->RemoveAllPeers();
  EXPECT_EQ(n1->dev->PeerCount(), 0u);
  EXPECT_TRUE(n1->dev->SuperPeers().empty());
  EXPECT_EQ(n1->dev->LookupPeerByID(7), nullptr);
  EXPECT_FALSE(first.peer->IsRunning());
  // A removed peer stays stopped, even when the device's own up transition
  // still had it in its list of peers to start.
  first.peer->Start();
  EXPECT_FALSE(first.peer->IsRunning());
  n1->dev->Close();
  auto closed = n1->dev->NewPeer(k2->second, 9, false, 0);
  EXPECT_EQ(closed.status.message(), "device closed");
}

TEST_F(EngineTest, DeviceThatNeverComesUpKeepsPeersStopped) {
  auto graph = IG::NewGraph(3, false, GraphRecalculateSetting{}, NTPInfo{}, LoggerInfo{});
  DeviceArgs a;
  a.id = 1;
  a.bind = net::NewStdNetBind(EnabledAf{true, false});
  a.graph = graph.get();
  a.edge_config = BaseConfig(1);
  a.workers = 1;
  class DownTap : public MemTap {
   public:
    DownTap() { Events()->Get(); }  // take the initial "up" away
  };
  auto down_tap = std::make_unique<DownTap>();
  DownTap* tap = down_tap.get();
  a.tap = std::move(down_tap);
  auto dev = Device::NewDevice(std::move(a));
  auto k = RandomKeyPair();
  auto r = dev->NewPeer(k->second, 2, false, 0);
  ASSERT_TRUE(r.status.ok());
  // Every event so far was taken, and none brought the device up.
  ASSERT_TRUE(tap->WaitEventsTaken());
  EXPECT_FALSE(r.peer->IsRunning());
  EXPECT_EQ(dev->State(), DeviceState::Down);
  EXPECT_EQ(dev->ListenPort(), 0);
}

TEST_F(EngineTest, SettingTheSameKeyKeepsSessionsAndMtuIsCapped) {
  Build(FullMesh({1, 2}));
  Node *n1 = &N(1), *n2 = &N(2);
  PeerPtr p12 = P(1, 2);
  n1->tap->Inject(MakeFrame(kBroadcastMac, 1, 0));
  ASSERT_EQ(n2->tap->WaitWritten(1).size(), 1u);
  auto kp = p12->keypairs.Current();
  ASSERT_NE(kp, nullptr);
  n1->dev->SetPrivateKey(n1->sk);
  EXPECT_EQ(p12->keypairs.Current(), kp);
  EXPECT_LT(kp->sendNonce.load(), RejectAfterMessages);
  // A new key expires the sessions.
  auto other = RandomKeyPair();
  n1->dev->SetPrivateKey(other->first);
  EXPECT_EQ(kp->sendNonce.load(), RejectAfterMessages);

  n1->tap->mtu_ = 70000;
  n1->tap->SendEvent(tap::EventMTUUpdate);
  EXPECT_TRUE(WaitFor([&] { return n1->dev->MTU() == 65505; }, 2s));
}

// What the receive path hands to the control handler, per kind and
// destination.
TEST_F(EngineTest, ReceivePathDecidesWhatIsProcessedAndDelivered) {
  auto plane = std::make_shared<RecordingPlane>();
  Setup setup;
  setup.planes[2] = plane;
  Build(FullMesh({1, 2}), setup);
  Node *n1 = &N(1), *n2 = &N(2);
  PeerPtr p12 = P(1, 2);
  std::mutex& mu = plane->mu;
  std::vector<std::pair<uint8_t, Vertex>>& processed = plane->processed;

  struct Case {
    uint8_t usage;
    Vertex dst;
    bool processed;
    bool delivered;
  };
  const Case cases[] = {
      {PingPacket, 2, true, false},
      {QueryPeer, NodeID_Spread, true, false},
      {BroadcastPeer, NodeID_Broadcast, true, false},
      {PongPacket, 9, false, false},    // no route to 9: dropped
      {Register, 2, false, false},      // never processed on an edge
      {ServerUpdate, 2, false, false},  // not from a super node
      {200, 2, false, false},           // not a valid kind
      {NormalPacket, 2, false, true},
      {NormalPacket, NodeID_SuperNode, false, false},
  };
  size_t seq = 0;
  for (const Case& c : cases) {
    Frame body = MakeFrame(MacOf(2), 1, static_cast<uint32_t>(++seq));
    size_t delivered_before = n2->tap->WrittenCount();
    size_t processed_before;
    {
      std::lock_guard<std::mutex> l(mu);
      processed_before = processed.size();
    }
    n1->dev->SendPacket(p12.get(), c.usage, 3, Overlay(c.dst, 1, body), BmHeaderOffset);
    // A marker that is processed tells us the case before it was handled.
    n1->dev->SendPacket(p12.get(), PingPacket, 3, Overlay(2, 1, body), BmHeaderOffset);
    ASSERT_TRUE(WaitFor([&] {
      std::lock_guard<std::mutex> l(mu);
      return processed.size() >= processed_before + 1 + (c.processed ? 1 : 0);
    })) << "usage "
        << int(c.usage) << " dst " << c.dst;
    {
      std::lock_guard<std::mutex> l(mu);
      EXPECT_EQ(processed.size(), processed_before + 1 + (c.processed ? 1 : 0))
          << "usage " << int(c.usage) << " dst " << c.dst;
      if (c.processed) {
        EXPECT_EQ(processed[processed_before].first, c.usage);
      }
      EXPECT_EQ(processed.back().second, 1);
    }
    EXPECT_EQ(n2->tap->WrittenCount(), delivered_before + (c.delivered ? 1 : 0))
        << "usage " << int(c.usage) << " dst " << c.dst;
  }
  // Each refusal above is counted under its reason.
  const DropCounters& drops = n2->dev->drops();
  EXPECT_EQ(drops.Get(DropReason::kNoRoute), 1u);
  EXPECT_EQ(drops.Get(DropReason::kNotForThisNode), 2u);  // Register, frame to the super ID
  EXPECT_EQ(drops.Get(DropReason::kNotFromSuper), 1u);
  EXPECT_EQ(drops.Get(DropReason::kInvalidKind), 1u);
  EXPECT_EQ(drops.Get(DropReason::kDuplicate), 0u);
}

TEST_F(EngineTest, SuperNodeTakesOnlyRegistrationsAndReports) {
  auto graph = IG::NewGraph(3, true, GraphRecalculateSetting{}, NTPInfo{}, LoggerInfo{});
  auto plane = std::make_shared<RecordingPlane>(NodeRole::kSuper);
  DeviceArgs a;
  a.tap = std::make_unique<MemTap>();
  a.id = NodeID_SuperNode;
  a.bind = net::NewStdNetBind(EnabledAf{true, false});
  a.graph = graph.get();
  a.control = plane;
  a.super_config.PeerAliveTimeout = 30;
  a.timing = FastTiming();
  a.workers = 1;
  Node super;
  super.dev = Device::NewDevice(std::move(a));
  auto skp = RandomKeyPair();
  super.dev->SetPrivateKey(skp->first);
  ASSERT_TRUE(WaitFor([&] { return super.dev->ListenPort() != 0; }));

  auto edge = MakeNode(1, FullMesh({1, 2}), BaseConfig(1));
  auto sp = edge->dev->NewPeer(skp->second, NodeID_SuperNode, true, 0);
  ASSERT_TRUE(sp.status.ok());
  sp.peer->SetEndpoint(
      *edge->dev->bind()->ParseEndpoint("127.0.0.1:" + std::to_string(super.dev->ListenPort())));
  ASSERT_TRUE(super.dev->NewPeer(edge->pk, 1, false, 0).status.ok());

  Frame body(20, 1);
  // A probe, a report to the wrong destination, then a registration and a report.
  edge->dev->SendPacket(sp.peer.get(), PingPacket, 0, Overlay(NodeID_SuperNode, 1, body),
                        BmHeaderOffset);
  edge->dev->SendPacket(sp.peer.get(), PongPacket, 0, Overlay(2, 1, body), BmHeaderOffset);
  edge->dev->SendPacket(sp.peer.get(), Register, 0, Overlay(NodeID_SuperNode, 1, body),
                        BmHeaderOffset);
  edge->dev->SendPacket(sp.peer.get(), PongPacket, 0, Overlay(NodeID_SuperNode, 1, body),
                        BmHeaderOffset);
  ASSERT_TRUE(WaitFor([&] { return plane->Processed() >= 2; }));
  // A marker report after them: once it is processed, so are they.
  edge->dev->SendPacket(sp.peer.get(), PongPacket, 0,
                        Overlay(NodeID_SuperNode, 1, Frame(20, RecordingPlane::kMarkerByte)),
                        BmHeaderOffset);
  ASSERT_TRUE(WaitFor([&] { return plane->Markers() >= 1; }));
  std::lock_guard<std::mutex> l(plane->mu);
  using Rec = std::pair<uint8_t, Vertex>;
  EXPECT_EQ(plane->processed, (std::vector<Rec>{{Register, 1}, {PongPacket, 1}}));
}

// The device drives its control plane: per-peer state with each peer, Start
// on initialisation, Stop and the end of its loops on Close.
TEST_F(EngineTest, ControlPlaneLifeCycle) {
  auto plane = std::make_shared<RecordingPlane>();
  auto n1 = MakeNode(1, FullMesh({1, 2}), BaseConfig(1), FastTiming(), plane, {}, &clock());
  EXPECT_EQ(n1->dev->Role(), NodeRole::kEdge);
  auto other = RandomKeyPair();
  auto r = n1->dev->NewPeer(other->second, 2, false, 0);
  ASSERT_TRUE(r.status.ok());
  ASSERT_NE(r.peer->control_state<RecordingPlane::PeerNote>(), nullptr);
  EXPECT_EQ(r.peer->control_state<RecordingPlane::PeerNote>()->id, 2);

  EXPECT_EQ(plane->starts.load(), 0);
  n1->dev->Chan_Device_Initialized().Signal();
  // The loop runs at once, then once per interval (10 ms) of the clock
  // (once it waits on it: until then a step of the clock may pass unseen).
  ASSERT_TRUE(WaitFor([&] { return plane->ticks.load() >= 1; }));
  for (int i = 0; i < 100 && plane->ticks.load() < 2; i++) ASSERT_TRUE(clock().Advance(10ms));
  EXPECT_EQ(plane->ticks.load(), 2);
  EXPECT_EQ(plane->starts.load(), 1);
  n1->dev->Close();
  EXPECT_EQ(plane->stops.load(), 1);
  int ticks = plane->ticks.load();
  // A loop still waiting would tick before Advance returns.
  ASSERT_TRUE(clock().Advance(1s));
  EXPECT_EQ(plane->ticks.load(), ticks);  // the loop ended with Close
  n1->dev->Close();
  EXPECT_EQ(plane->stops.load(), 1);
}

// A device closed before start-up finished stops a plane that never started.
TEST_F(EngineTest, ControlPlaneStoppedWithoutStart) {
  auto plane = std::make_shared<RecordingPlane>();
  auto n1 = MakeNode(1, FullMesh({1}), BaseConfig(1), FastTiming(), plane);
  n1->dev->Close();
  EXPECT_EQ(plane->starts.load(), 0);
  EXPECT_EQ(plane->stops.load(), 1);
}

TEST_F(EngineTest, StrKeys) {
  EXPECT_EQ(Str2PubKey("").status().message(), "empty public key string");
  EXPECT_EQ(Str2PriKey("").status().message(), "empty private key string");
  EXPECT_FALSE(Str2PubKey("!!!!").ok());
  auto kp = RandomKeyPair();
  auto back = Str2PubKey(kp->second.ToBase64());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, kp->second);
}

}  // namespace
}  // namespace bm
