// A node's control-socket server: the listener plus one task per accepted
// connection, each running the line protocol against one Uapi.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "common/logger.h"
#include "common/status.h"
#include "uapi/uapi_listener.h"
#include "uapi/uapi_protocol.h"

namespace bm {

class UapiServer {
 public:
  // Control-socket start.  When "BM_UAPI_FD" is set and non-empty, that
  // inherited descriptor is the listening socket; otherwise the socket
  // <dir>/<name>.sock is created (on failure "Error create UAPI socket \n"
  // is printed).  A listen failure logs "Failed to listen on uapi socket:
  // %v".  The first accept error (including the deletion of the socket
  // file) is passed to `on_error` once, from the accept task; the server
  // then serves no new connections.  `uapi` and `log` must outlive the
  // server.
  static Result<std::unique_ptr<UapiServer>> Start(const std::string& dir, const std::string& name,
                                                   Uapi* uapi, const Logger* log,
                                                   std::function<void(const Status&)> on_error);
  // Stop()s.
  ~UapiServer();

  // Closes the listener (removing the socket file), ends every open
  // connection and waits for all tasks.  Idempotent.
  void Stop();

  const std::string& path() const { return listener_->path(); }

 private:
  UapiServer(std::unique_ptr<UAPIListener> l, Uapi* uapi,
             std::function<void(const Status&)> on_error);
  void AcceptLoop();
  void Serve(int fd);

  std::unique_ptr<UAPIListener> listener_;
  Uapi* const uapi_;
  std::function<void(const Status&)> on_error_;
  std::thread accept_thread_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::set<int> conns_;  // open connections, shut down by Stop
  int running_ = 0;      // connection tasks not yet finished
  bool stopping_ = false;
};

}  // namespace bm
