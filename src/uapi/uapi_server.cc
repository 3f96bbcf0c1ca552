/*
 * Runs the control socket as one accept thread plus one detached thread per connection, each
 * handing its descriptor to the shared Uapi. Start obtains a listening descriptor, wraps it in a
 * listener and launches the accept loop. mu_ guards the set of open connections, the count of
 * running tasks and the stopping flag, through which Stop and the threads agree on who closes
 * what.
 */
#include "uapi/uapi_server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace bm {

Result<std::unique_ptr<UapiServer>> UapiServer::Start(const std::string& dir,
                                                      const std::string& name, Uapi* uapi,
                                                      const Logger* log,
                                                      std::function<void(const Status&)> on_error) {
  int fd;
  const char* env = std::getenv("BM_UAPI_FD");
  if (env && *env) {
    auto parsed = ParseUAPIFd(env);
    if (!parsed.ok()) return parsed.status();
    fd = *parsed;
  } else {
    auto opened = UAPIOpen(dir, name);
    if (!opened.ok()) {
      StdoutWrite("Error create UAPI socket \n");
      return opened.status();
    }
    fd = *opened;
  }
  // The path comes from dir and name even for an inherited descriptor, so that socket has to be
  // bound there.
  auto listener = UAPIListener::Listen(UAPISocketPath(dir, name), fd);
  if (!listener.ok()) {
    log->Errorf("Failed to listen on uapi socket: %s", listener.status().message().c_str());
    return listener.status();
  }
  std::unique_ptr<UapiServer> s(new UapiServer(std::move(*listener), uapi, std::move(on_error)));
  s->accept_thread_ = std::thread([raw = s.get()] { raw->AcceptLoop(); });
  log->Verbosef("UAPI listener started");
  return s;
}

UapiServer::UapiServer(std::unique_ptr<UAPIListener> l, Uapi* uapi,
                       std::function<void(const Status&)> on_error)
    : listener_(std::move(l)), uapi_(uapi), on_error_(std::move(on_error)) {}

UapiServer::~UapiServer() { Stop(); }

void UapiServer::AcceptLoop() {
  for (;;) {
    auto conn = listener_->Accept();
    if (!conn.ok()) {
      bool stopping;
      {
        std::lock_guard<std::mutex> l(mu_);
        stopping = stopping_;
      }
      if (!stopping && on_error_) on_error_(conn.status());
      return;
    }
    int fd = *conn;
    std::lock_guard<std::mutex> l(mu_);
    if (stopping_) {
      close(fd);
      return;
    }
    conns_.insert(fd);
    // Counted before the thread exists, so Stop cannot see zero while a task is still starting.
    ++running_;
    std::thread([this, fd] { Serve(fd); }).detach();
  }
}

void UapiServer::Serve(int fd) {
  uapi_->IpcHandle(fd);
  // Erasing and closing under one lock keeps Stop from shutting down a descriptor number that has
  // been reused.
  std::lock_guard<std::mutex> l(mu_);
  conns_.erase(fd);
  close(fd);
  if (--running_ == 0) cv_.notify_all();
}

void UapiServer::Stop() {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (stopping_) return;
    stopping_ = true;
  }
  listener_->Close().IgnoreError();
  // After the join conns_ can no longer grow, so the loop below reaches every open connection.
  if (accept_thread_.joinable()) accept_thread_.join();
  std::unique_lock<std::mutex> l(mu_);
  for (int fd : conns_) shutdown(fd, SHUT_RDWR);
  cv_.wait(l, [&] { return running_ == 0; });
}

}  // namespace bm
