// The socket server backend: the four socket types in the three modes, the
// newest-client rule, clients that leave, and the safety of the socket
// files.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "tap/tap.h"

namespace bm::tap {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

struct SockType {
  const char* itype;
  const char* network;
  int type;
  bool keeps_boundaries() const { return type != SOCK_STREAM; }
  bool is_unix() const { return std::string(network) != "tcp"; }
  bool is_gram() const { return type == SOCK_DGRAM; }
};
const SockType kTypes[] = {
    {"tcpsock", "tcp", SOCK_STREAM},
    {"unixsock", "unix", SOCK_STREAM},
    {"unixgramsock", "unixgram", SOCK_DGRAM},
    {"unixpacketsock", "unixpacket", SOCK_SEQPACKET},
};

void PrintTo(const SockType& t, std::ostream* os) { *os << t.itype; }

enum class Mode { kListen, kConnect, kBoth };
const char* ModeName(Mode m) {
  return m == Mode::kListen ? "Listen" : m == Mode::kConnect ? "Connect" : "Both";
}

void SetTimeout(int fd, int ms) {
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

// Socket addresses of either kind, as configuration text and as sockaddr.
struct Addr {
  std::string text;
  sockaddr_storage sa{};
  socklen_t len = 0;
};

Addr UnixAddrAt(const std::string& path) {
  Addr a;
  a.text = path;
  auto* un = reinterpret_cast<sockaddr_un*>(&a.sa);
  un->sun_family = AF_UNIX;
  std::strncpy(un->sun_path, path.c_str(), sizeof(un->sun_path) - 1);
  a.len = sizeof(sockaddr_un);
  return a;
}

Addr LoopbackPort(uint16_t port) {
  Addr a;
  auto* in = reinterpret_cast<sockaddr_in*>(&a.sa);
  in->sin_family = AF_INET;
  in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  in->sin_port = htons(port);
  a.len = sizeof(sockaddr_in);
  a.text = "127.0.0.1:" + std::to_string(port);
  return a;
}

// Plays the local program on the other side of the backend, with unique
// socket paths in its own directory.
class Program {
 public:
  explicit Program(const SockType& t) : t_(t) {
    char tmpl[] = "/tmp/bmsock.XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  ~Program() {
    for (int fd : fds_) close(fd);
    std::string cmd = "rm -rf " + dir_;
    (void)!system(cmd.c_str());
  }

  // A fresh address nobody uses yet.
  Addr NewAddr() {
    if (t_.is_unix()) return UnixAddrAt(dir_ + "/s" + std::to_string(n_++));
    int s = socket(AF_INET, SOCK_STREAM, 0);
    Addr a = LoopbackPort(0);
    bind(s, reinterpret_cast<sockaddr*>(&a.sa), a.len);
    socklen_t len = a.len;
    getsockname(s, reinterpret_cast<sockaddr*>(&a.sa), &len);
    close(s);
    return LoopbackPort(ntohs(reinterpret_cast<sockaddr_in*>(&a.sa)->sin_port));
  }

  int Socket() {
    int fd = socket(t_.is_unix() ? AF_UNIX : AF_INET, t_.type | SOCK_CLOEXEC, 0);
    SetTimeout(fd, 5000);
    fds_.push_back(fd);
    return fd;
  }

  // Listens where the backend will connect (bound only, for datagrams).
  int Listen(const Addr& a) {
    int fd = Socket();
    EXPECT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&a.sa), a.len), 0) << strerror(errno);
    if (!t_.is_gram()) {
      EXPECT_EQ(listen(fd, 8), 0);
    }
    return fd;
  }
  // The connection the backend made to Listen's socket.  For datagrams the
  // bound socket itself, answering the backend once its first frame came.
  int Accept(int listener) {
    if (t_.is_gram()) return listener;
    int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    EXPECT_GE(fd, 0) << strerror(errno);
    SetTimeout(fd, 5000);
    fds_.push_back(fd);
    return fd;
  }

  // Connects as a client to the backend's RecvAddr.  A datagram client
  // binds a name of its own first so that it can be answered.
  int Connect(const Addr& a) {
    int fd = Socket();
    if (t_.is_gram()) {
      Addr self = NewAddr();
      EXPECT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&self.sa), self.len), 0);
    }
    EXPECT_EQ(connect(fd, reinterpret_cast<const sockaddr*>(&a.sa), a.len), 0) << strerror(errno);
    return fd;
  }

  void Close(int fd) {
    close(fd);
    std::erase(fds_, fd);
  }

  static void Send(int fd, const std::string& s) {
    ASSERT_EQ(send(fd, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size()))
        << strerror(errno);
  }
  // The next frame; "" on timeout, "EOF" when the backend closed the
  // connection.  A datagram socket that is not connected yet connects to
  // the sender (the backend), so that Send answers it.
  std::string Recv(int fd) {
    char buf[2048];
    sockaddr_storage from{};
    socklen_t len = sizeof(from);
    ssize_t n = recvfrom(fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n == 0 && !t_.is_gram()) return "EOF";
    if (n < 0) return errno == EAGAIN ? "" : std::string("error ") + strerror(errno);
    if (t_.is_gram() && len > sizeof(sa_family_t))
      connect(fd, reinterpret_cast<sockaddr*>(&from), len);
    return std::string(buf, static_cast<size_t>(n));
  }

  const std::string& dir() const { return dir_; }

 private:
  const SockType t_;
  std::string dir_;
  int n_ = 0;
  std::vector<int> fds_;
};

Result<std::unique_ptr<Device>> Create(const SockType& t, const std::string& recv,
                                       const std::string& send, bool log_internal = false) {
  InterfaceConf conf;
  conf.IType = t.itype;
  conf.Name = "sock0";
  conf.RecvAddr = recv;
  conf.SendAddr = send;
  LoggerInfo log;
  log.LogInternal = log_internal;
  return CreateDevice(1, conf, log);
}

// The next non-empty frame the backend reads, skipping the empty reads of
// "no client yet"; "" when nothing came within five seconds.
std::string ReadFrame(Device* d) {
  auto end = std::chrono::steady_clock::now() + seconds(5);
  std::vector<uint8_t> buf(2048);
  while (std::chrono::steady_clock::now() < end) {
    Result<size_t> n = d->Read(buf, 18);
    if (!n.ok()) return "error " + n.status().message();
    if (*n > 0) return std::string(buf.begin() + 18, buf.begin() + 18 + *n);
  }
  return "";
}

// Writes `s` as one frame at the engine's offset.
Result<size_t> WriteFrame(Device* d, const std::string& s) {
  std::vector<uint8_t> buf(18);
  buf.insert(buf.end(), s.begin(), s.end());
  return d->Write(buf, 18);
}

std::vector<Event> Drain(EventQueue* q) {
  std::vector<Event> out;
  while (auto e = q->GetFor(0)) out.push_back(*e);
  return out;
}

// --- the four types in the three modes ------------------------------------------------

class SockTapModes : public ::testing::TestWithParam<std::tuple<SockType, Mode>> {};

// Frames cross in both directions, on the connections each mode dictates;
// with both addresses every frame goes to SendAddr even though a client is
// connected to RecvAddr; after Close every call fails with "Tap closed".
TEST_P(SockTapModes, FramesFlowWhereTheModeSays) {
  const auto [t, mode] = GetParam();
  Program prog(t);
  Addr recv = prog.NewAddr(), send = prog.NewAddr();
  int target = -1;  // listening at SendAddr
  if (mode != Mode::kListen) target = prog.Listen(send);
  auto dev =
      Create(t, mode != Mode::kConnect ? recv.text : "", mode != Mode::kListen ? send.text : "");
  ASSERT_TRUE(dev.ok()) << dev.status().message();
  Device* d = dev->get();
  EXPECT_EQ(*d->MTU(), 1500);
  EXPECT_EQ(*d->Name(), "sock0");

  int client = -1;  // connected to RecvAddr
  int to_backend = -1, from_backend = -1;
  if (mode != Mode::kConnect) {
    client = prog.Connect(recv);
    to_backend = client;
    Program::Send(client, "hello");  // makes it the backend's client
    ASSERT_EQ(ReadFrame(d), "hello");
  }
  if (mode == Mode::kListen) {
    from_backend = client;
  } else {
    from_backend = prog.Accept(target);
    if (mode == Mode::kConnect) to_backend = from_backend;
  }

  ASSERT_TRUE(WriteFrame(d, "frame-out").ok());
  EXPECT_EQ(prog.Recv(from_backend), "frame-out");
  if (mode == Mode::kBoth) {
    SetTimeout(client, 200);
    EXPECT_EQ(prog.Recv(client), "") << "a frame went to the RecvAddr client";
  }

  Program::Send(to_backend, "frame-in-1");
  if (t.keeps_boundaries()) {
    // Back to back: still two frames.
    Program::Send(to_backend, "frame-in-2");
    EXPECT_EQ(ReadFrame(d), "frame-in-1");
    EXPECT_EQ(ReadFrame(d), "frame-in-2");
  } else {
    EXPECT_EQ(ReadFrame(d), "frame-in-1");
  }

  ASSERT_TRUE(d->Close().ok());
  std::vector<uint8_t> buf(64);
  EXPECT_EQ(d->Read(buf, 18).status().message(), "Tap closed");
  EXPECT_EQ(d->Read(buf, 18).status().code(), Status::Code::kClosed);
  EXPECT_EQ(WriteFrame(d, "late").status().message(), "Tap closed");
  EXPECT_EQ(Drain(d->Events()), (std::vector<Event>{EventUp, EventDown}));
  EXPECT_TRUE(d->Events()->closed());
  if (mode != Mode::kConnect && t.is_unix()) {
    struct stat st;
    EXPECT_NE(lstat(recv.text.c_str(), &st), 0) << "socket file left behind";
  }
  if (!t.is_gram()) {
    SetTimeout(from_backend, 2000);
    EXPECT_EQ(prog.Recv(from_backend), "EOF");
  }
}

// Close releases a reader blocked on a silent connection.
TEST_P(SockTapModes, CloseReleasesBlockedRead) {
  const auto [t, mode] = GetParam();
  Program prog(t);
  Addr recv = prog.NewAddr(), send = prog.NewAddr();
  if (mode != Mode::kListen) prog.Listen(send);
  auto dev =
      Create(t, mode != Mode::kConnect ? recv.text : "", mode != Mode::kListen ? send.text : "");
  ASSERT_TRUE(dev.ok()) << dev.status().message();
  if (mode != Mode::kConnect) prog.Connect(recv);
  std::vector<uint8_t> buf(64);
  auto reader = std::async(std::launch::async, [&] {
    for (;;) {
      Result<size_t> n = (*dev)->Read(buf, 18);
      if (!n.ok()) return n.status();
    }
  });
  std::this_thread::sleep_for(milliseconds(100));
  ASSERT_TRUE((*dev)->Close().ok());
  ASSERT_EQ(reader.wait_for(seconds(5)), std::future_status::ready);
  EXPECT_EQ(reader.get().message(), "Tap closed");
}

INSTANTIATE_TEST_SUITE_P(AllTypes, SockTapModes,
                         ::testing::Combine(::testing::ValuesIn(kTypes),
                                            ::testing::Values(Mode::kListen, Mode::kConnect,
                                                              Mode::kBoth)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).network) +
                                  ModeName(std::get<1>(info.param));
                         });

// --- listening: the newest client wins --------------------------------------------------

// A listening backend with its "Internal:" lines captured.
class SockTapServer : public ::testing::TestWithParam<SockType> {
 protected:
  void SetUp() override {
    recv_ = prog_.NewAddr();
    testing::internal::CaptureStdout();
    capturing_ = true;
    auto dev = Create(GetParam(), recv_.text, "", /*log_internal=*/true);
    ASSERT_TRUE(dev.ok()) << dev.status().message();
    dev_ = std::move(*dev);
  }
  void TearDown() override {
    if (dev_) dev_->Close().IgnoreError();
    Log();
  }
  // What was printed so far; ends the capture.
  std::string Log() {
    if (capturing_) log_ = testing::internal::GetCapturedStdout();
    capturing_ = false;
    return log_;
  }
  // A client that made itself known with one frame.
  int Client(const std::string& hello) {
    int c = prog_.Connect(recv_);
    Program::Send(c, hello);
    EXPECT_EQ(ReadFrame(d()), hello);
    return c;
  }
  Device* d() { return dev_.get(); }

  const SockType t_ = GetParam();
  Program prog_{GetParam()};
  Addr recv_;
  std::unique_ptr<Device> dev_;
  bool capturing_ = false;
  std::string log_;
};

TEST_P(SockTapServer, SecondClientReplacesTheFirst) {
  int first = Client("from-first");
  ASSERT_TRUE(WriteFrame(d(), "to-first").ok());
  ASSERT_EQ(prog_.Recv(first), "to-first");

  int second = Client("from-second");
  ASSERT_TRUE(WriteFrame(d(), "to-second").ok());
  EXPECT_EQ(prog_.Recv(second), "to-second");
  SetTimeout(first, 300);
  // The first connection was closed (a datagram sender just hears nothing).
  EXPECT_EQ(prog_.Recv(first), t_.is_gram() ? "" : "EOF");
  d()->Close().IgnoreError();
  std::string out = Log();
  EXPECT_NE(out.find("Internal: New connection accepted from "), std::string::npos) << out;
  EXPECT_NE(out.find(" closed due to new connection\n"), std::string::npos) << out;
}

// A client that leaves: reads are empty and frames are dropped without an
// error (no write failure per frame) until the next client connects.
TEST_P(SockTapServer, ClientLeavingDropsFramesUntilTheNext) {
  prog_.Close(Client("a"));
  // Writes find the peer gone first (EPIPE, ECONNRESET, ECONNREFUSED);
  // over TCP the first one may still leave before the peer's reset is back.
  Result<size_t> w = size_t{0};
  for (int i = 0; i < 3; ++i) {
    w = WriteFrame(d(), "lost");
    ASSERT_TRUE(w.ok()) << w.status().message();
  }
  EXPECT_EQ(*w, 0u);
  if (!t_.is_gram()) {
    std::vector<uint8_t> buf(64);
    Result<size_t> r = d()->Read(buf, 18);
    ASSERT_TRUE(r.ok()) << r.status().message();
    EXPECT_EQ(*r, 0u);
  }

  int next = Client("b");
  ASSERT_TRUE(WriteFrame(d(), "to-next").ok());
  EXPECT_EQ(prog_.Recv(next), "to-next");
  d()->Close().IgnoreError();
  std::string out = Log();
  EXPECT_NE(out.find("Internal: Connection closed: "), std::string::npos) << out;
}

// Frames written while connections are replaced never reach a descriptor
// number that was reused in the meantime (here: pipes opened right after
// each replacement).
TEST_P(SockTapServer, ReplacedConnectionNeverReachesAReusedDescriptor) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int i = 0; i < 3; ++i)
    writers.emplace_back([&] {
      while (!stop) (void)WriteFrame(d(), "x");
    });
  std::vector<int> pipes;
  for (int round = 0; round < 30; ++round) {
    Client("hi");
    for (int i = 0; i < 4; ++i) {
      int p[2];
      ASSERT_EQ(pipe2(p, O_NONBLOCK | O_CLOEXEC), 0);
      pipes.push_back(p[0]);
      pipes.push_back(p[1]);
    }
  }
  stop = true;
  for (auto& w : writers) w.join();
  d()->Close().IgnoreError();
  for (size_t i = 0; i < pipes.size(); i += 2) {
    char b;
    EXPECT_LT(read(pipes[i], &b, 1), 0) << "a frame went into a pipe";
    close(pipes[i]);
    close(pipes[i + 1]);
  }
}

INSTANTIATE_TEST_SUITE_P(AllTypes, SockTapServer, ::testing::ValuesIn(kTypes),
                         [](const auto& info) { return std::string(info.param.network); });

// --- creation ----------------------------------------------------------------------------

class SockTapCreate : public ::testing::TestWithParam<SockType> {};

TEST_P(SockTapCreate, ConnectingToNobodyFails) {
  const SockType t = GetParam();
  Program prog(t);
  Addr nobody = prog.NewAddr();
  auto dev = Create(t, "", nobody.text);
  ASSERT_FALSE(dev.ok());
  EXPECT_NE(dev.status().message().find("dial " + std::string(t.network)), std::string::npos)
      << dev.status().message();
  // Also with a listener: it is released again.
  Addr recv = prog.NewAddr();
  dev = Create(t, recv.text, nobody.text);
  ASSERT_FALSE(dev.ok());
  if (t.is_unix()) {
    struct stat st;
    EXPECT_NE(lstat(recv.text.c_str(), &st), 0);
  }
}

TEST_P(SockTapCreate, NeedsAnAddress) {
  EXPECT_EQ(Create(GetParam(), "", "").status().message(),
            "At least one of RecvAddr or SendAddr required.");
}

INSTANTIATE_TEST_SUITE_P(AllTypes, SockTapCreate, ::testing::ValuesIn(kTypes),
                         [](const auto& info) { return std::string(info.param.network); });

// --- Unix socket files ---------------------------------------------------------------------

class SockTapUnixFile : public ::testing::TestWithParam<SockType> {};

TEST_P(SockTapUnixFile, SocketIsOwnerOnly) {
  const SockType t = GetParam();
  Program prog(t);
  Addr recv = prog.NewAddr();
  mode_t old = umask(0);  // the widest mask a service could run with
  auto dev = Create(t, recv.text, "");
  umask(old);
  ASSERT_TRUE(dev.ok()) << dev.status().message();
  struct stat st;
  ASSERT_EQ(lstat(recv.text.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 077, 0u) << std::oct << st.st_mode;
}

TEST_P(SockTapUnixFile, StaleFileIsReplacedServedOneIsNot) {
  const SockType t = GetParam();
  Program prog(t);
  Addr path = prog.NewAddr();
  // Left behind by a process that died: the file stays, nobody serves it.
  int dead = prog.Listen(path);
  prog.Close(dead);
  auto dev = Create(t, path.text, "");
  ASSERT_TRUE(dev.ok()) << dev.status().message();

  int c = prog.Connect(path);
  Program::Send(c, "first");
  ASSERT_EQ(ReadFrame(dev->get()), "first");

  // A second node on the same path must neither take the first one's
  // socket nor disturb its client.
  auto other = Create(t, path.text, "");
  ASSERT_FALSE(other.ok());
  EXPECT_NE(other.status().message().find("in use"), std::string::npos) << other.status().message();
  Program::Send(c, "still-here");
  EXPECT_EQ(ReadFrame(dev->get()), "still-here");
  ASSERT_TRUE(WriteFrame(dev->get(), "to-client").ok());
  EXPECT_EQ(prog.Recv(c), "to-client");

  // Nor is anything that is not a socket removed.
  Addr plain = prog.NewAddr();
  int f = open(plain.text.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  close(f);
  EXPECT_FALSE(Create(t, plain.text, "").ok());
  struct stat st;
  EXPECT_EQ(lstat(plain.text.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

INSTANTIATE_TEST_SUITE_P(UnixTypes, SockTapUnixFile,
                         ::testing::Values(kTypes[1], kTypes[2], kTypes[3]),
                         [](const auto& info) { return std::string(info.param.network); });

// --- TCP and accept failures --------------------------------------------------------------

TEST(SockTapTcp, NonLoopbackListenerIsWarnedAbout) {
  testing::internal::CaptureStdout();
  auto lo = Create(kTypes[0], "127.0.0.1:0", "");
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(lo.ok()) << lo.status().message();
  EXPECT_EQ(out.find("WARNING"), std::string::npos) << out;

  testing::internal::CaptureStdout();
  auto any = Create(kTypes[0], ":0", "");
  out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(any.ok()) << any.status().message();
  EXPECT_NE(out.find("WARNING: tcpsock listens on :0, which is not a loopback address"),
            std::string::npos)
      << out;
}

// An accept that fails (here: no descriptor left) is logged and retried
// after a pause, not in a busy loop; the waiting client is served once
// descriptors are available again.
TEST(SockTapAccept, ErrorsAreRetriedAfterAPause) {
  const SockType t = kTypes[3];
  Program prog(t);
  Addr recv = prog.NewAddr();
  testing::internal::CaptureStdout();
  auto dev = Create(t, recv.text, "", /*log_internal=*/true);
  ASSERT_TRUE(dev.ok()) << dev.status().message();
  int client = prog.Socket();

  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  int next = dup(0);  // the lowest free number: everything below is in use
  close(next);
  rlimit tight = old;
  tight.rlim_cur = static_cast<rlim_t>(next);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  int rc = connect(client, reinterpret_cast<const sockaddr*>(&recv.sa), recv.len);
  std::this_thread::sleep_for(milliseconds(1500));
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
  ASSERT_EQ(rc, 0) << strerror(errno);

  Program::Send(client, "after");
  EXPECT_EQ(ReadFrame(dev->get()), "after");
  (*dev)->Close().IgnoreError();
  std::string out = testing::internal::GetCapturedStdout();
  size_t errors = 0;
  for (size_t p = out.find("Internal: Accept error "); p != std::string::npos;
       p = out.find("Internal: Accept error ", p + 1))
    errors++;
  EXPECT_GE(errors, 1u) << out;
  EXPECT_LE(errors, 3u) << out;
}

}  // namespace
}  // namespace bm::tap
