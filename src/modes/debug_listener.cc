/*
 * Serves the process's figures and status over HTTP. Start parses the address, registers the
 * handlers and binds the socket in the caller's thread, and only then builds the object, whose
 * constructor starts the serving thread and whose destructor stops and joins it. Requests for
 * /metrics and /status collect fresh data through the StatusSources pointer, so that object must
 * outlive the listener. StartDebugListenerLogged wraps Start with the global sources and turns
 * either outcome into a log line.
 */
#include "modes/debug_listener.h"

#include <httplib.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>

#include "common/logger.h"
#include "common/version.h"

namespace bm {

namespace {

// A file that cannot be opened gives an empty string, not an error.
std::string ReadProcFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int64_t NowUnixNano() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Puts back the brackets that ParseDebugAddr removed: "::1" and 80 give "[::1]:80".
std::string HostPort(const DebugAddr& a, int port) {
  std::string h = a.host.find(':') != std::string::npos ? "[" + a.host + "]" : a.host;
  return h + ":" + std::to_string(port);
}

}  // namespace

Result<DebugAddr> ParseDebugAddr(const std::string& addr) {
  // The last colon starts the port. "[::1]:80" splits into "[::1]" and "80", while "::1:80" leaves
  // the host "::1", refused below because it has colons but no brackets.
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) {
    return Status::Invalid("listen tcp: address " + addr + ": missing port in address");
  }
  DebugAddr a;
  a.host = addr.substr(0, colon);
  if (a.host.size() >= 2 && a.host.front() == '[' && a.host.back() == ']') {
    a.host = a.host.substr(1, a.host.size() - 2);
  } else if (a.host.find(':') != std::string::npos) {
    return Status::Invalid("listen tcp: address " + addr + ": too many colons in address");
  }
  if (a.host.empty()) {
    a.host = "127.0.0.1";
    a.loopback_default = true;
  }
  std::string p = addr.substr(colon + 1);
  // Order matters: std::stoi sees at most five digits, so no more than 99999, and cannot throw. A
  // sign fails the digit test, which refuses ":-1".
  if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(p) > 65535) {
    return Status::Invalid("listen tcp: lookup tcp/" + p + ": unknown port");
  }
  a.port = std::stoi(p);
  return a;
}

DebugListener::DebugListener(DebugAddr addr, std::unique_ptr<httplib::Server> svr, int port)
    : addr_(std::move(addr)), svr_(std::move(svr)), port_(port) {
  thread_ = std::thread([this] { svr_->listen_after_bind(); });
  // stop() only takes effect once the serving loop runs: wait for it, so a
  // listener destroyed at once still ends.
  for (int i = 0; i < 2000 && !svr_->is_running(); ++i) {
    // Bounds the wait: after 2000 rounds, about two seconds, construction goes on regardless.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

DebugListener::~DebugListener() {
  // The thread uses svr_ through this, so it must be joined before the members are destroyed.
  svr_->stop();
  if (thread_.joinable()) thread_.join();
}

Result<std::unique_ptr<DebugListener>> DebugListener::Start(const std::string& text,
                                                            StatusSources* sources) {
  auto addr = ParseDebugAddr(text);
  if (!addr.ok()) return addr.status();
  auto svr = std::make_unique<httplib::Server>();
  svr->Get("/metrics", [sources](const httplib::Request&, httplib::Response& res) {
    res.set_content(RenderPrometheus(sources->Collect(), NowUnixNano()),
                    "text/plain; version=0.0.4; charset=utf-8");
  });
  svr->Get("/status", [sources](const httplib::Request&, httplib::Response& res) {
    res.set_content(StatusJson(sources->Collect(), NowUnixNano()).dump(2) + "\n",
                    "application/json");
  });
  svr->Get("/debug/pprof/", [](const httplib::Request&, httplib::Response& res) {
    std::string body = "brindlemar " + std::string(kVersion) + "\n\n";
    body += "/metrics             figures of the running nodes (Prometheus)\n";
    body += "/status              the same as JSON\n";
    body += "/debug/pprof/status  process status\n";
    body += "/debug/pprof/cmdline command line\n\n";
    body += ReadProcFile("/proc/self/status");
    res.set_content(body, "text/plain; charset=utf-8");
  });
  svr->Get("/debug/pprof/status", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(ReadProcFile("/proc/self/status"), "text/plain; charset=utf-8");
  });
  svr->Get("/debug/pprof/cmdline", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(ReadProcFile("/proc/self/cmdline"), "text/plain; charset=utf-8");
  });
  // The library's default adds SO_REUSEPORT, under which a second
  // listener on a busy port "succeeds" and takes a share of its requests.
  svr->set_socket_options([](int sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
  // Cleared so that a value left by an earlier call is not reported as the reason for a failed
  // bind.
  errno = 0;
  int port = addr->port;
  // Keeps the number the system chose, since port() must report the real one. Failure in either
  // branch becomes -1.
  if (port == 0) {
    port = svr->bind_to_any_port(addr->host);
    if (port < 0) port = -1;
  } else if (!svr->bind_to_port(addr->host, port)) {
    port = -1;
  }
  if (port < 0) {
    // Saved before the message is built, as that may change errno. The message shows the requested
    // port because port is now -1.
    int err = errno;
    return Status::Error("listen tcp " + HostPort(*addr, addr->port) + ": " +
                         (err ? std::strerror(err) : "cannot listen"));
  }
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<DebugListener>(new DebugListener(std::move(*addr), std::move(svr), port));
}

std::unique_ptr<DebugListener> StartDebugListenerLogged(const std::string& addr) {
  auto dl = DebugListener::Start(addr, &StatusSources::Global());
  if (!dl.ok()) {
    StdoutWrite("pprof error: " + dl.status().message() +
                " (the debug listener is off; the node runs without it)\n");
    return nullptr;
  }
  std::string where = HostPort((*dl)->addr(), (*dl)->port());
  if ((*dl)->addr().loopback_default) {
    StdoutWrite("pprof: debug listener on " + where +
                " (loopback only; give an address such as 0.0.0.0:" +
                std::to_string((*dl)->port()) + " to listen on other interfaces)\n");
  } else {
    StdoutWrite("pprof: debug listener on " + where + " (no authentication)\n");
  }
  return std::move(*dl);
}

}  // namespace bm
