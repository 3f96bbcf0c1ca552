// Arbitrary bytes as one control-socket connection: the line parser and
// the get and set operations over a fake device (uapi_fake.h) with two
// peers and one more that the configuration lists.  The requests are read
// from a socket the way a node reads them; no crash, no sanitizer report,
// every reply ends with a status, and the device's peers stay keyed as the
// protocol configured them.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "uapi/uapi_fake.h"
#include "uapi/uapi_protocol.h"

using namespace bm;

namespace {

void Require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Logger log;  // silent
  fake::FakeDevice dev;
  dev.Add(0x11);
  dev.Add(0x22)->endpoint = "192.0.2.1:3456";
  dev.configured = {0x33};
  Uapi uapi(&dev, &log);

  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
  // The whole request is written before the node reads it; replies that do
  // not fit the socket fail the write and end the connection, as they
  // would with a client that never reads.
  size_t off = 0;
  while (off < size) {
    ssize_t w = write(sv[1], data + off, size - off);
    if (w <= 0) break;
    off += static_cast<size_t>(w);
  }
  shutdown(sv[1], SHUT_WR);
  fcntl(sv[0], F_SETFL, fcntl(sv[0], F_GETFL) | O_NONBLOCK);
  uapi.IpcHandle(sv[0]);
  close(sv[0]);

  std::string reply;
  char buf[4096];
  for (;;) {
    ssize_t r = read(sv[1], buf, sizeof(buf));
    if (r <= 0) break;
    reply.append(buf, static_cast<size_t>(r));
  }
  close(sv[1]);
  if (!reply.empty()) {
    Require(reply.size() >= 2 && reply.compare(reply.size() - 2, 2, "\n\n") == 0);
    Require(reply.rfind("errno=") != std::string::npos);
  }
  for (auto& [b, p] : dev.peers) Require(p->pk == fake::KeyOf(b));

  // And the get reply of whatever state the requests left behind.
  std::string out;
  Require(uapi.IpcGetOperation(&out).ok());
  return 0;
}
