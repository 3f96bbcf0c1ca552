/*
 * Exercises the control socket from the line protocol up to the whole server. Protocol tests drive
 * a Uapi over a fake device, either through a socket pair served by a thread or by passing the
 * text of a set request directly. Socket tests open real Unix sockets in temporary directories,
 * and the server tests join both halves. Expected replies are compared byte for byte, so key order
 * and error codes are part of what is checked.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <thread>

#include "uapi/uapi_fake.h"
#include "uapi/uapi_listener.h"
#include "uapi/uapi_protocol.h"
#include "uapi/uapi_server.h"

namespace bm {
namespace {

using fake::FakeDevice;
using fake::FakePeer;
using fake::KeyOf;

// A client speaking the line protocol over a socket pair to IpcHandle.
class Conn {
 public:
  // The test keeps sv[0] and the thread owns sv[1]. The descriptor is copied into the lambda
  // because the array is gone once the constructor returns, and the thread closes it because
  // IpcHandle leaves that to its caller.
  explicit Conn(Uapi* u) {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    fd_ = sv[0];
    server_ = std::thread([u, s = sv[1]] {
      u->IpcHandle(s);
      close(s);
    });
  }
  // The shutdown has to come first: it gives IpcHandle an end of input, without which the join
  // would wait forever on a server still reading.
  ~Conn() {
    shutdown(fd_, SHUT_RDWR);
    server_.join();
    close(fd_);
  }
  // Returns false when the server has closed the connection.
  bool Send(const std::string& s) {
    // MSG_NOSIGNAL turns a write to a closed connection into a plain error; otherwise SIGPIPE
    // would end the whole test program.
    return send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == (ssize_t)s.size();
  }
  // Reads until the blank line that ends a reply, or the end of the connection.
  std::string Reply() {
    std::string out;
    char c;
    // Reading one byte at a time stops exactly after the blank line, for example at the end of
    // "errno=0\n\n", so nothing of a following reply is swallowed.
    while (out.size() < 2 || out.compare(out.size() - 2, 2, "\n\n") != 0) {
      if (read(fd_, &c, 1) != 1) break;
      out += c;
    }
    return out;
  }
  // An empty result means that the server closed the connection without answering.
  std::string Request(const std::string& s) {
    if (!Send(s)) return "";
    return Reply();
  }

 private:
  int fd_;
  std::thread server_;
};

// Values that are not set produce no lines at all, which leaves just the status.
TEST(Uapi, GetOnEmptyDeviceIsStatusAlone) {
  FakeDevice dev;
  Logger log;
  Uapi u(&dev, &log);
  Conn c(&u);
  EXPECT_EQ(c.Request("get=1\n\n"), "errno=0\n\n");
}

TEST(Uapi, GetReportsDeviceAndPeers) {
  FakeDevice dev;
  uint8_t raw[32];
  // The reply must show 64 ones, so FromBytes has to keep the bytes as given. Clamping would clear
  // the low three bits of the first byte and turn 11 into 10.
  std::memset(raw, 0x11, 32);
  dev.priv = NoisePrivateKey::FromBytes(raw);
  dev.port = 3001;
  dev.mark = 7;
  auto p = dev.Add(0xAB);
  p->endpoint = "10.0.0.1:3002";
  p->keepalive = 25;
  Logger log;
  Uapi u(&dev, &log);
  Conn c(&u);
  std::string hex11(64, '1'), hexab, zero(64, '0');
  for (int i = 0; i < 32; ++i) hexab += "ab";
  // The order of the lines is fixed by this comparison: device keys first, then the peer section
  // opened by its public_key, then the status.
  EXPECT_EQ(c.Request("get=1\n\n"),
            "private_key=" + hex11 +
                "\n"
                "listen_port=3001\nfwmark=7\n"
                "public_key=" +
                hexab + "\npreshared_key=" + zero +
                "\n"
                "protocol_version=1\nendpoint=10.0.0.1:3002\n"
                "last_handshake_time_sec=1700000000\nlast_handshake_time_nsec=123456789\n"
                "tx_bytes=1171\nrx_bytes=2171\npersistent_keepalive_interval=25\n"
                "allowed_ip=0.0.0.0/0\nallowed_ip=::/0\n"
                "errno=0\n\n");
}

// Builds a key in its wire form from one repeated byte: Hex(0x01) is "01" 32 times, the 64 digits
// a key needs.
std::string Hex(uint8_t b) {
  std::string s;
  for (int i = 0; i < 32; ++i) s += StrFormat("%02x", b);
  return s;
}

TEST(Uapi, MalformedRequestsGetTheirCodes) {
  struct Case {
    const char* name;
    std::string request;
    const char* reply;
  };
  // Numeric cases sit just past their limits: 4294967296 is 2^32, 65536 is 2^16, and /33 exceeds
  // the 32 bits of an IPv4 address. Most bad values give -22, while a line that does not split
  // properly gives -71. The preshared key "AAAA=" falls in the second group because of its extra
  // "=", whereas "zz" is merely a bad value.
  const Case cases[] = {
      {"get with trailing byte", "get=1\nx", "errno=-22\n\n"},
      {"port out of range", "set=1\nlisten_port=70000\n\n", "errno=-22\n\n"},
      {"port not a number", "set=1\nlisten_port=abc\n\n", "errno=-22\n\n"},
      {"fwmark out of range", "set=1\nfwmark=4294967296\n\n", "errno=-22\n\n"},
      {"unknown device key", "set=1\nfoo=1\n\n", "errno=-22\n\n"},
      {"replace_peers false", "set=1\nreplace_peers=false\n\n", "errno=-22\n\n"},
      {"bad private key", "set=1\nprivate_key=xyz\n\n", "errno=-22\n\n"},
      {"line without =", "set=1\nlisten_port\n\n", "errno=-71\n\n"},
      {"unknown peer", "set=1\npublic_key=" + Hex(0x42) + "\n\n", "errno=-55\n\n"},
      {"short public key", "set=1\npublic_key=abcd\n\n", "errno=-22\n\n"},
      {"base64 preshared key", "set=1\npublic_key=" + Hex(0x01) + "\npreshared_key=AAAA=\n\n",
       "errno=-71\n\n"},
      {"bad preshared key", "set=1\npublic_key=" + Hex(0x01) + "\npreshared_key=zz\n\n",
       "errno=-22\n\n"},
      {"bad endpoint", "set=1\npublic_key=" + Hex(0x01) + "\nendpoint=nohostport\n\n",
       "errno=-22\n\n"},
      {"keepalive range",
       "set=1\npublic_key=" + Hex(0x01) + "\npersistent_keepalive_interval=65536\n\n",
       "errno=-22\n\n"},
      {"bad allowed ip", "set=1\npublic_key=" + Hex(0x01) + "\nallowed_ip=1.2.3.4\n\n",
       "errno=-22\n\n"},
      {"allowed ip prefix too long",
       "set=1\npublic_key=" + Hex(0x01) + "\nallowed_ip=1.2.3.4/33\n\n", "errno=-22\n\n"},
      {"protocol version 2", "set=1\npublic_key=" + Hex(0x01) + "\nprotocol_version=2\n\n",
       "errno=-22\n\n"},
      {"remove maybe", "set=1\npublic_key=" + Hex(0x01) + "\nremove=maybe\n\n", "errno=-22\n\n"},
      {"update_only no", "set=1\npublic_key=" + Hex(0x01) + "\nupdate_only=no\n\n",
       "errno=-22\n\n"},
      {"replace_allowed_ips no", "set=1\npublic_key=" + Hex(0x01) + "\nreplace_allowed_ips=no\n\n",
       "errno=-22\n\n"},
      {"unknown peer key", "set=1\npublic_key=" + Hex(0x01) + "\nbogus=1\n\n", "errno=-22\n\n"},
      {"valid peer lines",
       "set=1\npublic_key=" + Hex(0x01) +
           "\nprotocol_version=1\nreplace_allowed_ips=true\nallowed_ip=10.0.0.0/8\n"
           "allowed_ip=fd00::/64\nendpoint=1.2.3.4:5\n\n",
       "errno=0\n\n"},
  };
  for (const auto& c : cases) {
    // A fresh device for each case keeps one request from affecting the next. Peer 0x01 must
    // exist, or the peer cases would stop at public_key with -55 before reaching the line under
    // test.
    FakeDevice dev;
    dev.Add(0x01);
    Logger log;
    Uapi u(&dev, &log);
    Conn conn(&u);
    // The get that follows also shows that a failed set consumes its closing blank line: left
    // unread, that "\n" would be taken as an invalid operation and close the connection.
    EXPECT_EQ(conn.Request(c.request), c.reply) << c.name;
    // The connection stays usable after a failed request.
    EXPECT_EQ(conn.Request("get=1\n\n").substr(0, 11), "public_key=") << c.name;
  }
}

// A set is not rolled back. fwmark=5 is applied, the port line fails and ends processing, and
// fwmark=6 is never reached, so the mark stays 5.
TEST(Uapi, PortFailureIs98AndEarlierLinesStay) {
  FakeDevice dev;
  dev.fail_port = true;
  Logger log;
  Uapi u(&dev, &log);
  Conn c(&u);
  EXPECT_EQ(c.Request("set=1\nfwmark=5\nlisten_port=4000\nfwmark=6\n\n"), "errno=-98\n\n");
  EXPECT_EQ(dev.mark, 5u);
}

TEST(Uapi, SetAppliesDeviceAndPeerKeys) {
  FakeDevice dev;
  auto p = dev.Add(0x01);
  dev.Add(0x02);
  Logger log;
  Uapi u(&dev, &log);
  Conn c(&u);
  std::string psk(64, '7');
  // Device keys must precede public_key, since the lines after it belong to that peer's section.
  EXPECT_EQ(c.Request("set=1\nprivate_key=" + std::string(64, '3') +
                      "\nlisten_port=3456\nfwmark=9\npublic_key=" + Hex(0x01) + "\npreshared_key=" +
                      psk + "\nendpoint=192.0.2.1:99\npersistent_keepalive_interval=10\n\n"),
            "errno=0\n\n");
  EXPECT_EQ(dev.port, 3456);
  EXPECT_EQ(dev.mark, 9u);
  // Clamping clears the low three bits of the first byte: 0x33 & 0xf8 is 0x30. The last byte is
  // altered too, so only the first two digits are compared.
  EXPECT_EQ(dev.priv.ToHex().substr(0, 2), "30");  // clamped 0x33
  EXPECT_EQ(p->psk.ToHex(), psk);
  EXPECT_EQ(p->endpoint, "192.0.2.1:99");
  EXPECT_EQ(p->keepalive, 10u);
  EXPECT_EQ(p->keepalives_sent, 1);  // from 0 to non-zero on an up device
  EXPECT_EQ(p->staged_sent, 0);      // a blank line ends without post-configuration

  // End of input instead of a blank line runs the post-configuration step.
  EXPECT_TRUE(
      u.IpcSetOperation("public_key=" + Hex(0x01) + "\npersistent_keepalive_interval=20\n").ok());
  // The text passed above has no blank line, so the section ended at end of input and the staged
  // packets were sent once.
  EXPECT_EQ(p->staged_sent, 1);
  EXPECT_EQ(p->keepalives_sent, 1);  // non-zero to non-zero: no extra keepalive

  // An all-zero private key is allowed (it removes the key).
  EXPECT_EQ(c.Request("set=1\nprivate_key=" + std::string(64, '0') + "\n\n"), "errno=0\n\n");
  EXPECT_TRUE(dev.priv.IsZero());

  // No peer sections follow, so replacing the peers leaves none, including 0x02, which no request
  // has named.
  EXPECT_EQ(c.Request("set=1\nreplace_peers=true\n\n"), "errno=0\n\n");
  EXPECT_TRUE(dev.peers.empty());
}

// The texts start without "set=1" because IpcSetOperation expects the operation line to be already
// consumed. None has a closing blank line, so each ends at end of input. The steps share one
// device and depend on each other's result, so their order matters.
TEST(Uapi, PeerSectionLifecycle) {
  FakeDevice dev;
  dev.Add(0x01);
  dev.configured = {0x05};
  Logger log;
  Uapi u(&dev, &log);

  // Our own key: parsed, nothing removed.
  EXPECT_TRUE(u.IpcSetOperation("public_key=" + Hex(0xEE) + "\nremove=true\nendpoint=bad\n").ok());
  // The remaining peer is 0x01. The call also succeeded despite "endpoint=bad", a value of the
  // kind that is refused for a real peer.
  EXPECT_EQ(dev.peers.size(), 1u);
  // Removing a real peer; later lines of the section change nothing.
  EXPECT_TRUE(
      u.IpcSetOperation("public_key=" + Hex(0x01) + "\nremove=true\nendpoint=1.1.1.1:1\n").ok());
  EXPECT_TRUE(dev.peers.empty());
  // A peer listed in the configuration is created.
  EXPECT_TRUE(u.IpcSetOperation("public_key=" + Hex(0x05) + "\nendpoint=1.1.1.1:1\n").ok());
  ASSERT_EQ(dev.peers.size(), 1u);
  EXPECT_EQ(dev.peers[0x05]->endpoint, "1.1.1.1:1");
  // update_only on an existing peer keeps it; on a newly created one removes it.
  EXPECT_TRUE(u.IpcSetOperation("public_key=" + Hex(0x05) + "\nupdate_only=true\n").ok());
  EXPECT_EQ(dev.peers.size(), 1u);
  // Emptying the map makes 0x05 unknown again, so the next request creates it afresh; that is the
  // case in which update_only removes the peer.
  dev.peers.clear();
  EXPECT_TRUE(
      u.IpcSetOperation("public_key=" + Hex(0x05) + "\nupdate_only=true\nendpoint=2.2.2.2:2\n")
          .ok());
  EXPECT_TRUE(dev.peers.empty());
}

TEST(Uapi, InvalidOperationClosesWithoutReply) {
  FakeDevice dev;
  Logger log;
  Uapi u(&dev, &log);
  // Each request needs its own connection because the server closes it after an invalid operation.
  // "set=1x" shows that the operation line must match in full, not just by prefix.
  for (const char* req : {"hello\n", "get=2\n\n", "set=1x\n", "\n"}) {
    Conn c(&u);
    EXPECT_EQ(c.Request(req), "") << req;
  }
  // An endless line is refused, not buffered.
  Conn c(&u);
  std::string big(kUapiMaxLine + 10, 'a');
  // Sent from a second thread because the write can block on a full socket buffer while this
  // thread waits for the close. The result is ignored, as the server may hang up before taking all
  // of it.
  std::thread w([&] { (void)c.Send(big); });
  EXPECT_EQ(c.Reply(), "");
  w.join();
}

TEST(Uapi, SetLineTooLongIsIOError) {
  FakeDevice dev;
  Logger log;
  Uapi u(&dev, &log);
  // With the "fwmark=" prefix the line is 7 bytes over the limit. Its value would also be out of
  // range, so getting the I/O code shows that the length is checked before the value is parsed.
  IPCError e = u.IpcSetOperation("fwmark=" + std::string(kUapiMaxLine, '1') + "\n");
  EXPECT_EQ(e.code, IpcErrorIO);
}

TEST(IpcError, TextAndQuoting) {
  IPCError e = IPCError::Make(-22, "x");
  EXPECT_EQ(e.Text(), "IPC error -22: x");
  // The quote and the newline get short escapes, while other control bytes become \x with two
  // digits.
  EXPECT_EQ(QuoteString("a\"b\n\x01"), "\"a\\\"b\\n\\x01\"");
  EXPECT_EQ(QuoteByte('x'), "'x'");
  EXPECT_EQ(QuoteByte(0), "'\\x00'");
}

class TempDir {
 public:
  TempDir() {
    // This has to be a writable array, since mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/bm-uapi-test-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::system(("rm -rf " + path_).c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Returns a connected descriptor that the caller must close, or -1 when nothing accepts
// connections at the path.
int Dial(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // Copying one byte less than the array holds leaves the zero from the initializer as terminator.
  std::strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

TEST(UAPIOpen, ModesStaleFileAndInUse) {
  TempDir tmp;
  // Neither a nor b exists yet, so UAPIOpen has to create both levels.
  std::string dir = tmp.path() + "/a/b";
  auto fd = UAPIOpen(dir, "n1");
  ASSERT_TRUE(fd.ok()) << fd.status().message();
  struct stat st;
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  std::string path = UAPISocketPath(dir, "n1");
  EXPECT_EQ(path, dir + "/n1.sock");
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // The mask 077 covers group and others, so only the owner may have access to the socket.
  EXPECT_EQ(st.st_mode & 077, 0u);

  // Served by someone: not taken over.
  auto again = UAPIOpen(dir, "n1");
  // The first descriptor is still open here, which is what makes the socket count as in use.
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.status().message(), "unix socket in use");

  // Stale file (nobody listening): replaced.
  close(*fd);
  // Closing a Unix socket does not remove its file, so the stale state exists without further
  // setup.
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  auto fresh = UAPIOpen(dir, "n1");
  ASSERT_TRUE(fresh.ok()) << fresh.status().message();
  close(*fresh);
}

TEST(ParseUAPIFd, Values) {
  EXPECT_EQ(*ParseUAPIFd("3"), 3);
  // 4294967296 is 2^32 and would become 0 if cut to 32 bits, so it must be rejected rather than
  // narrowed. "3 " checks that trailing characters are refused.
  for (const char* bad : {"", "-1", "x", "4294967296", "3 "})
    EXPECT_FALSE(ParseUAPIFd(bad).ok()) << bad;
}

TEST(UAPIListener, AcceptsAndStopsWhenFileDeleted) {
  TempDir tmp;
  auto fd = UAPIOpen(tmp.path(), "n2");
  ASSERT_TRUE(fd.ok());
  std::string path = UAPISocketPath(tmp.path(), "n2");
  auto l = UAPIListener::Listen(path, *fd);
  ASSERT_TRUE(l.ok()) << l.status().message();
  // The connect succeeds before Accept is called because the kernel queues it on the listening
  // socket.
  int c = Dial(path);
  ASSERT_GE(c, 0);
  auto a = (*l)->Accept();
  ASSERT_TRUE(a.ok());
  close(*a);
  close(c);

  // Unlinking does not disturb the listening descriptor itself, so Accept would go on waiting if
  // the file were not watched.
  unlink(path.c_str());
  auto e = (*l)->Accept();  // the watcher reports the deletion
  EXPECT_FALSE(e.ok());
  EXPECT_TRUE((*l)->Close().ok());
}

TEST(UAPIListener, CloseRemovesFileAndWakesAccept) {
  TempDir tmp;
  auto fd = UAPIOpen(tmp.path(), "n3");
  ASSERT_TRUE(fd.ok());
  std::string path = UAPISocketPath(tmp.path(), "n3");
  auto l = UAPIListener::Listen(path, *fd);
  ASSERT_TRUE(l.ok());
  std::thread t([&] { EXPECT_FALSE((*l)->Accept().ok()); });
  // Gives the thread time to block in Accept, so that Close has to wake it.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE((*l)->Close().ok());
  t.join();
  struct stat st;
  EXPECT_NE(lstat(path.c_str(), &st), 0);
  // A missing file cannot be watched.
  int fd2 = socket(AF_UNIX, SOCK_STREAM, 0);
  EXPECT_FALSE(UAPIListener::Listen(tmp.path() + "/missing.sock", fd2).ok());
}

TEST(UapiServer, ServesAndReportsDeletion) {
  TempDir tmp;
  FakeDevice dev;
  dev.port = 1234;
  Logger log;
  Uapi u(&dev, &log);
  // Atomic because the callback runs on the accept thread while the test polls the value.
  std::atomic<int> errors{0};
  // A value inherited from the environment would make Start use that descriptor instead of
  // creating the socket.
  unsetenv("BM_UAPI_FD");
  auto s = UapiServer::Start(tmp.path(), "n4", &u, &log, [&](const Status&) { ++errors; });
  ASSERT_TRUE(s.ok()) << s.status().message();
  std::string path = UAPISocketPath(tmp.path(), "n4");
  int c = Dial(path);
  ASSERT_GE(c, 0);
  // Both requests go out in one write, so the second is lost unless the server keeps its read
  // buffer from one operation to the next.
  std::string req = "get=1\n\nget=1\n\n";
  ASSERT_EQ(write(c, req.data(), req.size()), (ssize_t)req.size());
  std::string got;
  char buf[256];
  // A read may return any part of the stream, so the loop collects until both replies are in: 26
  // bytes each, 52 in total.
  while (got.size() < 2 * std::string("listen_port=1234\nerrno=0\n\n").size()) {
    ssize_t r = read(c, buf, sizeof(buf));
    if (r <= 0) break;
    got.append(buf, r);
  }
  EXPECT_EQ(got, "listen_port=1234\nerrno=0\n\nlisten_port=1234\nerrno=0\n\n");

  unlink(path.c_str());
  // Waits at most 200 times 10 ms, about two seconds, and leaves early once the error arrives.
  for (int i = 0; i < 200 && errors == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(errors.load(), 1);
  // Stopping ends the open connection too.
  (*s)->Stop();
  // The connection outlived the accept error; a read of 0 shows that Stop has now ended it from
  // the server's side.
  EXPECT_EQ(read(c, buf, sizeof(buf)), 0);
  close(c);
}

TEST(UapiServer, InheritedDescriptor) {
  TempDir tmp;
  FakeDevice dev;
  dev.port = 77;
  Logger log;
  Uapi u(&dev, &log);
  // A socket opened by someone else (a service manager, say) and handed
  // down by number.
  auto fd = UAPIOpen(tmp.path(), "inh");
  ASSERT_TRUE(fd.ok());
  setenv("BM_UAPI_FD", std::to_string(*fd).c_str(), 1);
  // The directory and name must match those used to open the socket, since the listener watches
  // the path built from them. A null callback is allowed: the accept loop tests it before calling.
  auto s = UapiServer::Start(tmp.path(), "inh", &u, &log, nullptr);
  // Cleared before the assertion, so that a failure here cannot leave the variable set for later
  // tests.
  unsetenv("BM_UAPI_FD");
  ASSERT_TRUE(s.ok()) << s.status().message();
  int c = Dial(UAPISocketPath(tmp.path(), "inh"));
  ASSERT_GE(c, 0);
  std::string req = "get=1\n\n";
  ASSERT_EQ(write(c, req.data(), req.size()), (ssize_t)req.size());
  std::string got;
  char buf[256];
  while (got.find("\n\n") == std::string::npos) {
    ssize_t r = read(c, buf, sizeof(buf));
    if (r <= 0) break;
    got.append(buf, r);
  }
  EXPECT_EQ(got, "listen_port=77\nerrno=0\n\n");
  close(c);
  (*s)->Stop();

  // A malformed number is an error, and nothing is created.
  setenv("BM_UAPI_FD", "x", 1);
  EXPECT_FALSE(UapiServer::Start(tmp.path(), "inh2", &u, &log, nullptr).ok());
  unsetenv("BM_UAPI_FD");
}

}  // namespace
}  // namespace bm
