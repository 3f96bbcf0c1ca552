// Test helpers: private network namespaces, removed again when the test
// ends (even when it fails).  Header-only so the library does not carry it.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace bm::net::testing {

// Runs a fixed test command line through the shell; returns its exit status.
inline int Sh(const std::string& cmd) {
  int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// Output of a command line.
inline std::string ShOut(const std::string& cmd) {
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (f == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
  pclose(f);
  return out;
}

// A named namespace "bmt<pid>-<tag>" with lo up.
class Netns {
 public:
  explicit Netns(const std::string& tag) : name_("bmt" + std::to_string(getpid()) + "-" + tag) {
    RemoveOrphans();
    Sh("ip netns del " + name_ + " 2>/dev/null");
    ok_ = Sh("ip netns add " + name_) == 0 && Sh("ip -n " + name_ + " link set lo up") == 0;
  }
  ~Netns() { Sh("ip netns del " + name_ + " 2>/dev/null"); }
  Netns(const Netns&) = delete;
  Netns& operator=(const Netns&) = delete;

  // Namespaces left behind by test processes that died without cleaning up.
  static void RemoveOrphans() {
    DIR* d = opendir("/var/run/netns");
    if (d == nullptr) return;
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n.rfind("bmt", 0) != 0) continue;
      size_t dash = n.find('-');
      if (dash == std::string::npos || dash == 3) continue;
      std::string pid = n.substr(3, dash - 3);
      if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
      if (kill(std::stoi(pid), 0) < 0 && errno == ESRCH) Sh("ip netns del " + n + " 2>/dev/null");
    }
    closedir(d);
  }

  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }
  // "ip -n <name> " + args, run; returns the exit status.
  int Ip(const std::string& args) const { return Sh("ip -n " + name_ + " " + args); }
  std::string IpOut(const std::string& args) const {
    return ShOut("ip -n " + name_ + " " + args + " 2>&1");
  }

  // Runs fn on a fresh thread that lives inside the namespace: sockets,
  // netlink sockets and child processes it creates belong to it.
  template <typename F>
  void RunIn(F fn) const {
    std::thread t([&] {
      NetnsScope s(*this);
      fn();
    });
    t.join();
  }

  // Moves the calling thread into the namespace until destroyed.
  class NetnsScope {
   public:
    explicit NetnsScope(const Netns& ns) {
      orig_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
      int fd = open(("/var/run/netns/" + ns.name()).c_str(), O_RDONLY | O_CLOEXEC);
      ok_ = orig_ >= 0 && fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
      if (fd >= 0) close(fd);
    }
    ~NetnsScope() {
      if (orig_ >= 0) {
        setns(orig_, CLONE_NEWNET);
        close(orig_);
      }
    }
    bool ok() const { return ok_; }

   private:
    int orig_ = -1;
    bool ok_ = false;
  };

 private:
  std::string name_;
  bool ok_ = false;
};

}  // namespace bm::net::testing
