// An edge whose interface is a Unix packet socket: a local program (this
// test) plugs into the overlay through it and talks to the kernel of a
// node on a TAP interface.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "e2e_util.h"

namespace bm::e2e {
namespace {

using Frame = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// The program's own addresses on the overlay segment (node 1's place).
const uint8_t kProgMac[6] = {0x02, 0x42, 0x00, 0x00, 0x00, 0x01};
const uint8_t kProgIP[4] = {10, 144, 0, 1};
const uint8_t kTargetIP[4] = {10, 144, 0, 2};  // B's TAP interface
const uint8_t kBroadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

void Put(Frame* f, const uint8_t* p, size_t n) { f->insert(f->end(), p, p + n); }
void Put16(Frame* f, uint16_t v) {
  f->push_back(static_cast<uint8_t>(v >> 8));
  f->push_back(static_cast<uint8_t>(v));
}
uint16_t Get16(const Frame& f, size_t at) { return static_cast<uint16_t>(f[at] << 8 | f[at + 1]); }

uint16_t Checksum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  if (n % 2) sum += static_cast<uint32_t>(p[n - 1] << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

Frame ArpRequest() {
  Frame f;
  Put(&f, kBroadcast, 6);
  Put(&f, kProgMac, 6);
  Put16(&f, 0x0806);
  Put16(&f, 1);       // Ethernet
  Put16(&f, 0x0800);  // IPv4
  f.push_back(6);
  f.push_back(4);
  Put16(&f, 1);  // request
  Put(&f, kProgMac, 6);
  Put(&f, kProgIP, 4);
  const uint8_t zero[6] = {};
  Put(&f, zero, 6);
  Put(&f, kTargetIP, 4);
  return f;
}

Frame EchoRequest(const uint8_t* dst_mac, uint16_t id, uint16_t seq) {
  Frame f;
  Put(&f, dst_mac, 6);
  Put(&f, kProgMac, 6);
  Put16(&f, 0x0800);
  const size_t ip = f.size();
  const uint8_t payload[] = "brindlemar socket interface";
  const uint16_t total = static_cast<uint16_t>(20 + 8 + sizeof(payload));
  f.push_back(0x45);
  f.push_back(0);
  Put16(&f, total);
  Put16(&f, 0x1234);
  Put16(&f, 0x4000);  // don't fragment
  f.push_back(64);
  f.push_back(1);  // ICMP
  Put16(&f, 0);    // checksum below
  Put(&f, kProgIP, 4);
  Put(&f, kTargetIP, 4);
  uint16_t c = Checksum(&f[ip], 20);
  f[ip + 10] = static_cast<uint8_t>(c >> 8);
  f[ip + 11] = static_cast<uint8_t>(c);
  const size_t icmp = f.size();
  f.push_back(8);  // echo request
  f.push_back(0);
  Put16(&f, 0);
  Put16(&f, id);
  Put16(&f, seq);
  Put(&f, payload, sizeof(payload));
  c = Checksum(&f[icmp], f.size() - icmp);
  f[icmp + 2] = static_cast<uint8_t>(c >> 8);
  f[icmp + 3] = static_cast<uint8_t>(c);
  return f;
}

bool IsArpReplyFromTarget(const Frame& f) {
  return f.size() >= 42 && Get16(f, 12) == 0x0806 && Get16(f, 20) == 2 &&
         std::memcmp(&f[28], kTargetIP, 4) == 0 && std::memcmp(&f[0], kProgMac, 6) == 0;
}

bool IsEchoReply(const Frame& f, uint16_t id, uint16_t seq) {
  if (f.size() < 42 || Get16(f, 12) != 0x0800 || f[23] != 1) return false;
  const size_t icmp = 14 + static_cast<size_t>(f[14] & 0x0f) * 4;
  return f.size() >= icmp + 8 && f[icmp] == 0 && Get16(f, icmp + 4) == id &&
         Get16(f, icmp + 6) == seq && std::memcmp(&f[26], kTargetIP, 4) == 0;
}

// The local program: one packet-socket connection, one frame per call.
class Client {
 public:
  explicit Client(const std::string& path) {
    fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    timeval tv{0, 300 * 1000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  }
  ~Client() { close(fd_); }
  bool connected() const { return connected_; }
  bool Send(const Frame& f) {
    return send(fd_, f.data(), f.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(f.size());
  }
  // Sends `request` every 300 ms until a frame that `match` accepts comes
  // back, for at most `timeout_s`.
  template <typename Match>
  bool Exchange(const Frame& request, Match match, double timeout_s, Frame* reply) {
    auto end = Clock::now() + std::chrono::duration<double>(timeout_s);
    while (Clock::now() < end) {
      if (!Send(request)) return false;
      auto round = Clock::now() + std::chrono::milliseconds(300);
      while (Clock::now() < round) {
        Frame f(2048);
        ssize_t n = recv(fd_, f.data(), f.size(), 0);
        if (n <= 0) break;
        f.resize(static_cast<size_t>(n));
        if (match(f)) {
          *reply = f;
          return true;
        }
      }
    }
    return false;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

TEST(SocketInterface, LocalProgramReachesTheKernelOfAnotherNode) {
  BM_E2E_REQUIRE_NETNS();
  TempDir dir;
  Netns na("ska"), nb("skb");
  Link(na, "veth-ab", "10.201.7.1/24", nb, "veth-ba", "10.201.7.2/24");

  EdgeSpec a, b;
  a.name = "sockA";
  a.id = 1;
  a.key = NewKeyPair();
  a.itype = "unixpacketsock";
  a.log_internal = true;
  b.name = "tapB";
  b.id = 2;
  b.key = NewKeyPair();
  a.peers = {{2, b.key.pub, "10.201.7.2:3000"}};
  b.peers = {{1, a.key.pub, "10.201.7.1:3000"}};
  a.nhtable = b.nhtable = {{1, {{2, 2}}}, {2, {{1, 1}}}};

  // Edge A: its interface is a packet socket that the program connects to.
  const std::string sock = dir.File("a.sock");
  std::string yaml = EdgeYaml(a);
  yaml.insert(yaml.find("Interface:\n") + 11, "  RecvAddr: " + sock + "\n");
  WriteFile(dir.File("a.yaml"), yaml);
  Process edge_a(na.name(), {Binary(), "-mode", "edge", "-config", dir.File("a.yaml")},
                 {{"BM_UAPI_DIR", dir.File("uapi-a")}}, dir.File("a.log"));
  Edge edge_b(nb, dir, b);
  ASSERT_TRUE(edge_a.WaitForLog("UAPI listener started", 20)) << edge_a.Log();
  ASSERT_TRUE(edge_b.proc().WaitForLog("UAPI listener started", 20)) << edge_b.proc().Log();

  struct stat st;
  ASSERT_EQ(lstat(sock.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 077, 0u) << "the interface socket is open to other users";

  Client prog(sock);
  ASSERT_TRUE(prog.connected()) << strerror(errno);
  EXPECT_TRUE(edge_a.WaitForLog("Internal: New connection accepted from ", 10)) << edge_a.Log();

  // An ARP request broadcast into A's socket comes out of B's TAP; B's
  // kernel answers, and the answer comes back through the socket.
  Frame reply;
  ASSERT_TRUE(prog.Exchange(ArpRequest(), IsArpReplyFromTarget, 30, &reply))
      << edge_a.Log() << edge_b.proc().Log();
  std::string neigh;
  nb.Exec("ip neigh show 10.144.0.1", &neigh);
  EXPECT_NE(neigh.find("02:42:00:00:00:01"), std::string::npos) << neigh;

  // An ICMP echo request to B's MAC address (learnt from the ARP reply).
  uint8_t b_mac[6];
  std::memcpy(b_mac, &reply[6], 6);
  for (uint16_t seq = 1; seq <= 3; ++seq) {
    ASSERT_TRUE(prog.Exchange(
        EchoRequest(b_mac, 0x4242, seq),
        [&](const Frame& f) { return IsEchoReply(f, 0x4242, seq); }, 10, &reply))
        << "echo " << seq << "\n"
        << edge_a.Log() << edge_b.proc().Log();
  }
  EXPECT_TRUE(edge_a.Running()) << edge_a.Log();
  EXPECT_TRUE(edge_b.proc().Running()) << edge_b.proc().Log();

  // The socket file goes with the node.
  edge_a.Signal(SIGTERM);
  EXPECT_EQ(edge_a.Wait(15), 0) << edge_a.Log();
  EXPECT_NE(lstat(sock.c_str(), &st), 0) << "socket file left behind";
}

}  // namespace
}  // namespace bm::e2e
