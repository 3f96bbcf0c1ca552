// DeviceOptions: the settings the engine itself works with.
//
// Read once from the node's configuration when the device is made; none of
// them changes while it runs.  (The one engine setting a super node may
// change later, an edge's PeerAliveTimeout, is read from the current
// ConfigStore snapshot instead.)
#pragma once

#include <cstdint>

#include "common/config.h"
#include "common/config_store.h"
#include "engine/control_plane.h"

namespace bm {

struct DeviceOptions {
  LoggerInfo log_level;
  // TTL of frames read from the interface.
  uint8_t default_ttl = 0;
  // Seconds a learnt MAC address lives (edges; bad values are replaced when
  // the expiry loop starts).
  double l2fib_timeout = 0;
  // Seconds a control record is remembered against repeats; 0: none.
  double dup_check_timeout = 0;
  // A P2P edge: statically configured peers still roam (discovery depends
  // on it), newly learnt peers are written to the edge file and preshared
  // keys between edges are not used.
  bool use_p2p = false;
  // An edge with a super node (control records to it go out).
  bool use_super_node = false;

  static DeviceOptions From(NodeRole role, const NodeConfig& cfg) {
    DeviceOptions o;
    if (role == NodeRole::kSuper) {
      o.log_level = cfg.super.LogLevel;
      return o;
    }
    o.log_level = cfg.edge.LogLevel;
    o.default_ttl = cfg.edge.DefaultTTL;
    o.l2fib_timeout = cfg.edge.L2FIBTimeout;
    o.dup_check_timeout = cfg.edge.DynamicRoute.DupCheckTimeout;
    o.use_p2p = cfg.edge.DynamicRoute.P2P.UseP2P;
    o.use_super_node = cfg.edge.DynamicRoute.SuperNode.UseSuperNode;
    return o;
  }
};

}  // namespace bm
