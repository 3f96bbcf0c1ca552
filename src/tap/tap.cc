/*
 * Picks the interface backend by comparing the configured type, case-sensitively, with each
 * supported name in turn and returning the matching creation function's result unchanged.
 */
#include "tap/tap.h"

#include "tap/native_tap.h"

namespace bm::tap {

Result<std::unique_ptr<Device>> CreateDevice(Vertex node_id, const InterfaceConf& conf,
                                             const LoggerInfo& log) {
  const std::string& t = conf.IType;
  // Takes just the name and returns a plain pointer, so this branch has no error to pass on.
  if (t == "dummy") return NewDummyTap(conf.Name);
  if (t == "fd") return CreateFdTAP(node_id, conf);
  if (t == "stdio") return CreateStdIOTAP(node_id, conf);
  if (t == "udpsock") return CreateUDPSockTAP(node_id, conf);
  if (t == "tap") return CreateTAP(node_id, conf);
  if (t == "tcpsock") return CreateSockTAP("tcp", node_id, conf, log);
  if (t == "unixsock") return CreateSockTAP("unix", node_id, conf, log);
  if (t == "unixgramsock") return CreateSockTAP("unixgram", node_id, conf, log);
  if (t == "unixpacketsock") return CreateSockTAP("unixpacket", node_id, conf, log);
  if (t == "vpp") return Status::Unsupported("VPP support disabled.");
  // An empty or differently capitalised type also ends up here.
  return Status::Invalid("Unknown interface type:" + t);
}

}  // namespace bm::tap
