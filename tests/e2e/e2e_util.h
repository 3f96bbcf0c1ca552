// Helpers for whole-program tests: network namespaces joined by veth
// links, brindlemar processes started inside them, their logs, edge
// configuration files and a small control-socket client.
//
// Every object removes what it created when it is destroyed, so a failing
// assertion still leaves the machine clean.  Names carry the test process's
// id, so parallel test programs do not collide.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace bm::e2e {

// Whether this machine lets the test create namespaces (root, `ip netns`,
// TUN/TAP).  `why` says what is missing.
bool CanUseNetns(std::string* why);

#define BM_E2E_REQUIRE_NETNS()                                \
  do {                                                        \
    std::string _why;                                         \
    if (!::bm::e2e::CanUseNetns(&_why)) GTEST_SKIP() << _why; \
  } while (0)

// Runs `cmd` with /bin/sh; returns the exit status (-1 when it could not
// run) and appends standard output and error to *out when given.
int Sh(const std::string& cmd, std::string* out = nullptr);

// "bm<tag><pid%100000>", short enough for interface names (15 bytes).
std::string UniqueName(const std::string& tag);

class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void WriteFile(const std::string& path, const std::string& text);
std::string ReadFile(const std::string& path);

// A network namespace with its loopback up; deleted on destruction.
class Netns {
 public:
  explicit Netns(const std::string& tag);
  ~Netns();
  Netns(const Netns&) = delete;
  Netns& operator=(const Netns&) = delete;

  const std::string& name() const { return name_; }
  // Runs `cmd` inside the namespace.
  int Exec(const std::string& cmd, std::string* out = nullptr) const;

 private:
  std::string name_;
};

// A veth pair between two namespaces, with one IPv4 address (CIDR form) on
// each end.  The devices vanish with the namespaces.
void Link(const Netns& a, const std::string& if_a, const std::string& addr_a, const Netns& b,
          const std::string& if_b, const std::string& addr_b);

// Runs `fn` in a forked child that has joined `ns`; true when it returned
// true.  For socket work that must happen inside a namespace without a
// helper program; `fn` must bound its own waits.
bool InNetns(const Netns& ns, const std::function<bool()>& fn);

// A started program with its combined output in a file.
class Process {
 public:
  // Starts `argv` inside `netns` (empty: in the test's own namespace) with
  // the extra environment `env`.  Output goes to `log_path`.
  Process(const std::string& netns, const std::vector<std::string>& argv,
          const std::map<std::string, std::string>& env, const std::string& log_path);
  ~Process();  // kills it if still running

  pid_t pid() const { return pid_; }
  std::string Log() const;
  // Waits until the log contains `needle`; false on timeout or when the
  // process ended without writing it.
  bool WaitForLog(const std::string& needle, double timeout_s);
  void Signal(int sig);
  // Waits for the end; the exit status, 128+signal for a killed process,
  // or -1 on timeout.
  int Wait(double timeout_s);
  bool Running();

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  bool reaped_ = false;
  std::string log_path_;
};

// Key pair as Base64 texts.
struct KeyPair {
  std::string priv, pub;
};
KeyPair NewKeyPair();

// One neighbour in an edge file.
struct PeerSpec {
  uint16_t id = 0;
  std::string pub;
  std::string endpoint;  // "host:port" or empty
  std::string psk{};     // Base64 preshared key or empty
};

// The fields the tests vary; everything else takes working values for a
// static network.
struct EdgeSpec {
  std::string name;
  uint16_t id = 0;
  KeyPair key;
  int listen_port = 3000;
  std::string itype = "tap";
  std::string ifname = "bm0";
  std::string ipv4_cidr = "10.144.0.0/24";
  std::string log_level = "verbose";
  bool log_internal = false;
  bool log_control = false;
  bool log_transit = false;
  // Written into the file as they are, so tests can give bad values.
  std::string l2fib_timeout = "3600";
  std::string dup_check_timeout = "40";
  std::string post_script;
  std::vector<PeerSpec> peers;
  // source -> destination -> next hop
  std::map<uint16_t, std::map<uint16_t, uint16_t>> nhtable;
  int default_ttl = 200;
  // Super-node client settings (off unless use_super).
  bool use_super = false;
  std::string super_v4, super_v6;      // endpoints
  std::string super_pub4, super_pub6;  // Base64 public keys
  bool disable_v4 = false;
  // More options for the brindlemar command line (e.g. "-pprof", ":9090").
  std::vector<std::string> extra_args;
};
std::string EdgeYaml(const EdgeSpec& s);

// The address the TAP backend gives node `id` in EdgeSpec's default network.
std::string OverlayIP(uint16_t id);

// Sends one request on a fresh connection to the control socket at `path`,
// closes the sending side, and returns everything read until the status
// line's blank line (or the connection's end).  Empty on a connection
// failure.
std::string UapiRequest(const std::string& path, const std::string& request);
// Parses "k=v" lines into pairs (in order).
std::vector<std::pair<std::string, std::string>> ParseKV(const std::string& reply);

// The brindlemar executable under test.
std::string Binary();
// The brindlemarctl executable under test.
std::string CtlBinary();

// A running edge inside a namespace, with its config file, log and
// control-socket directory.
class Edge {
 public:
  Edge(const Netns& ns, const TempDir& dir, const EdgeSpec& spec,
       const std::map<std::string, std::string>& env = {});
  Process& proc() { return *proc_; }
  const EdgeSpec& spec() const { return spec_; }
  std::string UapiPath() const;
  std::string Request(const std::string& req) const { return UapiRequest(UapiPath(), req); }

 private:
  EdgeSpec spec_;
  std::string uapi_dir_;
  std::unique_ptr<Process> proc_;
};

// Three namespaces in a line, A - B - C, each with an edge on a TAP
// interface; A and C reach each other only through B (no IP forwarding).
// Overlay addresses: OverlayIP(1), (2), (3).
class LineNetwork {
 public:
  // `extra_peer` adds a fourth node (id 4, never started) to every table
  // and peer list, reachable through B.
  explicit LineNetwork(const std::string& tag, bool extra_peer = false);
  // Starts the three edges (with the extra environment `env`) and waits
  // until each is up.  False on failure.
  bool Start(const std::map<std::string, std::string>& env = {});

  Netns& ns(int i) { return *ns_[i]; }
  Edge& edge(int i) { return *edges_[i]; }
  EdgeSpec& spec(int i) { return specs_[i]; }
  const TempDir& dir() const { return dir_; }
  // Underlay addresses.
  static constexpr const char* kA = "10.201.1.1";
  static constexpr const char* kB1 = "10.201.1.2";
  static constexpr const char* kB2 = "10.201.2.2";
  static constexpr const char* kC = "10.201.2.3";

 private:
  TempDir dir_;
  std::unique_ptr<Netns> ns_[3];
  EdgeSpec specs_[3];
  std::unique_ptr<Edge> edges_[3];
};

// A helper program built beside the tests (for example "impair_relay").
std::string ToolPath(const std::string& name);

// The impairment relay (tests/e2e/impair_relay.cc) running inside `ns`,
// joining side A (`a`, talking to `a_peer`) and side B (`b`, talking to
// `b_peer`); addresses are "ip:port", a peer may be "learn".  `options` are
// further command-line words ("--loss", "0.05", ...).  Stopped on
// destruction.
class ImpairRelay {
 public:
  ImpairRelay(const Netns& ns, const TempDir& dir, const std::string& tag, const std::string& a,
              const std::string& a_peer, const std::string& b, const std::string& b_peer,
              const std::vector<std::string>& options = {});
  bool ready() const { return ready_; }
  // Sends "key=value ..." to the running relay; returns its answer (its
  // counters, or "error: ..."), empty when it did not answer.
  std::string Control(const std::string& line) const;
  // A counter from the relay's answer to "stats" (for example "a2b_out");
  // -1 when missing.
  long long Counter(const std::string& name) const;
  Process& proc() { return *proc_; }

 private:
  std::string control_path_;
  std::unique_ptr<Process> proc_;
  bool ready_ = false;
};

// Edges in a line, each underlay link running through its own impairment
// relay in a namespace between the two edges:
//   e0 -- m0[relay 0] -- e1 -- m1[relay 1] -- e2 ...
// Edge i has node ID i+1, neighbours i-1 and i+1 and a next-hop table along
// the line.  `relay_options` go to every relay; change them at run time
// with relay(i).Control().  Specs can be changed before Start().
class ImpairedLine {
 public:
  ImpairedLine(const std::string& tag, int edges,
               const std::vector<std::string>& relay_options = {});
  // Starts the relays and edges and waits until each is up.
  bool Start();

  int size() const { return static_cast<int>(specs_.size()); }
  Netns& ns(int i) { return *edge_ns_[i]; }
  Netns& relay_ns(int i) { return *relay_ns_[i]; }
  ImpairRelay& relay(int i) { return *relays_[i]; }
  Edge& edge(int i) { return *edges_[i]; }
  EdgeSpec& spec(int i) { return specs_[i]; }
  const TempDir& dir() const { return dir_; }
  // Stops edge i (SIGKILL) and starts it again at once with the same spec.
  void Restart(int i);
  // The logs of every edge, for failure messages.
  std::string Logs();

 private:
  TempDir dir_;
  std::vector<std::unique_ptr<Netns>> edge_ns_, relay_ns_;
  std::vector<std::unique_ptr<ImpairRelay>> relays_;
  std::vector<std::string> relay_options_;
  std::vector<EdgeSpec> specs_;
  std::vector<std::unique_ptr<Edge>> edges_;
};

// Pings `dst` from inside `ns` until one answer arrives or `timeout_s`
// passes.
bool PingUntil(const Netns& ns, const std::string& dst, double timeout_s);

// SHA-256 of a file as hex text (empty when it cannot be read).
std::string Sha256(const std::string& path);

// Sends a fresh random file of `mb` MiB over TCP from namespace `from` to
// a listener on `to_ip`:`port` in namespace `to`, files in `dir` named
// after `tag`; true when it arrived whole with the same SHA-256, otherwise
// `why` says what happened.  Transfers on different ports and tags may run
// at once.
bool TransferIntact(const Netns& from, const Netns& to, const std::string& to_ip,
                    const TempDir& dir, int mb, const std::string& tag, std::string* why,
                    int port = 5001);

}  // namespace bm::e2e
