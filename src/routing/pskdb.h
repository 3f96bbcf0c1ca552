// PSKDB: preshared keys for edge-to-edge links, one per unordered pair of
// node IDs, drawn on first demand.  The link A-B and the link B-A share one
// key.  Lives in memory only.
//
// Thread safety: all methods may be called concurrently; two first requests
// for the same pair agree on one key.  Leaf lock.
#pragma once

#include <map>
#include <utility>

#include "common/mutex.h"
#include "common/vertex.h"
#include "noise/keys.h"

namespace bm {

class PSKDB {
 public:
  // The key of the pair {s, d}; a fresh random key the first time.
  NoisePresharedKey GetPSK(Vertex s, Vertex d);
  // Forgets every pair that contains `n`.
  void DelNode(Vertex n);
  size_t Size() const;

 private:
  using VPair = std::pair<Vertex, Vertex>;  // always first <= second

  mutable Mutex mu_;
  std::map<VPair, NoisePresharedKey> keys_ GUARDED_BY(mu_);
};

}  // namespace bm
