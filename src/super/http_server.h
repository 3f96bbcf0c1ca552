// HttpServer: the listeners and the route table of the super node's two
// HTTP APIs (edge and management), optionally over TLS.
//
// Listen texts: "" (port 80 on all addresses), "3000" or ":3000" (that port
// on all addresses), "host:port" or "[v6]:port".  When the edge and
// management texts are equal after normalising, one server serves all nine
// routes; otherwise the edge routes get their own server and the management
// routes one more (none when the management text is empty).  Routes match
// the exact path (prefix + route) and ignore the method; any other path gets
// the library's 404.
//
// Request bodies are read whole before a handler runs and capped at
// SuperLimits::kMaxBody (larger ones get 413); a gzip Content-Encoding is
// not undone by the server, since the report's token signs the compressed
// bytes.  Answers are never compressed by the server on the fly: a handler
// may answer with bytes it keeps ready in gzip form when the request's
// Accept-Encoding admits gzip (the next-hop table), everything else goes
// out as it is.  Connections are served by a fixed pool of threads with a
// bounded backlog; a burst of connections (every edge downloading a new
// table at once) waits in a wide listen queue.  Nothing of the request (in
// particular its query string with passwords and keys) is logged.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/status.h"
#include "super/super_core.h"

namespace httplib {
class Server;
}

namespace bm {

struct HttpServerOptions {
  std::string edge_listen;    // ListenPort_EdgeAPI
  std::string manage_listen;  // ListenPort_ManageAPI
  std::string prefix;         // API_Prefix
  // Both set: serve HTTPS with this certificate chain and key (PEM files).
  std::string cert_file;
  std::string key_file;
};

class HttpServer {
 public:
  // Binds the listeners and starts serving.  A bind failure is returned; a
  // server that stops with an error later calls `on_error` (once per
  // server, from its own thread).
  static Result<std::unique_ptr<HttpServer>> Start(SuperCore* core, const HttpServerOptions& opt,
                                                   std::function<void(const Status&)> on_error);
  ~HttpServer();  // Stop()
  // Stops the listeners and waits for their threads.
  void Stop();
  // The bound TCP ports: the edge server's and the management server's
  // (the same when shared; 0 when the management API is off).
  int EdgePort() const { return edge_port_; }
  int ManagePort() const { return manage_port_; }

  // Normalised forms (exposed for tests): a prefix gets a leading "/", a
  // listen text a leading ":" unless empty or already there.
  static std::string NormalisePrefix(const std::string& p);
  static std::string NormaliseListen(const std::string& l);

 private:
  HttpServer() = default;
  struct Listener {
    std::unique_ptr<httplib::Server> server;
    std::thread thread;
  };
  std::vector<Listener> listeners_;
  std::shared_ptr<std::atomic<bool>> stopping_ = std::make_shared<std::atomic<bool>>(false);
  int edge_port_ = 0, manage_port_ = 0;
};

}  // namespace bm
