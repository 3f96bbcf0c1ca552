/*
 * Keeps the configuration in a shared immutable record: a writer edits a private copy and swaps it
 * in, while readers go on holding the old one.
 */
#include "common/config_store.h"

#include <utility>

namespace bm {

ConfigStore::ConfigStore(NodeConfig initial, std::string edge_path)
    : edge_path_(std::move(edge_path)),
      ref_(std::make_shared<const NodeConfig>(std::move(initial))) {}

ConfigStore::Snapshot ConfigStore::Get() const {
  MutexLock l(&ref_mu_);
  return ref_;
}

bool ConfigStore::Update(const std::function<bool(NodeConfig&)>& edit) {
  MutexLock l(&update_mu_);
  // The copy is taken under update_mu_; two writers starting from the same record would otherwise
  // each publish, and the later one would drop the other's edit.
  auto next = std::make_shared<NodeConfig>(*Get());
  if (!edit(*next)) return false;
  Snapshot published = std::move(next);
  {
    MutexLock r(&ref_mu_);
    ref_.swap(published);
  }
  // The previous record is released here, outside the leaf lock.
  return true;
}

Status ConfigStore::Save() {
  MutexLock l(&update_mu_);
  Snapshot cur = Get();
  if (edge_path_.empty() || !cur->edge.DynamicRoute.SaveNewPeers) return Status::OK();
  return WriteEdgeConfig(edge_path_, cur->edge);
}

}  // namespace bm
