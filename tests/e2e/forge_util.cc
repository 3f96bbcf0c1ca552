/*
 * Runs an engine with a dummy TAP in a forked child inside a namespace, so a test can hold a real
 * session with an edge and choose the header fields of what it sends. ForgePeer writes one-line
 * text commands to one pipe; the child works through them in order and answers on another. Sends
 * get no answer, while Flush and RxBytes each wait for one line, so questions and answers must
 * stay in step. Closing the command pipe ends the child.
 */
#include "forge_util.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <thread>

#include "common/config.h"
#include "engine/device.h"
#include "engine/key_text.h"
#include "net/bind.h"
#include "routing/graph.h"
#include "tap/tap.h"
#include "wire/header.h"

namespace bm::e2e {

namespace {

// Hex keeps newlines and spaces in a packet body from breaking the line protocol: byte 0x0A
// travels as "0a".
std::string Hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string o;
  for (unsigned char c : s) {
    o += d[c >> 4];
    o += d[c & 15];
  }
  return o;
}

std::string Unhex(const std::string& h) {
  std::string o;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    o += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return o;
}

// Reads byte by byte so that nothing after the newline is taken from the next call. The timeout
// applies to each byte, not to the line, and -1 waits forever. On false, *line may hold a partial
// answer.
bool ReadLine(int fd, std::string* line, int timeout_ms) {
  line->clear();
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) != 1) return false;
    char c;
    if (read(fd, &c, 1) != 1) return false;
    if (c == '\n') return true;
    *line += c;
  }
}

void WriteLine(int fd, const std::string& line) {
  std::string l = line + "\n";
  (void)!write(fd, l.data(), l.size());
}

// The child: one engine, one peer, commands on `in`, answers on `out`.
[[noreturn]] void ChildMain(uint16_t id, const KeyPair& key, int port, uint16_t peer_id,
                            const std::string& peer_pub, const std::string& peer_endpoint,
                            const std::map<uint16_t, std::map<uint16_t, uint16_t>>& nh, int in,
                            int out) {
  EdgeConfig cfg;
  cfg.NodeID = id;
  cfg.NodeName = "forger";
  cfg.DefaultTTL = 200;
  cfg.L2FIBTimeout = 3600;
  cfg.DynamicRoute.DupCheckTimeout = 40;
  cfg.DynamicRoute.PeerAliveTimeout = 70;
  // The device gets only a raw pointer to the graph, so this owner must outlive it.
  std::unique_ptr<IG> graph =
      IG::NewGraph(3, false, GraphRecalculateSetting{}, NTPInfo{}, LoggerInfo{});
  NextHopTable table;
  for (const auto& [s, row] : nh)
    for (const auto& [d, h] : row) table[s][d] = h;
  graph->SetNHTable(table);
  DeviceArgs a;
  a.tap = tap::NewDummyTap("forger");
  a.id = id;
  a.bind = net::NewBind("linux", EnabledAf{true, false});
  a.graph = graph.get();
  a.edge_config = cfg;
  std::unique_ptr<Device> dev = Device::NewDevice(std::move(a));
  auto sk = Str2PriKey(key.priv);
  auto pk = Str2PubKey(peer_pub);
  // Any failure from here to "ready" exits and so closes the answer pipe, which the constructor
  // sees as a failed read.
  if (!sk.ok() || !pk.ok()) _exit(3);
  dev->SetPrivateKey(*sk);
  if (!dev->SetListenPort(static_cast<uint16_t>(port)).ok()) _exit(4);
  Device::NewPeerResult r = dev->NewPeer(*pk, peer_id, false, 0);
  if (!r.status.ok()) _exit(5);
  if (!r.peer->SetEndpointFromConnURL(peer_endpoint, true, false, 4, true).ok()) _exit(6);
  WriteLine(out, "ready");
  std::string line;
  while (ReadLine(in, &line, -1)) {
    std::istringstream words(line);
    std::string cmd;
    words >> cmd;
    if (cmd == "send") {
      // Read as int because >> into a uint8_t would take one character: "4" would become 52.
      int usage, ttl, dst, src;
      std::string hex;
      words >> usage >> ttl >> dst >> src >> hex;
      std::string pkt(BmHeaderLen, '\0');
      // The header view points into pkt's buffer, so the addresses are set before the body is
      // appended, which may move that buffer.
      BmHeader h(reinterpret_cast<uint8_t*>(pkt.data()));
      h.SetDst(static_cast<Vertex>(dst));
      h.SetSrc(static_cast<Vertex>(src));
      pkt += Unhex(hex);
      dev->SendPacket(
          r.peer.get(), static_cast<uint8_t>(usage), static_cast<uint8_t>(ttl),
          std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(pkt.data()), pkt.size()),
          BmHeaderOffset);
      // The engine sends from its own threads; give it the packet in order.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } else if (cmd == "flush") {
      // Waits up to 500 x 20 ms = 10 s for a handshake, then 200 ms more for queued packets to
      // leave.
      for (int i = 0; i < 500 && r.peer->LastHandshakeNano() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      WriteLine(out, r.peer->LastHandshakeNano() != 0 ? "flushed" : "no-session");
    } else if (cmd == "rx") {
      WriteLine(out, std::to_string(r.peer->RxBytes()));
    }
  }
  dev->Close();
  _exit(0);
}

}  // namespace

ForgePeer::ForgePeer(const Netns& ns, uint16_t id, const KeyPair& key, int port, uint16_t peer_id,
                     const std::string& peer_pub, const std::string& peer_endpoint,
                     const std::map<uint16_t, std::map<uint16_t, uint16_t>>& nhtable) {
  int down[2], up[2];
  if (pipe2(down, O_CLOEXEC) != 0 || pipe2(up, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe";
    return;
  }
  std::fflush(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    // If the child kept its copy of this write end, it would never see the end of its own input.
    close(down[1]);
    close(up[0]);
    // setns moves only the calling thread, so it must come before the engine starts its threads
    // and opens sockets.
    int fd = open(("/var/run/netns/" + ns.name()).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) _exit(2);
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);  // the engine's log
    ChildMain(id, key, port, peer_id, peer_pub, peer_endpoint, nhtable, down[0], up[1]);
  }
  close(down[0]);
  close(up[1]);
  to_child_ = down[1];
  from_child_ = up[0];
  std::string line;
  if (!ReadLine(from_child_, &line, 10000) || line != "ready")
    ADD_FAILURE() << "forge peer did not start: " << line;
}

// Closing the pipe lets the child leave its loop and shut down. It gets 100 x 50 ms = 5 s, then
// SIGKILL; the last waitpid leaves no zombie.
ForgePeer::~ForgePeer() {
  if (to_child_ >= 0) close(to_child_);
  if (from_child_ >= 0) close(from_child_);
  if (pid_ > 0) {
    int st = 0;
    for (int i = 0; i < 100; ++i) {
      if (waitpid(pid_, &st, WNOHANG) == pid_) return;
      usleep(50 * 1000);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, &st, 0);
  }
}

void ForgePeer::Send(uint8_t usage, uint8_t ttl, uint16_t dst, uint16_t src,
                     const std::string& body) {
  WriteLine(to_child_, "send " + std::to_string(usage) + " " + std::to_string(ttl) + " " +
                           std::to_string(dst) + " " + std::to_string(src) + " " + Hex(body));
}

// After a timeout the late answer stays in the pipe and the next question would read it, so allow
// for the child's own waits: over 10 s for "flush", plus 20 ms for each send still queued.
std::string ForgePeer::Ask(const std::string& line, double timeout_s) {
  WriteLine(to_child_, line);
  std::string answer;
  ReadLine(from_child_, &answer, static_cast<int>(timeout_s * 1000));
  return answer;
}

bool ForgePeer::Flush(double timeout_s) { return Ask("flush", timeout_s) == "flushed"; }

long long ForgePeer::RxBytes(double timeout_s) {
  std::string a = Ask("rx", timeout_s);
  return a.empty() ? -1 : atoll(a.c_str());
}

// Text without six hex fields gives six zero bytes, so a frame keeps its layout.
std::string MacBytes(const std::string& text) {
  std::string o;
  unsigned b[6];
  if (sscanf(text.c_str(), "%x:%x:%x:%x:%x:%x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]) != 6)
    return std::string(6, '\0');
  for (unsigned v : b) o += static_cast<char>(v);
  return o;
}

// Builds a 14-byte header with the IPv4 EtherType 0x0800, then filler that is not a real IPv4
// packet. A payload_len of 46 gives 60 bytes; nothing is padded.
std::string EthernetFrame(const std::string& dst_mac, const std::string& src_mac,
                          size_t payload_len) {
  std::string f = MacBytes(dst_mac) + MacBytes(src_mac);
  f += '\x08';
  f += '\x00';
  f += std::string(payload_len, '\x42');
  return f;
}

std::string MacOf(const Netns& ns, const std::string& ifname) {
  std::string out;
  ns.Exec("cat /sys/class/net/" + ifname + "/address", &out);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

}  // namespace bm::e2e
