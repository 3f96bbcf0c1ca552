// The control socket's listening side: a Unix stream socket at
// <dir>/<name>.sock, accessible to its owner only, watched so that deleting
// the socket file stops the node.
#pragma once

#include <sys/un.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/status.h"

namespace bm {

// "<dir>/<name>.sock"
std::string UAPISocketPath(const std::string& dir, const std::string& name);

// The address of a Unix socket file; fails when the path does not fit.
Result<sockaddr_un> UnixSocketAddr(const std::string& path);

// Creates `dir` (mode 755, with missing parents) and listens on the socket
// path with the file-creation mask 077 (restored afterwards).  A stale file
// that nobody serves is replaced; a socket another process still serves is
// not taken over ("unix socket in use").  Returns the listening descriptor.
Result<int> UAPIOpen(const std::string& dir, const std::string& name);

// Parses the value of "BM_UAPI_FD": an unsigned decimal of at most 32 bits.
Result<int> ParseUAPIFd(const std::string& text);

// Wraps a listening descriptor.  Two tasks run behind it: one accepts
// connections, one watches the socket file (inotify: attribute change,
// deletion) and reports an error as soon as the file is gone.
//
// Thread safety: Accept may be called from one thread while Close is called
// from another; Close wakes it.
class UAPIListener {
 public:
  // Takes ownership of `fd`; `path` is the socket file to watch and to
  // remove on Close.  Fails when the watch cannot be set up (for instance
  // because the file does not exist).
  static Result<std::unique_ptr<UAPIListener>> Listen(const std::string& path, int fd);
  ~UAPIListener();

  UAPIListener(const UAPIListener&) = delete;
  UAPIListener& operator=(const UAPIListener&) = delete;

  // The next accepted connection, or the first error of either task.
  Result<int> Accept();
  // Stops both tasks, closes the socket and removes the socket file.
  // Returns the first error of these steps.  Idempotent.
  Status Close();

  const std::string& path() const { return path_; }

 private:
  UAPIListener(std::string path, int fd, int inotify_fd, int cancel_r, int cancel_w);
  void AcceptLoop();
  void WatchLoop();
  void PutError(Status st);

  const std::string path_;
  const int fd_;
  const int inotify_fd_;
  const int cancel_r_, cancel_w_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<int> conns_;  // at most one waiting connection
  Status err_;             // first error of either task
  bool closed_ = false;

  std::thread accept_thread_;
  std::thread watch_thread_;
};

}  // namespace bm
