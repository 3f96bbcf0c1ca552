// SuperClient: an edge's side of its super node.
//
// It obeys the super node's commands (ServerUpdate records arriving from the
// super peer): shutdown and error orders stop the edge through the device's
// stop code; update notices name the new state hash of the peer list, the
// next-hop table or the parameters, which are then downloaded from the
// super node's edge HTTP API and applied (unless the hash is the one already
// applied).  Two loops keep the edge registered (RegisterMsg to every super
// peer each SendPingInterval) and post the latency reports and local
// endpoints (each HttpPostInterval, and at once when new parameters arrive),
// signed with a token under this client's key.
//
// Downloads run on the super peer's sequential receiver, one at a time,
// each limited to 8 seconds and in size.  Query strings (keys, tokens) are
// never logged.
//
// The signing key (32 random bytes drawn at construction, wiped at
// destruction) and the post counter belong to this object: the edge hands
// both to the super node in every registration.
//
// Threads: the two loops are PeriodicTasks, started by Start() once the
// edge's start-up is complete and ended by Stop (or the destructor), which
// the edge calls before closing the engine.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "common/mutex.h"
#include "common/periodic_task.h"
#include "common/status.h"
#include "control/download.h"
#include "control/edge_control.h"
#include "engine/device.h"
#include "wire/messages.h"

namespace bm {

// True when the two version texts agree up to their first "-" (a text
// without "-" is taken whole): "v1.2.3-4-gabc" is compatible with "v1.2.3".
bool compareVersion(const std::string& a, const std::string& b);

// The process exit status for a ThrowError code: codes 1 to 255 as they
// are, 0 and below 1, above 255 255, so an error order never reads as
// success and never wraps.
int ThrowErrorExitCode(int64_t code);

class SuperClient {
 public:
  // `dev` and `control` must outlive this object.
  SuperClient(Device* dev, EdgeControl* control);
  ~SuperClient();  // Stop()
  SuperClient(const SuperClient&) = delete;
  SuperClient& operator=(const SuperClient&) = delete;

  // Installs the ServerUpdate handler.  Call once, before start-up signals
  // Chan_Device_Initialized.
  void Attach();
  // Starts the two loops (when the edge uses a super node).  Call once,
  // after start-up signalled Chan_Device_Initialized.
  void Start();
  // Ends the loops and waits for them.  Idempotent.
  void Stop();

  Status process_ServerUpdateMsg(Peer* peer, const ServerUpdateMsg& msg);
  Status process_UpdatePeerMsg(const std::string& State_hash);
  Status process_UpdateNhTableMsg(const std::string& State_hash);
  Status process_UpdateSuperParamsMsg(const std::string& State_hash);

  // One registration to every super peer / one report post (the loops'
  // bodies; also used by tests).
  void SendRegister();
  void PostPeerInfo();

 private:
  struct Settings {
    bool use_super = false, use_p2p = false, skip_local = false;
    std::string url, ca_file;
    std::vector<std::string> additional_local;
    double ping_interval = 0, alive_timeout = 0, post_interval = 0, info_timeout = 0;
    double additional_cost = 0;
    int64_t af_prefer = 0;
  };
  Settings ReadSettings();
  // GET of one data set; nullopt-like: false when nothing is to be applied.
  Status Download(const char* what, const char* path, const std::string& State_hash,
                  std::string* body, bool* apply);

  Device* const dev_;
  EdgeControl* const control_;
  // Signs the report posts; the super node learns it from registrations.
  std::vector<uint8_t> jwt_secret_;
  // The counter of the next post (the super node refuses lower ones).
  std::atomic<uint64_t> http_post_count_{0};
  Mutex tasks_mu_;  // leaf
  std::unique_ptr<PeriodicTask> register_ GUARDED_BY(tasks_mu_);
  std::unique_ptr<PeriodicTask> post_ GUARDED_BY(tasks_mu_);
  bool stopped_ GUARDED_BY(tasks_mu_) = false;
  bool attached_ = false;
};

}  // namespace bm
