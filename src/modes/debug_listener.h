// The debug listener (option -pprof): an HTTP endpoint for operators and
// monitoring.
//
//   /metrics              the running nodes' figures, Prometheus text format
//   /status               the same as JSON
//   /debug/pprof/         an index, with the process's status
//   /debug/pprof/status   /proc/self/status
//   /debug/pprof/cmdline  /proc/self/cmdline
//
// It has no authentication.  A bare ":PORT" therefore listens on loopback
// only; listening elsewhere takes an explicit address.  The process's
// memory layout is not served.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "common/status.h"
#include "uapi/node_snapshot.h"

namespace httplib {
class Server;
}

namespace bm {

struct DebugAddr {
  std::string host;  // as given, brackets removed; "127.0.0.1" for a bare ":PORT"
  int port = 0;
  bool loopback_default = false;  // the host was left out
};

// Parses "host:port", "[v6]:port" or ":port".
Result<DebugAddr> ParseDebugAddr(const std::string& addr);

class DebugListener {
 public:
  // Binds at once (so a failure is known before the node starts) and
  // serves on a thread of its own.  Port 0 picks a free port.
  static Result<std::unique_ptr<DebugListener>> Start(const std::string& addr,
                                                      StatusSources* sources);
  ~DebugListener();  // stops serving and waits for the thread
  DebugListener(const DebugListener&) = delete;
  DebugListener& operator=(const DebugListener&) = delete;

  const DebugAddr& addr() const { return addr_; }
  int port() const { return port_; }

 private:
  DebugListener(DebugAddr addr, std::unique_ptr<httplib::Server> svr, int port);

  DebugAddr addr_;
  std::unique_ptr<httplib::Server> svr_;
  int port_;
  std::thread thread_;
};

// What the entry point does with -pprof: starts the listener and logs where
// it listens (and that a bare port means loopback), or logs why it could
// not.  Never ends the process.  The result lives until the process ends.
std::unique_ptr<DebugListener> StartDebugListenerLogged(const std::string& addr);

}  // namespace bm
