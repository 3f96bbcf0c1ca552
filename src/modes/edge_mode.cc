// Edge start-up and shutdown: from an edge configuration file to a running
// node, then waiting for the order to stop.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/config.h"
#include "common/config_check.h"
#include "common/logger.h"
#include "common/sdnotify.h"
#include "common/uapi_dir.h"
#include "common/version.h"
#include "control/edge_control.h"
#include "control/super_client.h"
#include "engine/device.h"
#include "engine/key_text.h"
#include "gencfg/example_conf.h"
#include "modes/modes.h"
#include "modes/postscript.h"
#include "modes/stop_event.h"
#include "net/bind.h"
#include "routing/graph.h"
#include "tap/addr.h"
#include "tap/tap.h"
#include "uapi/engine_uapi.h"
#include "uapi/ipc_error.h"
#include "uapi/node_snapshot.h"
#include "uapi/uapi_server.h"

namespace bm {

namespace {

// "Error decode base64 " and the error, as a print of the two values.
void PrintDecodeError(const Status& st) {
  StdoutWrite("Error decode base64  " + st.message() + "\n");
}

// Whether a super-node endpoint counts as static: everything but the local
// loopback host of its family.
bool SuperEndpointStatic(const std::string& endpoint, bool v4) {
  size_t colon = endpoint.rfind(':');
  if (colon == std::string::npos) return true;
  std::string host = endpoint.substr(0, colon);
  return host != (v4 ? "127.0.0.1" : "[::1]");
}

Status AddSuperPeers(Device* dev, const EdgeConfig& cfg, EnabledAf af, const Logger& log) {
  const SuperInfo& sn = cfg.DynamicRoute.SuperNode;
  struct Family {
    bool v4;
    const std::string& endpoint;
    const std::string& pubkey;
    bool enabled;
  };
  const Family fams[] = {{true, sn.EndpointV4, sn.PubKeyV4, af.IPv4},
                         {false, sn.EndpointV6, sn.PubKeyV6, af.IPv6}};
  bool attempted[2] = {false, false}, failed[2] = {false, false};
  for (int i = 0; i < 2; ++i) {
    const Family& f = fams[i];
    if (f.endpoint.empty() || !f.enabled) continue;
    attempted[i] = true;
    NoisePublicKey pk;
    auto k = Str2PubKey(f.pubkey);
    if (!k.ok()) {
      PrintDecodeError(k.status());
      if (f.v4) return k.status();
    } else {
      pk = *k;
    }
    auto psk = Str2PSKey(sn.PSKey);
    if (!psk.ok()) {
      PrintDecodeError(psk.status());
      return psk.status();
    }
    Device::NewPeerResult r = dev->NewPeer(pk, NodeID_SuperNode, true, 0);
    if (!r.status.ok()) return r.status;
    r.peer->SetPSK(*psk);
    bool is_static = SuperEndpointStatic(f.endpoint, f.v4);
    Status st = r.peer->SetEndpointFromConnURL(f.endpoint, f.v4, !f.v4, 0, is_static);
    if (!st.ok()) {
      log.Errorf("Failed to set endpoint for supernode %s %s: %s", f.v4 ? "v4" : "v6",
                 f.endpoint.c_str(), st.message().c_str());
      failed[i] = true;
    }
  }
  if (attempted[0] && attempted[1] && failed[0] && failed[1]) {
    return Status::Error("failed to connect to supernode");
  }
  return Status::OK();
}

// Start-up failures name the file and the key to change, like the checks
// of the file do.
Status ListenPortError(const std::string& config, int64_t port, const Status& cause) {
  return Status::Error(StrFormat("%s: ListenPort: cannot open UDP port %lld: %s", config.c_str(),
                                 static_cast<long long>(port), cause.message().c_str()));
}

Status ProbeListenPort(const std::string& config, net::Bind* bind, int64_t port) {
  if (port == 0) return Status::OK();  // the system chooses a free one
  Result<net::OpenResult> r = bind->Open(static_cast<uint16_t>(port));
  bind->Close().IgnoreError();  // a probe; its outcome is r
  if (!r.ok()) return ListenPortError(config, port, r.status());
  return Status::OK();
}

Status ControlSocketError(const std::string& config, const std::string& name, const Status& cause) {
  std::string msg = config + ": NodeName: cannot create the control socket " + UapiDir() + "/" +
                    name + ".sock: " + cause.message();
  if (cause.code() == Status::Code::kAlreadyExists) {
    msg += " (is another node named \"" + name + "\" running?)";
  }
  return Status::Error(msg);
}

// Endpoints that could not be resolved or routed at start-up (at boot the
// network may come up after the VPN).  A thread retries them every
// kRetryEvery until each is set, or until the edge stops.
class EndpointRetrier {
 public:
  struct Pending {
    PeerPtr peer;
    PeerInfo info;
  };
  static constexpr std::chrono::seconds kRetryEvery{5};

  EndpointRetrier(const Logger& log, EnabledAf af, int64_t prefer)
      : log_(log), af_(af), prefer_(prefer) {}
  ~EndpointRetrier() {
    {
      std::lock_guard<std::mutex> l(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  void Add(PeerPtr peer, const PeerInfo& info) { pending_.push_back({std::move(peer), info}); }

  void Start() {
    if (pending_.empty()) return;
    thread_ = std::thread([this] {
      std::unique_lock<std::mutex> l(mu_);
      while (!pending_.empty()) {
        if (cv_.wait_for(l, kRetryEvery, [this] { return stop_; })) return;
        for (auto it = pending_.begin(); it != pending_.end();) {
          Status st = it->peer->SetEndpointFromConnURL(it->info.EndPoint, af_.IPv4, af_.IPv6,
                                                       prefer_, it->info.Static);
          if (!st.ok()) {
            ++it;
            continue;
          }
          log_.Verbosef("Endpoint %s of peer %d set", it->info.EndPoint.c_str(),
                        static_cast<int>(it->info.NodeID));
          (void)it->peer->SendHandshakeInitiation(false);
          it = pending_.erase(it);
        }
      }
    });
  }

 private:
  const Logger log_;
  const EnabledAf af_;
  const int64_t prefer_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::vector<Pending> pending_;  // filled before Start, then the thread's
  std::thread thread_;
};

}  // namespace

Status RunEdge(const std::string& config, bool enable_uapi, bool example,
               const std::string& bind_mode) {
  if (example) {
    PrintExampleEdgeConf();
    return Status::OK();
  }
  std::vector<ConfigProblem> problems;
  auto loaded = LoadEdgeConfig(config, &problems);
  if (!loaded.ok()) return loaded.status();
  EdgeConfig cfg = std::move(*loaded);
  Logger log = NewLogger(ParseLogLevel(cfg.LogLevel.LogLevel), "(" + cfg.NodeName + ") ");

  BM_RETURN_IF_ERROR(CheckInterfaceType(cfg.Interface));
  // Every other fault of the file stops the start before anything exists.
  BM_RETURN_IF_ERROR(ReportConfigProblems(problems));

  // A bad reply spin window in the environment stops the start as well.
  BM_RETURN_IF_ERROR(net::ReplySpinMicrosFromEnv().status());
  // The engine opens the UDP socket only once the interface is up, where a
  // failure is merely logged.  Opening the configured port once here finds
  // a port in use or not permitted before any interface exists.
  EnabledAf af = EnabledAfOf(cfg);
  std::unique_ptr<net::Bind> bind = net::NewBind(bind_mode, af);
  BM_RETURN_IF_ERROR(ProbeListenPort(config, bind.get(), cfg.ListenPort));
  auto tap = tap::CreateDevice(cfg.NodeID, cfg.Interface, cfg.LogLevel);
  if (!tap.ok()) {
    log.Errorf("Failed to create TAP device: %s", tap.status().message().c_str());
    std::fflush(stdout);
    return Status::ExitCode(1);  // the line above is the whole report
  }
  BM_RETURN_IF_ERROR(CheckDefaultTTL(cfg));

  std::unique_ptr<IG> graph = IG::NewGraph(3, false, cfg.DynamicRoute.P2P.GraphRecalculateSetting,
                                           cfg.DynamicRoute.NTPConfig, cfg.LogLevel);
  graph->SetSuperNodeInfoTimeout(cfg.DynamicRoute.SuperNode.SuperNodeInfoTimeout);
  // A P2P edge computes its own table; installing an empty configured one
  // would only keep its measurements out of the graph for
  // SuperNodeInfoTimeout seconds.
  if (!cfg.DynamicRoute.P2P.UseP2P || !cfg.NextHopTable.empty())
    graph->SetNHTable(cfg.NextHopTable);

  DeviceArgs args;
  args.tap = std::move(*tap);
  args.id = cfg.NodeID;
  args.bind = std::move(bind);
  args.log = log;
  args.graph = graph.get();
  // The edge's control plane (probes, discovery, endpoint selection); the
  // device starts and stops it.
  auto control = std::make_shared<EdgeControl>(cfg.NodeID, cfg.LogLevel);
  args.control = control;
  args.edge_config = cfg;
  args.edge_config_path = config;
  args.version = kVersion;
  std::unique_ptr<Device> dev = Device::NewDevice(std::move(args));
  // From here on every way out closes the engine, after the control socket.
  // `stop` outlives the server, whose accept task may post to it.
  StopEvent stop;
  std::unique_ptr<UapiServer> server;
  EngineUapi eu(dev.get());
  // The super-node client (registration, downloads, report posts).
  SuperClient super_client(dev.get(), control.get());
  super_client.Attach();
  struct Closer {
    std::unique_ptr<UapiServer>* server;
    SuperClient* super_client;
    Device* dev;
    ~Closer() {
      if (*server) (*server)->Stop();
      super_client->Stop();
      dev->Close();
    }
  } closer{&server, &super_client, dev.get()};
  // The debug listener reports the engine while it exists.
  StatusSources::Registration status_reg = StatusSources::Global().Add(
      [d = dev.get(), name = cfg.NodeName] { return SnapshotDevice(d, name); });
  // Destroyed (stopped) before the closer closes the engine.
  EndpointRetrier retrier(log, af, cfg.AfPrefer);

  auto sk = Str2PriKey(cfg.PrivKey);
  if (!sk.ok()) {
    PrintDecodeError(sk.status());
    return sk.status();
  }
  dev->SetPrivateKey(*sk);

  // Through the control protocol, like an operator would; the protocol logs
  // a failure, which also ends the start.
  IPCError mark_set = eu.uapi()->IpcSetOperation("fwmark=0\n");
  if (!mark_set.ok()) return mark_set.err;
  IPCError port_set = eu.uapi()->IpcSetOperation(
      StrFormat("listen_port=%lld\n", static_cast<long long>(cfg.ListenPort)));
  if (!port_set.ok()) return ListenPortError(config, cfg.ListenPort, port_set.err);
  IPCError peers_cleared = eu.uapi()->IpcSetOperation("replace_peers=true\n");
  if (!peers_cleared.ok()) return peers_cleared.err;

  for (const PeerInfo& p : cfg.Peers) {
    auto pk = Str2PubKey(p.PubKey);
    if (!pk.ok()) {
      PrintDecodeError(pk.status());
      return pk.status();
    }
    Device::NewPeerResult r = dev->NewPeer(*pk, p.NodeID, false, p.PersistentKeepalive);
    if (!r.status.ok()) log.Errorf("%s", r.status.message().c_str());
    if (r.peer && !p.PSKey.empty()) {
      // The generator writes the same key into both nodes' files; a peer
      // holding another one fails the handshake.  (SetPSK leaves it out in
      // P2P mode, where peers learnt from others could not have it.)
      auto psk = Str2PSKey(p.PSKey);
      if (!psk.ok()) {
        PrintDecodeError(psk.status());
        return psk.status();
      }
      r.peer->SetPSK(*psk);
    }
    if (p.EndPoint.empty()) continue;
    PeerPtr peer = dev->LookupPeer(*pk);
    if (!peer) continue;
    Status st = peer->SetEndpointFromConnURL(p.EndPoint, af.IPv4, af.IPv6, cfg.AfPrefer, p.Static);
    if (!st.ok()) {
      // The network may not be up yet: keep running and try again.
      log.Errorf("Failed to set endpoint %s: %s", p.EndPoint.c_str(), st.message().c_str());
      log.Verbosef("Retrying endpoint %s every %d s", p.EndPoint.c_str(),
                   static_cast<int>(EndpointRetrier::kRetryEvery.count()));
      retrier.Add(peer, p);
    }
  }
  retrier.Start();
  if (cfg.DynamicRoute.SuperNode.UseSuperNode)
    BM_RETURN_IF_ERROR(AddSuperPeers(dev.get(), cfg, af, log));

  log.Verbosef("Device started");

  if (enable_uapi) {
    auto started =
        UapiServer::Start(UapiDir(), cfg.NodeName, eu.uapi(), &dev->log(),
                          [&stop](const Status&) { stop.Post(StopEvent::Why::kUapiError); });
    // Without its control socket a node cannot be inspected or managed:
    // stop before reporting readiness.
    if (!started.ok()) return ControlSocketError(config, cfg.NodeName, started.status());
    server = std::move(*started);
  }

  if (!cfg.PostScript.empty()) {
    auto mac = tap::GetMacAddr(cfg.Interface.MacAddrPrefix, cfg.NodeID);
    std::vector<EnvVar> env =
        EdgePostScriptEnv(cfg.NodeName, cfg.NodeID, cfg.Interface.IType, cfg.Interface.Name,
                          cfg.Interface.MacAddrPrefix, mac.ok() ? mac->ToString() : "");
    BM_RETURN_IF_ERROR(RunPostScript(cfg.PostScript, env, cfg.LogLevel.LogInternal));
  }

  SignalRoute signals(&stop);
  dev->Chan_Device_Initialized().Signal();
  super_client.Start();

  auto notified = SdNotify(false, "READY=1");
  Status notify_err = notified.ok() ? Status::OK() : notified.status();
  if (cfg.LogLevel.LogInternal) {
    TopicPrintf("Internal: SdNotify:%s err:%s", notified.ok() && *notified ? "true" : "false",
                notify_err.ok() ? "<nil>" : notify_err.message().c_str());
  }

  std::thread engine_watch([&] { stop.Post(StopEvent::Why::kEngine, dev->WaitClosed()); });
  int code = 0;
  StopEvent::Why why = stop.Wait(&code);
  Status result;
  if (why == StopEvent::Why::kEngine && code != 0) {
    result = Status::ExitCode(code);
  } else {
    log.Verbosef("Shutting down");
    result = notify_err;
  }
  if (server) server->Stop();
  dev->Close();
  engine_watch.join();
  return result;
}

}  // namespace bm
