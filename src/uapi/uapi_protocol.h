// The control socket's line protocol.
//
// A request is "get=1\n\n", or "set=1\n" followed by key=value lines and a
// blank line (or the end of the connection).  A get reply is key=value lines
// followed by the status; a set reply is the status alone.  The status is
// "errno=0\n\n" or "errno=<negative code>\n\n" (ipc_error.h).  Keys are
// written and read as 64 lower-case hex digits.
//
// Device keys of a set: private_key, listen_port, fwmark, replace_peers.
// "public_key=<hex>" starts a peer section; peer keys: update_only, remove,
// preshared_key, endpoint, persistent_keepalive_interval,
// replace_allowed_ips, allowed_ip, protocol_version.  A section for the
// node's own key is parsed but changes nothing.  Unknown peers are created
// only when the node's configuration lists them.
//
// Locking: gets share the protocol's lock, sets hold it exclusively; it is
// taken before any lock of the device.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "common/logger.h"
#include "common/mutex.h"
#include "uapi/ipc_error.h"
#include "uapi/uapi_device.h"

namespace bm {

// A buffered reader over a byte source (a socket, or a string).
class UapiReader {
 public:
  // `read` fills up to n bytes and returns the count, 0 at the end of input
  // or -1 on error (errno set).
  using Source = std::function<long(char* buf, size_t n)>;
  explicit UapiReader(Source read, size_t bufsize = 4096);
  // A reader over a fixed text.
  static UapiReader FromString(std::string text);

  enum class Got { kLine, kEof, kTooLong, kError };
  // Reads up to and including "\n" into *line (without the "\n").  kEof
  // when the input ends (a final line without "\n" is still returned as a
  // kLine first); kTooLong when more than `max` bytes come without "\n".
  Got ReadLine(std::string* line, size_t max);
  // One byte; false at the end of input or on error.
  bool ReadByte(char* c);
  int last_errno() const { return errno_; }

 private:
  bool Fill();

  Source read_;
  std::string buf_;
  size_t pos_ = 0, end_ = 0;
  int errno_ = 0;
  bool eof_ = false;
};

// Longest line a set request may carry.
constexpr size_t kUapiMaxLine = 65536;

class Uapi {
 public:
  // `dev`, `log` and `ipc_mutex` must outlive this object.  `ipc_mutex` is
  // the device's control-socket lock (outermost in its lock order); without
  // one the protocol uses a lock of its own.
  Uapi(UapiDevice* dev, const Logger* log, RWMutex* ipc_mutex = nullptr)
      : dev_(dev), log_(log), ipc_mutex_(ipc_mutex ? ipc_mutex : &own_mutex_) {}

  // Appends the get reply's key=value lines (without the status) to *out.
  IPCError IpcGetOperation(std::string* out);
  // Runs one set request, reading its lines from `r`.
  IPCError IpcSetOperation(UapiReader* r);
  // Convenience for the node's own start-up: a set request from a text.
  IPCError IpcSetOperation(const std::string& text);

  // Serves one connection until the peer closes it, sends an invalid
  // operation or a read/write fails.  The caller closes `fd`.  Connections
  // are independent; any number may be served concurrently.
  void IpcHandle(int fd);

 private:
  struct PeerSection;
  IPCError HandleDeviceLine(const std::string& key, const std::string& value);
  IPCError HandlePeerLine(PeerSection* sec, const std::string& key, const std::string& value);
  IPCError StartPeerSection(PeerSection* sec, const std::string& value);
  void PostConfig(PeerSection* sec);

  UapiDevice* const dev_;
  const Logger* const log_;
  RWMutex own_mutex_;
  RWMutex* const ipc_mutex_;
};

}  // namespace bm
