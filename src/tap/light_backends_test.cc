// The dummy, fd, stdio and udpsock backends, and backend selection.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "tap/tap.h"

namespace bm::tap {
namespace {

using std::chrono::milliseconds;

// Tests put filler characters in front of the text to stand for the headroom that `offset` skips.
std::vector<uint8_t> Bytes(const std::string& s) {
  return std::vector<uint8_t>(s.begin(), s.end());
}

// Drains the events queued so far (without waiting for more).
std::vector<Event> Drain(EventQueue* q) {
  // A timeout of 0 makes GetFor return at once when nothing is queued, so this works on open and
  // closed queues alike.
  std::vector<Event> out;
  while (auto e = q->GetFor(0)) out.push_back(*e);
  return out;
}

// Reads one frame on another thread; fails the test instead of hanging.
Result<size_t> ReadWithDeadline(Device* d, std::vector<uint8_t>* buf, size_t offset) {
  auto f = std::async(std::launch::async, [&] { return d->Read(*buf, offset); });
  if (f.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    ADD_FAILURE() << "Read did not return";
    // Closing is what frees the stuck reader. Without it f.get() would block, and so would the
    // destructor of a future made by std::async.
    d->Close().IgnoreError();
  }
  return f.get();
}

// The messages are compared whole, so a change of wording or spacing in them fails here.
TEST(CreateDevice, RejectsUnknownAndVpp) {
  InterfaceConf conf;
  conf.IType = "vpp";
  EXPECT_EQ(CreateDevice(1, conf, {}).status().message(), "VPP support disabled.");
  conf.IType = "tun";
  EXPECT_EQ(CreateDevice(1, conf, {}).status().message(), "Unknown interface type:tun");
}

TEST(DummyTap, ReadBlocksUntilClose) {
  InterfaceConf conf;
  conf.IType = "dummy";
  auto dev = CreateDevice(1, conf, {});
  ASSERT_TRUE(dev.ok());
  Device* d = dev->get();
  EXPECT_EQ(*d->MTU(), 1500);
  std::vector<uint8_t> buf(100);
  // The write counts only what follows the headroom: 100 - 18 = 82.
  EXPECT_EQ(*d->Write(buf, 18), 82u);

  auto reader = std::async(std::launch::async, [&] { return d->Read(buf, 18); });
  // Still waiting after 100 ms is taken as proof that Read blocks; only then is Close called to
  // release it.
  EXPECT_EQ(reader.wait_for(milliseconds(100)), std::future_status::timeout);
  ASSERT_TRUE(d->Close().ok());
  ASSERT_EQ(reader.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  Result<size_t> r = reader.get();
  EXPECT_EQ(r.status().message(), "Device stopped");
  // EventUp comes from the constructor and EventDown from Close, which queues it before closing
  // the queue. Draining both first lets the Get below report the end instead of another event.
  EXPECT_EQ(Drain(d->Events()), (std::vector<Event>{EventUp, EventDown}));
  EXPECT_FALSE(d->Events()->Get().has_value());  // the event reader ends
}

// SOCK_SEQPACKET keeps message boundaries, so each read call returns one frame. On a stream socket
// the two writes below could arrive as a single read of 12 bytes.
TEST(FdTap, FramesKeepTheirBoundaries) {
  int a[2], b[2];  // a: engine reads a[0], test writes a[1]; b: engine writes b[0]
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, a), 0);
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, b), 0);
  // Set before CreateDevice, because the backend reads both variables while it is being created.
  setenv("BM_FD_RX", std::to_string(a[0]).c_str(), 1);
  setenv("BM_FD_TX", std::to_string(b[0]).c_str(), 1);
  InterfaceConf conf;
  conf.IType = "fd";
  auto dev = CreateDevice(1, conf, {});
  ASSERT_TRUE(dev.ok()) << dev.status().message();
  Device* d = dev->get();

  // Both frames are queued before the first read, so the lengths 5 and 7 below show that they are
  // not merged.
  ASSERT_EQ(write(a[1], "first", 5), 5);
  ASSERT_EQ(write(a[1], "second!", 7), 7);
  std::vector<uint8_t> buf(64);
  EXPECT_EQ(*ReadWithDeadline(d, &buf, 18), 5u);
  EXPECT_EQ(std::string(buf.begin() + 18, buf.begin() + 23), "first");
  EXPECT_EQ(*ReadWithDeadline(d, &buf, 18), 7u);

  std::vector<uint8_t> out = Bytes("xxxxhello");
  // Nine bytes less the four of headroom leave the five of "hello".
  EXPECT_EQ(*d->Write(out, 4), 5u);
  char got[16];
  EXPECT_EQ(read(b[1], got, sizeof(got)), 5);
  EXPECT_EQ(std::string(got, 5), "hello");

  // Close releases a blocked reader and closes the queue.
  auto reader = std::async(std::launch::async, [&] { return d->Read(buf, 18); });
  // Gives the reader time to block. Should Close come first all the same, Read finds the device
  // closed and returns the same error, so the result does not depend on timing.
  std::this_thread::sleep_for(milliseconds(50));
  ASSERT_TRUE(d->Close().ok());
  ASSERT_EQ(reader.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(reader.get().status().code(), Status::Code::kClosed);
  EXPECT_EQ(Drain(d->Events()), (std::vector<Event>{EventUp, EventDown}));
  EXPECT_TRUE(d->Events()->closed());
  // Only the test's own ends are closed here; a[0] and b[0] belonged to the device and went with
  // its Close.
  close(a[1]);
  close(b[1]);
}

// Each step gets one check further: no BM_FD_RX, no BM_FD_TX, then a number that does not parse.
// All three fail before any descriptor is looked up, so it does not matter whether 3 is open.
TEST(FdTap, EnvironmentErrors) {
  InterfaceConf conf;
  unsetenv("BM_FD_RX");
  unsetenv("BM_FD_TX");
  EXPECT_EQ(CreateFdTAP(1, conf).status().message(), "Need Environment Variable BM_FD_RX");
  setenv("BM_FD_RX", "3", 1);
  EXPECT_EQ(CreateFdTAP(1, conf).status().message(), "Need Environment Variable BM_FD_TX");
  setenv("BM_FD_TX", "x4", 1);
  EXPECT_EQ(CreateFdTAP(1, conf).status().message(),
            "strconv.Atoi: parsing \"x4\": invalid syntax");
  // The environment is shared by the whole process, so the variables are removed again for the
  // tests that follow.
  unsetenv("BM_FD_RX");
  unsetenv("BM_FD_TX");
}

// A stdio backend on pipes: `in` is what the test types, `out` what it prints.
struct StdioRig {
  // As with any pipe, index 0 is the reading end and 1 the writing end, so the backend gets in[0]
  // and out[1].
  int in[2], out[2];
  std::unique_ptr<Device> dev;
  explicit StdioRig(const std::string& mode) {
    EXPECT_EQ(pipe(in), 0);
    EXPECT_EQ(pipe(out), 0);
    InterfaceConf conf;
    // This prefix and the node number 3 give the interface address 02:00:00:00:00:03 that the
    // tests below expect.
    conf.MacAddrPrefix = "02:00";
    conf.L2HeaderMode = mode;
    auto r = CreateStdIOTAPOn(3, conf, in[0], out[1]);
    // A constructor cannot use ASSERT, which returns from the function; each test therefore checks
    // rig.dev before using it.
    EXPECT_TRUE(r.ok());
    if (r.ok()) dev = std::move(*r);
  }
  ~StdioRig() {
    // A test may have closed the device already, so the backend's Close has to tolerate a second
    // call.
    if (dev) dev->Close().IgnoreError();
    close(in[1]);
    close(out[0]);
    close(out[1]);
  }
  // Blocks until something has been printed, so call it only after a successful Write.
  std::string Printed() {
    char buf[256];
    ssize_t n = read(out[0], buf, sizeof(buf));
    return n > 0 ? std::string(buf, n) : "";
  }
};

// In this mode one character stands for a whole address: '1' becomes aa:bb:cc:dd:ee:01 as
// destination and 'b' the broadcast address as source. The EtherType and payload follow unchanged,
// so 6 bytes typed become 6 + 6 + 2 + 2 = 16.
TEST(StdIOTap, KeyboardDebugInput) {
  StdioRig rig("kbdbg");
  ASSERT_TRUE(rig.dev);
  ASSERT_EQ(write(rig.in[1], "1b\x08\x06hi", 6), 6);
  // Filled with 0x55 so that a byte the backend failed to set does not pass for a zero.
  std::vector<uint8_t> buf(128, 0x55);
  Result<size_t> n = ReadWithDeadline(rig.dev.get(), &buf, 18);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 16u);
  const uint8_t want[] = {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0x01, 0xff, 0xff,
                          0xff, 0xff, 0xff, 0xff, 0x08, 0x06, 'h',  'i'};
  EXPECT_EQ(std::vector<uint8_t>(buf.begin() + 18, buf.begin() + 34),
            std::vector<uint8_t>(want, want + 16));
}

TEST(StdIOTap, OutputFramings) {
  // dst ff:ff:ff:ff:ff:ff, src 02:00:00:00:00:03, EtherType 0x0800, payload "xy"
  std::vector<uint8_t> frame = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02, 0,
                                0,    0,    0,    0x03, 0x08, 0x00, 'x',  'y'};
  std::vector<uint8_t> buf(18, 0);
  buf.insert(buf.end(), frame.begin(), frame.end());
  // Compared after each write, headroom included, because the same buffer serves all cases and the
  // caller's frame must stay intact.
  const std::vector<uint8_t> before = buf;
  struct Case {
    std::string mode;
    std::string want;
  };
  // The lengths are given explicitly because the EtherType 0x0800 contains a zero byte, which
  // would end a plain C string. For "kbdbg" the broadcast destination shrinks to 'b' and the
  // source ending in 03 to '3'.
  const Case cases[] = {
      {"kbdbg", std::string("b3\x08\x00xy", 6)},
      {"noL2", std::string("\x08\x00xy", 4)},
      {"nochg", std::string(frame.begin(), frame.end())},
      {"NOL2", std::string(frame.begin(), frame.end())},  // case-sensitive: unchanged
  };
  for (const Case& c : cases) {
    // The mode is fixed when the backend is created, so each case needs a rig of its own.
    StdioRig rig(c.mode);
    ASSERT_TRUE(rig.dev);
    ASSERT_TRUE(rig.dev->Write(buf, 18).ok()) << c.mode;
    EXPECT_EQ(rig.Printed(), c.want) << c.mode;
    EXPECT_EQ(buf, before) << c.mode << " modified the caller's buffer";
  }
}

// Only EtherType and payload are typed here. The backend puts the broadcast address and its own
// address in front, turning 4 bytes into 16.
TEST(StdIOTap, NoL2InputSynthesisesAddresses) {
  StdioRig rig("noL2");
  ASSERT_TRUE(rig.dev);
  ASSERT_EQ(write(rig.in[1], "\x08\x06zz", 4), 4);
  std::vector<uint8_t> buf(128);
  Result<size_t> n = ReadWithDeadline(rig.dev.get(), &buf, 18);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 16u);
  const uint8_t want[] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02, 0,
                          0,    0,    0,    0x03, 0x08, 0x06, 'z',  'z'};
  EXPECT_EQ(std::vector<uint8_t>(buf.begin() + 18, buf.begin() + 34),
            std::vector<uint8_t>(want, want + 16));
}

// The rig keeps in[1] open, so the reader cannot be released by an end of input; only Close can do
// it.
TEST(StdIOTap, CloseReleasesBlockedReader) {
  StdioRig rig("nochg");
  ASSERT_TRUE(rig.dev);
  std::vector<uint8_t> buf(64);
  auto reader = std::async(std::launch::async, [&] { return rig.dev->Read(buf, 18); });
  std::this_thread::sleep_for(milliseconds(50));
  ASSERT_TRUE(rig.dev->Close().ok());
  ASSERT_EQ(reader.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(reader.get().status().code(), Status::Code::kClosed);
}

// A plain UDP socket on 127.0.0.1 standing in for the other program.
struct UdpPeer {
  int fd = -1;
  uint16_t port = 0;
  UdpPeer() {
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    // The socket was bound to port 0, so the system chose the port and getsockname is the way to
    // learn it.
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    // A datagram that never arrives makes Recv return "" after 5 seconds, which fails the
    // comparison instead of hanging the test.
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  }
  ~UdpPeer() { close(fd); }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port); }
  // Sends from the bound socket, so the receiver sees this peer's own port as the source and can
  // answer to it.
  void SendTo(uint16_t p, const std::string& s) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(p);
    sendto(fd, s.data(), s.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  }
  std::string Recv() {
    char buf[256];
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    return n > 0 ? std::string(buf, n) : "";
  }
};

// A default configuration leaves both addresses empty, and creation has to refuse that.
TEST(UdpSockTap, NeedsAnAddress) {
  InterfaceConf conf;
  EXPECT_EQ(CreateUDPSockTAP(1, conf).status().message(),
            "At least one of RecvAddr or SendAddr required.");
}

TEST(UdpSockTap, StaticSendAddrIgnoresOtherSenders) {
  UdpPeer target, stranger;
  InterfaceConf conf;
  // Port 0 lets the system pick a free one; this part only sends, so the number is not needed.
  conf.RecvAddr = "127.0.0.1:0";
  conf.SendAddr = target.addr();
  auto dev = CreateUDPSockTAP(1, conf);
  ASSERT_TRUE(dev.ok()) << dev.status().message();
  std::vector<uint8_t> frame = Bytes("....frame1");
  ASSERT_TRUE((*dev)->Write(frame, 4).ok());
  EXPECT_EQ(target.Recv(), "frame1");

  // Only SendAddr set: an ephemeral receive port, frames still go to SendAddr
  // after a datagram from elsewhere arrives.
  conf.RecvAddr = "";
  auto dev2 = CreateUDPSockTAP(1, conf);
  ASSERT_TRUE(dev2.ok());
  ASSERT_TRUE((*dev2)->Write(frame, 4).ok());
  sockaddr_in from{};
  socklen_t len = sizeof(from);
  char tmp[64];
  // Takes the datagram just written and learns from its source address which port the backend got.
  // It also empties the target's queue, so the Recv at the end can only see the later frame.
  ASSERT_GT(recvfrom(target.fd, tmp, sizeof(tmp), 0, reinterpret_cast<sockaddr*>(&from), &len), 0);
  uint16_t dev2_port = ntohs(from.sin_port);
  EXPECT_NE(dev2_port, 0);
  stranger.SendTo(dev2_port, "hello");
  std::vector<uint8_t> buf(64);
  // The stranger's datagram is still delivered; what stays fixed is where Write sends. Reading it
  // first makes sure the backend has seen another sender before the next Write.
  ASSERT_EQ(*ReadWithDeadline(dev2->get(), &buf, 18), 5u);
  ASSERT_TRUE((*dev2)->Write(frame, 4).ok());
  EXPECT_EQ(target.Recv(), "frame1");
}

TEST(UdpSockTap, RecvOnlyAnswersLastSender) {
  UdpPeer probe;
  // Find a free port for the backend.
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  uint16_t port = ntohs(a.sin_port);
  // Released so that the backend can bind the same port. The number must be known beforehand,
  // since this backend sends nothing that would reveal it until a datagram has reached it.
  close(s);

  InterfaceConf conf;
  conf.RecvAddr = "127.0.0.1:" + std::to_string(port);
  auto dev = CreateUDPSockTAP(1, conf);
  ASSERT_TRUE(dev.ok()) << dev.status().message();
  std::vector<uint8_t> frame = Bytes("..reply");
  // With no SendAddr and nothing received yet, Write has no destination and must fail.
  EXPECT_FALSE((*dev)->Write(frame, 2).ok());  // nobody to send to yet

  UdpPeer first, second;
  std::vector<uint8_t> buf(64);
  first.SendTo(port, "a");
  // The datagram is read before the reply is written, so the backend knows its sender by then.
  ASSERT_TRUE(ReadWithDeadline(dev->get(), &buf, 18).ok());
  ASSERT_TRUE((*dev)->Write(frame, 2).ok());
  EXPECT_EQ(first.Recv(), "reply");
  // A later sender replaces the earlier one: the next reply goes to `second`.
  second.SendTo(port, "b");
  ASSERT_TRUE(ReadWithDeadline(dev->get(), &buf, 18).ok());
  ASSERT_TRUE((*dev)->Write(frame, 2).ok());
  EXPECT_EQ(second.Recv(), "reply");
}

}  // namespace
}  // namespace bm::tap
