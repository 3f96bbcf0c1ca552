/*
 * Builds small overlay networks from Linux network namespaces joined by veth links, and runs the
 * real executables inside them. Setup goes through shell commands run by Sh; long-running programs
 * are Process objects whose output goes to a log file, and that log is how callers learn that a
 * program is ready. LineNetwork and ImpairedLine lay out links, keys and next-hop tables in their
 * constructors, then Start writes the configurations and launches the nodes, so a spec has to be
 * changed before Start. Names and files derive from tags and node names, which must be distinct
 * within a test.
 */
#include "e2e_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "noise/keys.h"

extern char** environ;

namespace bm::e2e {

using Clock = std::chrono::steady_clock;

// The subshell makes the redirection cover a whole list such as "a && b", while a redirection
// inside `cmd` still wins. Output is appended to `out`, never cleared first. Returns -1 if the
// shell could not be started or waited for, and 128 plus the signal number for a death by signal,
// so SIGKILL gives 137.
int Sh(const std::string& cmd, std::string* out) {
  std::string full = "(" + cmd + ") 2>&1";
  FILE* f = popen(full.c_str(), "r");
  if (!f) return -1;
  char buf[4096];
  size_t n;
  // Reads to the end even when `out` is null, so the command neither blocks on a full pipe nor
  // dies of a closed one.
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) {
    if (out) out->append(buf, n);
  }
  int st = pclose(f);
  if (st == -1) return -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

bool CanUseNetns(std::string* why) {
  if (geteuid() != 0) {
    *why = "needs root";
    return false;
  }
  if (access("/dev/net/tun", R_OK | W_OK) != 0) {
    *why = "no /dev/net/tun";
    return false;
  }
  // Root inside a container may still lack the right to create namespaces, so the only reliable
  // check is to make one and delete it again.
  std::string name = UniqueName("probe");
  if (Sh("ip netns add " + name) != 0) {
    *why = "cannot create network namespaces";
    return false;
  }
  Sh("ip netns del " + name);
  return true;
}

// The process ID keeps parallel test runs apart, and the modulo limits it to five digits: tag
// "cta" in process 123456 gives "bmcta23456". The same tag gives the same name throughout a
// process, so two live namespaces need different tags.
std::string UniqueName(const std::string& tag) {
  return "bm" + tag + std::to_string(getpid() % 100000);
}

TempDir::TempDir() {
  char tmpl[] = "/tmp/bm-e2e-XXXXXX";
  char* p = mkdtemp(tmpl);
  path_ = p ? p : "/tmp";
  chmod(path_.c_str(), 0755);
}

TempDir::~TempDir() {
  // The prefix check keeps the fallback path "/tmp", used when mkdtemp fails, from being deleted.
  if (path_.rfind("/tmp/bm-e2e-", 0) == 0) Sh("rm -rf '" + path_ + "'");
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::trunc);
  f << text;
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

Netns::Netns(const std::string& tag) : name_(UniqueName(tag)) {
  Sh("ip netns del " + name_);  // left over from a killed run
  std::string out;
  int rc = Sh("ip netns add " + name_, &out);
  EXPECT_EQ(rc, 0) << out;
  Exec("ip link set lo up");
}

Netns::~Netns() { Sh("ip netns del " + name_); }

// The single quotes pass pipes, redirections and && lists to the shell inside the namespace
// instead of the outer one. A single quote in `cmd` ends the quoting rather than nesting.
int Netns::Exec(const std::string& cmd, std::string* out) const {
  return Sh("ip netns exec " + name_ + " sh -c '" + cmd + "'", out);
}

// Runs `fn` in a forked child, because setns would otherwise move the calling thread of the test
// itself. Only the bool comes back, through the exit status; anything `fn` changes in memory is
// lost. Failure to enter the namespace also reads as false.
bool InNetns(const Netns& ns, const std::function<bool()>& fn) {
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    int fd = open(("/var/run/netns/" + ns.name()).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) _exit(2);
    _exit(fn() ? 0 : 1);
  }
  int st = 0;
  while (waitpid(pid, &st, 0) < 0) {
    // A signal may interrupt the wait while the child is still running; only other errors give up.
    if (errno != EINTR) return false;
  }
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// Joins two namespaces with a veth pair and brings up both ends. The addresses need a prefix
// length such as /24, which also creates the route to the other end.
void Link(const Netns& a, const std::string& if_a, const std::string& addr_a, const Netns& b,
          const std::string& if_b, const std::string& addr_b) {
  std::string out;
  // Each end is created directly in its own namespace, so names such as "veth-r" can be used in
  // many namespaces without clashing on the host.
  int rc = Sh("ip link add " + if_a + " netns " + a.name() + " type veth peer name " + if_b +
                  " netns " + b.name(),
              &out);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_EQ(
      a.Exec("ip addr add " + addr_a + " dev " + if_a + " && ip link set " + if_a + " up", &out), 0)
      << out;
  EXPECT_EQ(
      b.Exec("ip addr add " + addr_b + " dev " + if_b + " && ip link set " + if_b + " up", &out), 0)
      << out;
}

// Starts the program and returns at once, without waiting until it is ready; callers use
// WaitForLog for that. An empty `netns` runs it in the caller's namespace. `env` is laid over the
// inherited environment.
Process::Process(const std::string& netns, const std::vector<std::string>& argv,
                 const std::map<std::string, std::string>& env, const std::string& log_path)
    : log_path_(log_path) {
  std::vector<std::string> args;
  if (!netns.empty()) args = {"ip", "netns", "exec", netns};
  args.insert(args.end(), argv.begin(), argv.end());
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    std::string k = kv.substr(0, kv.find('='));
    // Inherited values that `env` replaces are left out, so that no variable appears twice with
    // the old value found first.
    if (!env.count(k)) envs.push_back(kv);
  }
  for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
  // These arrays point into the strings of args and envs, so neither may change from here on. They
  // are filled before the fork, which leaves the child only system calls to make.
  std::vector<char*> cargs, cenv;
  for (auto& s : args) cargs.push_back(s.data());
  cargs.push_back(nullptr);
  for (auto& s : envs) cenv.push_back(s.data());
  cenv.push_back(nullptr);
  // Truncation matters when a node is restarted on the same path: WaitForLog must not match a line
  // from the earlier run.
  int fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
  pid_ = fork();
  if (pid_ == 0) {
    dup2(devnull, 0);
    dup2(fd, 1);
    dup2(fd, 2);
    // Searches PATH, since "ip" and "timeout" are given without a directory.
    execvpe(cargs[0], cargs.data(), cenv.data());
    _exit(127);
  }
  close(fd);
  close(devnull);
}

Process::~Process() {
  if (Running()) {
    Signal(SIGKILL);
    Wait(10);
  }
}

std::string Process::Log() const { return ReadFile(log_path_); }

// More than a query: it reaps the child once it has ended and stores its status for Wait. After
// that the process ID may be reused by the system, so reaped_ stops any further use of it.
bool Process::Running() {
  if (reaped_ || pid_ <= 0) return false;
  int st;
  pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    reaped_ = true;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return false;
  }
  return true;
}

bool Process::WaitForLog(const std::string& needle, double timeout_s) {
  auto end = Clock::now() + std::chrono::duration<double>(timeout_s);
  while (Clock::now() < end) {
    if (Log().find(needle) != std::string::npos) return true;
    // The program may have written the text between the first look and its exit, so the log is
    // read once more.
    if (!Running()) return Log().find(needle) != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

void Process::Signal(int sig) {
  // Without these checks a signal could hit a stranger that got the reused ID, or, with -1 after a
  // failed fork, every process the test may signal.
  if (!reaped_ && pid_ > 0) kill(pid_, sig);
}

// Returns the exit status coded as in Sh, or -1 on timeout, in which case the process is left
// running.
int Process::Wait(double timeout_s) {
  auto end = Clock::now() + std::chrono::duration<double>(timeout_s);
  while (Running()) {
    if (Clock::now() >= end) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return status_;
}

KeyPair NewKeyPair() {
  auto kp = RandomKeyPair();
  EXPECT_TRUE(kp.ok());
  return {kp->first.ToBase64(), kp->second.ToBase64()};
}

std::string OverlayIP(uint16_t id) { return "10.144.0." + std::to_string(id); }

// Writes the complete configuration of one edge. Indentation carries the structure, so a new key
// has to match the spaces of its section. Strings are inserted without escaping; post_script
// stands in single quotes and must therefore hold none of its own.
std::string EdgeYaml(const EdgeSpec& s) {
  std::ostringstream y;
  y << "Interface:\n"
    << "  IType: " << s.itype << "\n"
    << "  Name: " << s.ifname << "\n"
    << "  MacAddrPrefix: \"02:42\"\n"
    << "  IPv4CIDR: " << s.ipv4_cidr << "\n"
    << "  MTU: 1404\n"
    << "  L2HeaderMode: nochg\n"
    << "NodeID: " << s.id << "\n"
    << "NodeName: " << s.name << "\n"
    << "PostScript: '" << s.post_script << "'\n"
    << "DefaultTTL: " << s.default_ttl << "\n"
    << "L2FIBTimeout: " << s.l2fib_timeout << "\n"
    << "PrivKey: " << s.key.priv << "\n"
    << "ListenPort: " << s.listen_port << "\n"
    << "DisabledAf:\n  IPv4: " << (s.disable_v4 ? "true" : "false") << "\n  IPv6: false\n"
    << "AfPrefer: 4\n"
    << "LogLevel:\n"
    << "  LogLevel: " << s.log_level << "\n"
    << "  LogTransit: " << (s.log_transit ? "true" : "false") << "\n  LogNormal: false\n"
    << "  LogControl: " << (s.log_control ? "true" : "false") << "\n"
    << "  LogInternal: " << (s.log_internal ? "true" : "false") << "\n"
    << "  LogNTP: false\n"
    << "DynamicRoute:\n"
    << "  SendPingInterval: 16\n  PeerAliveTimeout: 70\n  TimeoutCheckInterval: 20\n"
    << "  ConnNextTry: 5\n  DupCheckTimeout: " << s.dup_check_timeout << "\n"
    << "  AdditionalCost: 10\n"
    << "  DampingFilterRadius: 4\n  SaveNewPeers: false\n"
    << "  SuperNode:\n    UseSuperNode: " << (s.use_super ? "true" : "false") << "\n"
    << "    EndpointV4: \"" << s.super_v4 << "\"\n    PubKeyV4: \"" << s.super_pub4 << "\"\n"
    << "    EndpointV6: \"" << s.super_v6 << "\"\n    PubKeyV6: \"" << s.super_pub6 << "\"\n"
    << "    SuperNodeInfoTimeout: 50\n"
    << "  P2P:\n    UseP2P: false\n    SendPeerInterval: 20\n"
    << "    GraphRecalculateSetting:\n      StaticMode: true\n      JitterTolerance: 50\n"
    << "      JitterToleranceMultiplier: 1.1\n      TimeoutCheckInterval: 5\n      "
       "RecalculateCoolDown: 5\n"
    << "  NTPConfig:\n    UseNTP: false\n"
    << "NextHopTable:\n";
  // Read as table[source][destination] = next hop.
  for (const auto& [src, row] : s.nhtable) {
    y << "  " << src << ":\n";
    for (const auto& [dst, nh] : row) y << "    " << dst << ": " << nh << "\n";
  }
  // An explicit empty map, because a key with nothing below it would be null in YAML; the peer
  // list below does the same with [].
  if (s.nhtable.empty()) y << "  {}\n";
  y << "ResetEndPointInterval: 600\n";
  y << "Peers:\n";
  for (const auto& p : s.peers) {
    y << "  - NodeID: " << p.id << "\n"
      << "    PubKey: " << p.pub << "\n"
      << "    PSKey: \"" << p.psk << "\"\n"
      << "    EndPoint: \"" << p.endpoint << "\"\n"
      << "    PersistentKeepalive: 0\n"
      << "    Static: true\n";
  }
  if (s.peers.empty()) y << "  []\n";
  return y.str();
}

// Sends one request over a Unix socket and returns the reply. An empty string means that
// connecting or sending failed; after a read error or timeout, whatever has arrived so far is
// returned.
std::string UapiRequest(const std::string& path, const std::string& request) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The structure was zeroed and the last byte is never written, so the path stays terminated.
  std::strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    close(fd);
    return "";
  }
  // Limits each read to 5 seconds, not the whole exchange.
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  // MSG_NOSIGNAL turns a closed connection into an error return; SIGPIPE would end the test
  // process.
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    close(fd);
    return "";
  }
  // The request is complete: the server sees the end of input after it.
  shutdown(fd, SHUT_WR);
  std::string out;
  char buf[4096];
  for (;;) {
    // A reply ends with the status line and a blank line.
    size_t e = out.rfind("errno=");
    // Ends on a complete reply, for example "errno=0\n\n", without waiting for the server to close
    // the connection.
    if (e != std::string::npos && out.size() >= 2 && out.compare(out.size() - 2, 2, "\n\n") == 0 &&
        e < out.size() - 2)
      break;
    ssize_t r = read(fd, buf, sizeof(buf));
    if (r <= 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  close(fd);
  return out;
}

// Keeps the order of the lines and repeated keys, which a map would lose. Lines without '=' are
// skipped, blank ones included.
std::vector<std::pair<std::string, std::string>> ParseKV(const std::string& reply) {
  std::vector<std::pair<std::string, std::string>> kv;
  std::istringstream in(reply);
  std::string line;
  while (std::getline(in, line)) {
    // Splitting at the first '=' leaves base64 padding in the value: "k=ab==" gives "k" and
    // "ab==".
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    kv.emplace_back(line.substr(0, eq), line.substr(eq + 1));
  }
  return kv;
}

std::string Binary() {
  const char* b = std::getenv("BM_BINARY_OVERRIDE");
  // A variable that is set but empty counts as not set.
  return b && *b ? b : BM_BINARY;
}

std::string CtlBinary() { return BM_CTL_BINARY; }

// Writes the configuration and launches the node. The YAML file, log and socket directory are all
// named after spec.name inside the shared `dir`, so two edges there need different names. The node
// may not be listening yet when this returns.
Edge::Edge(const Netns& ns, const TempDir& dir, const EdgeSpec& spec,
           const std::map<std::string, std::string>& env)
    : spec_(spec), uapi_dir_(dir.File("uapi-" + spec.name)) {
  std::string cfg = dir.File(spec.name + ".yaml");
  WriteFile(cfg, EdgeYaml(spec));
  std::map<std::string, std::string> e = env;
  // Set after copying `env`, so it replaces any value given there and UapiPath stays right.
  e["BM_UAPI_DIR"] = uapi_dir_;
  std::vector<std::string> argv{Binary(), "-mode", "edge", "-config", cfg};
  argv.insert(argv.end(), spec.extra_args.begin(), spec.extra_args.end());
  proc_ = std::make_unique<Process>(ns.name(), argv, e, dir.File(spec.name + ".log"));
}

std::string Edge::UapiPath() const { return uapi_dir_ + "/" + spec_.name + ".sock"; }

// Lays out A - B - C, with B in the middle holding one address on each link. A and C share no link
// and are not peers of each other, so traffic between them has to be relayed by B. Nothing is
// started here.
LineNetwork::LineNetwork(const std::string& tag, bool extra_peer) {
  for (int i = 0; i < 3; ++i) ns_[i] = std::make_unique<Netns>(tag + static_cast<char>('a' + i));
  Link(*ns_[0], "veth-ab", std::string(kA) + "/24", *ns_[1], "veth-ba", std::string(kB1) + "/24");
  Link(*ns_[1], "veth-bc", std::string(kB2) + "/24", *ns_[2], "veth-cb", std::string(kC) + "/24");
  const char* names[3] = {"nodeA", "nodeB", "nodeC"};
  for (int i = 0; i < 3; ++i) {
    specs_[i].name = names[i];
    specs_[i].id = static_cast<uint16_t>(i + 1);
    specs_[i].key = NewKeyPair();
  }
  KeyPair d = NewKeyPair();
  // The first spec's port goes into every peer endpoint, so the nodes must share one listen port,
  // and changing it later does not update the endpoints.
  std::string port = ":" + std::to_string(specs_[0].listen_port);
  specs_[0].peers = {{2, specs_[1].key.pub, std::string(kB1) + port}};
  specs_[1].peers = {{1, specs_[0].key.pub, std::string(kA) + port},
                     {3, specs_[2].key.pub, std::string(kC) + port}};
  specs_[2].peers = {{2, specs_[1].key.pub, std::string(kB2) + port}};
  // Node 1 reaches 3 through 2 and node 3 reaches 1 through 2; all other entries name the
  // destination itself.
  std::map<uint16_t, std::map<uint16_t, uint16_t>> nh = {
      {1, {{2, 2}, {3, 2}}}, {2, {{1, 1}, {3, 3}}}, {3, {{1, 2}, {2, 2}}}};
  if (extra_peer) {
    // Node 4 hangs off B at an address where nobody answers.
    specs_[1].peers.push_back({4, d.pub, "10.201.1.99" + port});
    // Nodes 1 and 3 send traffic for 4 to node 2, which alone has it as a peer.
    nh[1][4] = 2;
    nh[2][4] = 4;
    nh[3][4] = 2;
    nh[4] = {{1, 2}, {2, 2}, {3, 2}};
  }
  // Every node gets the whole table, including the rows of the others.
  for (auto& s : specs_) s.nhtable = nh;
}

bool LineNetwork::Start(const std::map<std::string, std::string>& env) {
  // All nodes are launched before any is waited for, so they start side by side and the peers can
  // answer each other.
  for (int i = 0; i < 3; ++i) edges_[i] = std::make_unique<Edge>(*ns_[i], dir_, specs_[i], env);
  for (int i = 0; i < 3; ++i) {
    if (!edges_[i]->proc().WaitForLog("UAPI listener started", 20)) {
      ADD_FAILURE() << specs_[i].name << " did not start:\n" << edges_[i]->proc().Log();
      return false;
    }
  }
  return true;
}

std::string ToolPath(const std::string& name) { return std::string(BM_TOOL_DIR) + "/" + name; }

// Runs the relay tool in `ns` between two peers, with one listening address for each side. The
// constructor blocks until the tool reports itself ready or 10 seconds pass; ready() tells which.
ImpairRelay::ImpairRelay(const Netns& ns, const TempDir& dir, const std::string& tag,
                         const std::string& a, const std::string& a_peer, const std::string& b,
                         const std::string& b_peer, const std::vector<std::string>& options)
    : control_path_(dir.File(tag + ".ctl")) {
  std::vector<std::string> argv = {ToolPath("impair_relay"),
                                   "--a",
                                   a,
                                   "--a-peer",
                                   a_peer,
                                   "--b",
                                   b,
                                   "--b-peer",
                                   b_peer,
                                   "--control",
                                   control_path_};
  argv.insert(argv.end(), options.begin(), options.end());
  proc_ = std::make_unique<Process>(ns.name(), argv, std::map<std::string, std::string>{},
                                    dir.File(tag + ".log"));
  ready_ = proc_->WaitForLog("impair_relay ready", 10);
}

// Runs the same tool a second time as a client of the control path. A reply starting with "error"
// is returned even though the client failed, so callers can tell a refusal from an empty string,
// which means that no usable answer came.
std::string ImpairRelay::Control(const std::string& line) const {
  std::string out;
  if (Sh(ToolPath("impair_relay") + " --send " + control_path_ + " '" + line + "'", &out) != 0 &&
      out.rfind("error", 0) != 0)
    return "";
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// The added spaces make only whole names match, so "dropped" is not found inside "undropped".
// Returns -1 for an unknown counter.
long long ImpairRelay::Counter(const std::string& name) const {
  std::string stats = " " + Control("stats") + " ";
  auto at = stats.find(" " + name + "=");
  if (at == std::string::npos) return -1;
  // Skips the space, the name and '='. In " sent=5 dropped=2 " the match for "dropped" is at 7,
  // and 7 + 7 + 2 = 16 is the digit 2.
  return atoll(stats.c_str() + at + name.size() + 2);
}

namespace {
// Underlay subnet 10.201.k.0/24 between an edge (.1) and a relay (.2):
// k = 2i+1 joins edge i to relay i, k = 2i+2 joins relay i to edge i+1.
std::string LineAddr(int k, int host) {
  return "10.201." + std::to_string(k) + "." + std::to_string(host);
}
}  // namespace

// Lays out a line of edges with a relay between each two neighbours, so 3 edges get 2 relays.
// Edges talk only to relay addresses, which puts all underlay traffic under the relays' control.
ImpairedLine::ImpairedLine(const std::string& tag, int edges,
                           const std::vector<std::string>& relay_options)
    : relay_options_(relay_options), specs_(edges) {
  for (int i = 0; i < edges; ++i) {
    edge_ns_.push_back(std::make_unique<Netns>(tag + static_cast<char>('a' + i)));
    specs_[i].name = "node" + std::string(1, static_cast<char>('A' + i));
    specs_[i].id = static_cast<uint16_t>(i + 1);
    specs_[i].key = NewKeyPair();
  }
  for (int i = 0; i + 1 < edges; ++i) {
    // Edges take letters and relays digits after the tag, so their namespace names cannot clash.
    relay_ns_.push_back(std::make_unique<Netns>(tag + static_cast<char>('0' + i)));
    Link(*edge_ns_[i], "veth-r", LineAddr(2 * i + 1, 1) + "/24", *relay_ns_[i], "veth-l",
         LineAddr(2 * i + 1, 2) + "/24");
    Link(*relay_ns_[i], "veth-r", LineAddr(2 * i + 2, 2) + "/24", *edge_ns_[i + 1], "veth-l",
         LineAddr(2 * i + 2, 1) + "/24");
  }
  std::string port = ":" + std::to_string(specs_[0].listen_port);
  std::map<uint16_t, std::map<uint16_t, uint16_t>> nh;
  // The next hop is the neighbour one step towards the destination: from 1 to 3 it is 2, and from
  // 3 to 1 it is 2 as well.
  for (int s = 1; s <= edges; ++s)
    for (int d = 1; d <= edges; ++d)
      if (s != d) nh[s][d] = static_cast<uint16_t>(d > s ? s + 1 : s - 1);
  for (int i = 0; i < edges; ++i) {
    // Each peer entry pairs the neighbour's key with the relay's address. The left neighbour is
    // reached through relay i-1, whose right side lies in subnet 2i on port 7002; the right one
    // through relay i, in subnet 2i+1 on port 7001. Start has to use the same numbers.
    if (i > 0)
      specs_[i].peers.push_back(
          {static_cast<uint16_t>(i), specs_[i - 1].key.pub, LineAddr(2 * i, 2) + ":7002"});
    if (i + 1 < edges)
      specs_[i].peers.push_back(
          {static_cast<uint16_t>(i + 2), specs_[i + 1].key.pub, LineAddr(2 * i + 1, 2) + ":7001"});
    specs_[i].nhtable = nh;
  }
}

bool ImpairedLine::Start() {
  std::string port = ":" + std::to_string(specs_[0].listen_port);
  // Relays come first and must be ready, because they hold the endpoints the edges send to from
  // the moment they start.
  for (size_t i = 0; i < relay_ns_.size(); ++i) {
    relays_.push_back(std::make_unique<ImpairRelay>(
        *relay_ns_[i], dir_, "relay" + std::to_string(i), LineAddr(2 * i + 1, 2) + ":7001",
        LineAddr(2 * i + 1, 1) + port, LineAddr(2 * i + 2, 2) + ":7002",
        LineAddr(2 * i + 2, 1) + port, relay_options_));
    if (!relays_.back()->ready()) {
      ADD_FAILURE() << "relay " << i << " did not start:\n" << relays_.back()->proc().Log();
      return false;
    }
  }
  // Gives every edge an empty slot up front; Logs skips those still null if starting stops early.
  edges_.resize(specs_.size());
  for (size_t i = 0; i < specs_.size(); ++i)
    edges_[i] = std::make_unique<Edge>(*edge_ns_[i], dir_, specs_[i]);
  for (size_t i = 0; i < specs_.size(); ++i) {
    if (!edges_[i]->proc().WaitForLog("UAPI listener started", 20)) {
      ADD_FAILURE() << specs_[i].name << " did not start:\n" << edges_[i]->proc().Log();
      return false;
    }
  }
  return true;
}

// Replaces a node abruptly, with the same keys and configuration. It does not wait for the new
// process to be ready.
void ImpairedLine::Restart(int i) {
  edges_[i]->proc().Signal(SIGKILL);
  // The old process has to be gone first: the new Edge is built before the assignment destroys the
  // old one, and both would use the same port, socket path and log.
  edges_[i]->proc().Wait(10);
  edges_[i] = std::make_unique<Edge>(*edge_ns_[i], dir_, specs_[i]);
}

std::string ImpairedLine::Logs() {
  std::string out;
  for (auto& e : edges_)
    if (e) out += "---- " + e->spec().name + "\n" + e->proc().Log();
  return out;
}

// Repeats single pings until one is answered. The time is checked only between pings, so the call
// can overrun by about the length of one.
bool PingUntil(const Netns& ns, const std::string& dst, double timeout_s) {
  auto end = Clock::now() + std::chrono::duration<double>(timeout_s);
  while (Clock::now() < end) {
    if (ns.Exec("ping -c 1 -W 1 " + dst + " >/dev/null") == 0) return true;
  }
  return false;
}

std::string Sha256(const std::string& path) {
  std::string out;
  Sh("sha256sum " + path + " | cut -d' ' -f1", &out);
  return out;
}

// Sends `mb` MiB of random data over TCP and compares checksums on both sides. Transfers running
// at the same time need their own `tag` for the files and their own `port`. `why` is written only
// on failure.
bool TransferIntact(const Netns& from, const Netns& to, const std::string& to_ip,
                    const TempDir& dir, int mb, const std::string& tag, std::string* why,
                    int port) {
  std::string src = dir.File(tag + ".src"), dst = dir.File(tag + ".dst");
  // A shift by 20 turns MiB into bytes: 16 becomes 16777216.
  Sh("head -c " + std::to_string(mb << 20) + " /dev/urandom > " + src);
  Process server(to.name(),
                 {"timeout", "300", "socat", "-u",
                  "TCP-LISTEN:" + std::to_string(port) + ",bind=" + to_ip + ",reuseaddr",
                  "OPEN:" + dst + ",creat,trunc"},
                 {}, dir.File(tag + ".server.log"));
  int rc = -1;
  std::string client_out;
  // The server was only just forked and may not be listening yet, so a refused connection is tried
  // again, up to 20 times with 300 ms between attempts.
  for (int attempt = 0; attempt < 20 && rc != 0; ++attempt) {
    if (attempt) usleep(300 * 1000);
    client_out.clear();
    rc =
        from.Exec("timeout 300 socat -u OPEN:" + src + " TCP:" + to_ip + ":" + std::to_string(port),
                  &client_out);
  }
  // The client can finish while the server is still writing, so the copy may be hashed only after
  // the server has exited.
  int server_rc = server.Wait(60);
  std::string a = Sha256(src), b = Sha256(dst);
  Sh("rm -f " + src + " " + dst);
  // Equal checksums alone are not enough: both programs must also have ended normally, and an
  // empty checksum proves nothing.
  if (rc != 0 || server_rc != 0 || a != b || a.empty()) {
    *why = "client rc " + std::to_string(rc) + " " + client_out + " server rc " +
           std::to_string(server_rc) + " " + server.Log() + " sha " + a + " vs " + b;
    return false;
  }
  return true;
}

}  // namespace bm::e2e
