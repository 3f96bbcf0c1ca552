// The three data sets an edge has applied from its super node, each named by
// the state hash the super node announced for it: the peer list, the
// per-edge parameters and the next-hop table.
//
// Each hash is an opaque string replaced whole; readers always see either
// the old or the new string.  All three start empty.  Thread-safe; the lock
// is a leaf (nothing else is taken while holding it).
#pragma once

#include <string>
#include <utility>

#include "common/mutex.h"

namespace bm {

class StateHash {
 public:
  std::string Peer() const { return Get(kPeer); }
  std::string SuperParam() const { return Get(kSuperParam); }
  std::string NhTable() const { return Get(kNhTable); }

  void SetPeer(std::string h) { Set(kPeer, std::move(h)); }
  void SetSuperParam(std::string h) { Set(kSuperParam, std::move(h)); }
  void SetNhTable(std::string h) { Set(kNhTable, std::move(h)); }

 private:
  enum Which { kPeer, kSuperParam, kNhTable, kCount };

  std::string Get(Which w) const {
    MutexLock l(&mu_);
    return hashes_[w];
  }
  void Set(Which w, std::string h) {
    MutexLock l(&mu_);
    hashes_[w].swap(h);
  }

  mutable Mutex mu_;
  std::string hashes_[kCount] GUARDED_BY(mu_);
};

}  // namespace bm
