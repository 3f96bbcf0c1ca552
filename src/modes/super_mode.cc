// Super node start-up and shutdown: from a super file to two running
// engines (IPv4 and IPv6) with the event loop, the push and timeout timers
// and the HTTP APIs, then waiting for the order to stop.
#include <thread>

#include "common/config.h"
#include "common/logger.h"
#include "common/sdnotify.h"
#include "common/topic_log.h"
#include "common/uapi_dir.h"
#include "common/version.h"
#include "engine/device.h"
#include "engine/key_text.h"
#include "gencfg/example_conf.h"
#include "modes/modes.h"
#include "modes/postscript.h"
#include "modes/stop_event.h"
#include "net/bind.h"
#include "routing/graph.h"
#include "super/check_nhtable.h"
#include "super/http_server.h"
#include "super/super_core.h"
#include "super/super_plane.h"
#include "tap/tap.h"
#include "uapi/engine_uapi.h"
#include "uapi/node_snapshot.h"
#include "uapi/uapi_server.h"

namespace bm {

// Start-up runs in dependency order and leaves through an early return at the first error. Locals
// are destroyed in reverse order of declaration, so a declaration's place matters: `graph`,
// `engines` and `stop` come before the objects that hold pointers or references to them.
Status RunSuper(const std::string& configPath, bool useUAPI, bool printExample,
                const std::string& bindmode) {
  if (printExample) {
    PrintExampleSuperConf();
    return Status::OK();
  }
  std::vector<ConfigProblem> problems;
  auto loaded = LoadSuperConfig(configPath, &problems);
  if (!loaded.ok()) return loaded.status();
  SuperConfig cfg = std::move(*loaded);
  // Loading can succeed and still leave problems in the list; the status of reporting them decides
  // whether the start goes on.
  BM_RETURN_IF_ERROR(ReportConfigProblems(problems));
  EdgeConfig edge_template = GetExampleEdgeConf(cfg.EdgeTemplate, true).first;

  const LogLevel level = ParseLogLevel(cfg.LogLevel.LogLevel);
  Logger log4 = NewLogger(level, "(" + cfg.NodeName + "_v4) ");
  Logger log6 = NewLogger(level, "(" + cfg.NodeName + "_v6) ");

  std::unique_ptr<IG> graph = IG::NewGraph(cfg.Peers.size() + 1, true, cfg.GraphRecalculateSetting,
                                           NTPInfo{}, LoggerInfo{});
  graph->SetNHTable(cfg.NextHopTable);
  // In static mode the configured table is checked against the peer list before a device or socket
  // exists.
  if (cfg.GraphRecalculateSetting.StaticMode) {
    BM_RETURN_IF_ERROR(checkNhTable(cfg.NextHopTable, cfg.Peers));
  }

  DeviceEngines engines;
  // The devices need the control plane when they are built, while the core needs the engines made
  // from those devices. The plane therefore starts without a core and gets it through SetCore
  // below.
  auto plane = std::make_shared<SuperControlPlane>(&engines);
  // Only the error matters here, the value is dropped: a bind made with a malformed
  // BM_RECV_SPIN_US would quietly keep the default window.
  BM_RETURN_IF_ERROR(net::ReplySpinMicrosFromEnv().status());
  // Builds the engine of one address family. EnabledAf{v4, !v4} opens just that family, and the
  // dummy tap stands where an edge has its interface. Both engines share one graph and one control
  // plane, but each gets its own copy of the configuration.
  auto make_device = [&](bool v4, const Logger& log) {
    DeviceArgs args;
    args.tap = tap::NewDummyTap(cfg.NodeName + (v4 ? "_v4" : "_v6"));
    args.id = NodeID_SuperNode;
    args.bind = net::NewBind(bindmode, EnabledAf{v4, !v4});
    args.log = log;
    args.graph = graph.get();
    args.control = plane;
    args.super_config = cfg;
    args.super_config_path = configPath;
    args.version = kVersion;
    return Device::NewDevice(std::move(args));
  };
  std::unique_ptr<Device> dev4 = make_device(true, log4);
  std::unique_ptr<Device> dev6 = make_device(false, log6);
  EngineUapi eu4(dev4.get()), eu6(dev6.get());
  StopEvent stop;
  std::unique_ptr<UapiServer> uapi4, uapi6;
  std::unique_ptr<SuperCore> core;
  std::unique_ptr<HttpServer> http;
  // Every way out: HTTP servers, then the core's loops, then the control
  // sockets, then the IPv6 engine, then the IPv4 engine.
  struct Closer {
    // Pointers to the unique_ptrs, because these are still empty when the closer is made. At
    // destruction a null one means that the start did not get that far, and its Stop is skipped.
    std::unique_ptr<HttpServer>* http;
    std::unique_ptr<SuperCore>* core;
    std::unique_ptr<UapiServer>*u4, *u6;
    Device *d4, *d6;
    ~Closer() {
      if (*http) (*http)->Stop();
      if (*core) (*core)->Stop();
      if (*u4) (*u4)->Stop();
      if (*u6) (*u6)->Stop();
      d6->Close();
      d4->Close();
    }
  } closer{&http, &core, &uapi4, &uapi6, dev4.get(), dev6.get()};
  // The debug listener reports both engines, under their sockets' names,
  // while they exist.
  StatusSources::Registration status4 = StatusSources::Global().Add(
      [d = dev4.get(), name = cfg.NodeName + "_v4"] { return SnapshotDevice(d, name); });
  // Both registrations are declared after `closer`, so they are destroyed before it closes the
  // engines they report on.
  StatusSources::Registration status6 = StatusSources::Global().Add(
      [d = dev6.get(), name = cfg.NodeName + "_v6"] { return SnapshotDevice(d, name); });

  struct Family {
    const std::string& key;
    Device* dev;
    EngineUapi* eu;
  };
  const Family fams[2] = {{cfg.PrivKeyV4, dev4.get(), &eu4}, {cfg.PrivKeyV6, dev6.get(), &eu6}};
  for (int fam = 0; fam < 2; ++fam) {
    const Family& f = fams[fam];
    // A family without a private key gets no key and no listen port, but is still entered in
    // `engines`, with has_key false.
    bool has_key = !f.key.empty();
    if (has_key) {
      auto sk = Str2PriKey(f.key);
      if (!sk.ok()) {
        StdoutWrite("Error decode base64  " + sk.status().message() + "\n");
        return sk.status();
      }
      f.dev->SetPrivateKey(*sk);
      // The protocol logs a failed request, which also ends the start.
      for (const std::string& req :
           {std::string("fwmark=0\n"),
            StrFormat("listen_port=%lld\n", static_cast<long long>(cfg.ListenPort)),
            std::string("replace_peers=true\n")}) {
        // The requests go in one at a time, after the key, and the first failure ends the start.
        // Both engines get the same port number, which works because each one binds only its own
        // family.
        IPCError e = f.eu->uapi()->IpcSetOperation(req);
        if (!e.ok()) return e.err;
      }
    }
    engines.Set(fam, f.dev, has_key, cfg.LogLevel);
  }

  core = std::make_unique<SuperCore>(cfg, configPath, edge_template, graph.get(), &engines, log4,
                                     kVersion);
  BM_RETURN_IF_ERROR(core->AddConfiguredPeers());
  plane->SetCore(core.get());
  log4.Verbosef("Device4 started");
  log6.Verbosef("Device6 started");

  if (useUAPI) {
    // A listener that fails before the main thread reaches Wait is not lost: StopEvent keeps the
    // reason, and Wait then returns at once.
    auto on_err = [&stop](const Status&) { stop.Post(StopEvent::Why::kUapiError); };
    auto s4 = UapiServer::Start(UapiDir(), cfg.NodeName + "_v4", eu4.uapi(), &dev4->log(), on_err);
    if (!s4.ok()) return s4.status();
    uapi4 = std::move(*s4);
    auto s6 = UapiServer::Start(UapiDir(), cfg.NodeName + "_v6", eu6.uapi(), &dev6->log(), on_err);
    // By now the IPv4 control socket is held in `uapi4`, so the closer stops it on this return.
    if (!s6.ok()) return s6.status();
    uapi6 = std::move(*s6);
  }

  core->Start();

  HttpServerOptions hopt;
  hopt.edge_listen = cfg.ListenPort_EdgeAPI;
  hopt.manage_listen = cfg.ListenPort_ManageAPI;
  hopt.prefix = cfg.API_Prefix;
  hopt.cert_file = cfg.HttpsCertFile;
  hopt.key_file = cfg.HttpsKeyFile;
  // The callback uses `stop` and `log4` by reference; both are declared before `http` and so
  // outlive the server.
  auto started = HttpServer::Start(core.get(), hopt, [&stop, &log4](const Status& st) {
    log4.Errorf("%s", st.message().c_str());
    stop.Post(StopEvent::Why::kHttpError);
  });
  if (!started.ok()) return started.status();
  http = std::move(*started);

  // Runs once the HTTP servers are up and before readiness is announced. RunPostScript waits for
  // the command, so a slow one delays READY, and a failing one ends the start.
  if (!cfg.PostScript.empty()) {
    std::vector<EnvVar> env = {{"BM_MODE", "super"}, {"BM_NODE_NAME", cfg.NodeName}};
    BM_RETURN_IF_ERROR(RunPostScript(cfg.PostScript, env, cfg.LogLevel.LogInternal));
  }

  // Declared after `stop` and `closer`, so its thread is joined and the old signal dispositions
  // are back before either is destroyed.
  SignalRoute signals(&stop);
  dev4->Chan_Device_Initialized().Signal();
  dev6->Chan_Device_Initialized().Signal();

  auto notified = SdNotify(false, "READY=1");
  // A failed notification does not stop the node; it is logged, kept, and becomes the return value
  // after shutdown.
  Status notify_err = notified.ok() ? Status::OK() : notified.status();
  BM_LOG_INTERNAL(cfg.LogLevel, "Internal: SdNotify:%s err:%s\n",
                  notified.ok() && *notified ? "true" : "false",
                  notify_err.ok() ? "<nil>" : notify_err.message().c_str());

  // From here on there must be no early return: destroying a std::thread that is still joinable
  // terminates the process. The watchers turn an engine's own close into a stop reason.
  std::thread watch4([&] { stop.Post(StopEvent::Why::kEngine, dev4->WaitClosed()); });
  std::thread watch6([&] { stop.Post(StopEvent::Why::kEngine, dev6->WaitClosed()); });
  int code = 0;
  stop.Wait(&code);
  log4.Verbosef("Shutting down");
  // Same order as in Closer, but it has to happen here as well: the closer runs only when the
  // function returns, and the joins below would wait forever on engines that were not closed. The
  // watchers' late posts change nothing, since the first reason stands.
  http->Stop();
  core->Stop();
  if (uapi4) uapi4->Stop();
  if (uapi6) uapi6->Stop();
  dev6->Close();
  dev4->Close();
  watch4.join();
  watch6.join();
  return notify_err;
}

}  // namespace bm
