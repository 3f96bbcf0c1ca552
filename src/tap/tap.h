// Choosing and creating the interface backend.
//
//   "dummy"   NewDummyTap()         no interface; Read blocks until Close
//   "fd"      CreateFdTAP           frames on the descriptors BM_FD_RX / BM_FD_TX
//   "stdio"   CreateStdIOTAP        frames on standard input / output
//   "udpsock" CreateUDPSockTAP      one frame per UDP datagram
//   "tap"     CreateTAP             a kernel TAP interface (native_tap.h)
//   "tcpsock", "unixsock", "unixgramsock", "unixpacketsock"
//             CreateSockTAP         frames exchanged with a local program
//   "vpp"     fails with "VPP support disabled."
//
// Start-up reports a creation error as "Failed to create TAP device: %v" and
// exits with status 1.
#pragma once

#include <memory>
#include <string>

#include "common/config.h"
#include "common/status.h"
#include "common/vertex.h"
#include "tap/device.h"

namespace bm::tap {

// Creates the backend selected by conf.IType.  `log` enables the
// "Internal:" lines of the socket backends.
Result<std::unique_ptr<Device>> CreateDevice(Vertex node_id, const InterfaceConf& conf,
                                             const LoggerInfo& log);

// No interface: Read blocks until Close and then fails with "Device
// stopped" (code kClosed); Write discards; MTU 1500.
std::unique_ptr<Device> NewDummyTap(const std::string& name = "");

// Reads frames from the descriptor in $BM_FD_RX and writes them to the one
// in $BM_FD_TX, one read/write call per frame (the descriptors must keep
// message boundaries).  MTU reports conf.MTU, or 1500 when that is 0.
Result<std::unique_ptr<Device>> CreateFdTAP(Vertex node_id, const InterfaceConf& conf);

// Framing of the stdio backend, from L2HeaderMode ("nochg", "kbdbg",
// "noL2"; anything else, case-sensitively, is "nochg").
enum class L2Mode : uint8_t {
  NoChange = 0,
  KeyboardDebug = 1,      // both MACs replaced by one character each
  BoardcastAndNodeID = 2  // MACs stripped on output, synthesised on input
};
L2Mode ParseL2Mode(const std::string& text);

// Frames on standard input/output in the configured framing.
Result<std::unique_ptr<Device>> CreateStdIOTAP(Vertex node_id, const InterfaceConf& conf);
// The same on explicit descriptors (tests, and embedding in other programs).
// The backend does not close `out`; it closes `in` on Close.
Result<std::unique_ptr<Device>> CreateStdIOTAPOn(Vertex node_id, const InterfaceConf& conf, int in,
                                                 int out);

// One frame per UDP datagram on a socket bound to RecvAddr (":0" when empty),
// sent to SendAddr when set, otherwise to the sender of the last datagram.
Result<std::unique_ptr<Device>> CreateUDPSockTAP(Vertex node_id, const InterfaceConf& conf);

// The socket server backend: frames exchanged with another local program
// over a socket of `network`: "tcp" (IType "tcpsock", addresses
// "host:port"), "unix" ("unixsock"), "unixgram" ("unixgramsock") or
// "unixpacket" ("unixpacketsock"), the last three with socket paths.
//
//   RecvAddr only  listen: the newest client is used in both directions and
//                  replaces the previous one; while there is none, Read
//                  returns empty reads and frames written are dropped.
//   SendAddr only  connect at creation (creation fails when nobody
//                  listens); the one connection carries both directions, and
//                  its end is a Read error that stops the engine.
//   both           frames are read from the newest client of RecvAddr and
//                  always written to the connection made to SendAddr.
//
// Each read call yields one frame and each frame is written in one piece,
// with no framing added: boundaries survive on "unixpacket" and "unixgram";
// on the stream networks the program must read and write whole frames in
// step with the node.  "unixgram" has no connections: a listening datagram
// socket reads every datagram sent to it and answers the latest named
// sender.
//
// Unix socket files are created owner-only (see sock_endpoint.h) and removed
// on Close; a "tcp" listener on a non-loopback address is warned about on
// standard output.  With `log.LogInternal` the backend prints the lines
// "Internal: New connection accepted from %v", "Internal: Old connection %v
// closed due to new connection", "Internal: Connection closed: %v" and
// "Internal: Accept error %v".  After Close, Read and Write fail with "Tap
// closed" (code kClosed).
Result<std::unique_ptr<Device>> CreateSockTAP(const std::string& network, Vertex node_id,
                                              const InterfaceConf& conf, const LoggerInfo& log);

}  // namespace bm::tap
