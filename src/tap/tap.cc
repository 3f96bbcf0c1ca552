#include "tap/tap.h"

#include "tap/native_tap.h"

namespace bm::tap {

Result<std::unique_ptr<Device>> CreateDevice(Vertex node_id, const InterfaceConf& conf,
                                             const LoggerInfo& log) {
  const std::string& t = conf.IType;
  if (t == "dummy") return NewDummyTap(conf.Name);
  if (t == "fd") return CreateFdTAP(node_id, conf);
  if (t == "stdio") return CreateStdIOTAP(node_id, conf);
  if (t == "udpsock") return CreateUDPSockTAP(node_id, conf);
  if (t == "tap") return CreateTAP(node_id, conf);
  if (t == "tcpsock" || t == "unixsock" || t == "unixgramsock" || t == "unixpacketsock")
    return Status::Unsupported("interface type " + t + " is not available in this build");
  if (t == "vpp") return Status::Unsupported("VPP support disabled.");
  return Status::Invalid("Unknown interface type:" + t);
}

}  // namespace bm::tap
