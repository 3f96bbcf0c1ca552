// ConfigStore: the running configuration of a node, published as
// immutable snapshots.
//
// Readers call Get() and read the returned record without a lock for as
// long as they hold it: a snapshot never changes.  Every change goes
// through Update(), which edits a copy and publishes it whole, so a reader
// sees the old record or the new one, never a half-made one.  Save()
// writes the edge record to the node's file.  The store is the one owner of
// the running configuration; nobody else keeps a changeable copy.
//
// Locking: `update_mu_` serialises Update and Save (the edit and the file
// write run under it, so `edit` must not call back into the store).
// `ref_mu_`, a leaf, guards only the published reference and is held for a
// pointer copy (the standard library's atomic shared_ptr is not used: its
// load releases its internal lock with relaxed ordering).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/config.h"
#include "common/mutex.h"
#include "common/status.h"

namespace bm {

// What a node runs with.  Only the record of the node's own role lists
// peers.
struct NodeConfig {
  // An edge: its file, with the settings its super node pushes
  // (PeerAliveTimeout, SendPingInterval, AdditionalCost) applied.
  EdgeConfig edge;
  // A super node: its file.  An edge: the HttpPostInterval and
  // DampingFilterRadius its super node pushes (the radius starts as the
  // edge file's DynamicRoute.DampingFilterRadius).
  SuperConfig super;
};

class ConfigStore {
 public:
  using Snapshot = std::shared_ptr<const NodeConfig>;

  // `edge_path`: the edge file Save() writes; empty for none (super nodes,
  // tests).
  ConfigStore(NodeConfig initial, std::string edge_path);
  ConfigStore(const ConfigStore&) = delete;
  ConfigStore& operator=(const ConfigStore&) = delete;

  // The current record.  Cheap (a pointer copy under a leaf lock).
  Snapshot Get() const;

  // Applies `edit` to a copy of the current record and publishes the copy
  // when `edit` returns true.  Returns what `edit` returned.
  bool Update(const std::function<bool(NodeConfig&)>& edit);

  // Writes the edge record to the edge file when it has one and
  // DynamicRoute.SaveNewPeers is set; otherwise does nothing.  Errors are
  // those of WriteEdgeConfig.
  Status Save();

 private:
  const std::string edge_path_;
  Mutex update_mu_;
  mutable Mutex ref_mu_ ACQUIRED_AFTER(update_mu_);
  Snapshot ref_ GUARDED_BY(ref_mu_);
};

}  // namespace bm
