/*
 * Creates a random pre-shared key for a pair of vertices on first request and returns the same one
 * until either vertex is deleted.
 */
#include "routing/pskdb.h"

#include <algorithm>

#include "common/random.h"

namespace bm {

NoisePresharedKey PSKDB::GetPSK(Vertex s, Vertex d) {
  // Ordering the ends makes (5, 2) and (2, 5) share one entry.
  VPair key{std::min(s, d), std::max(s, d)};
  MutexLock l(&mu_);
  auto it = keys_.find(key);
  if (it != keys_.end()) return it->second;
  uint8_t buf[NoiseKeySize];
  RandomFill(buf, sizeof(buf));
  NoisePresharedKey psk = NoisePresharedKey::FromBytes(buf);
  SecureWipe(buf, sizeof(buf));
  keys_.emplace(key, psk);
  return psk;
}

void PSKDB::DelNode(Vertex n) {
  MutexLock l(&mu_);
  for (auto it = keys_.begin(); it != keys_.end();) {
    if (it->first.first == n || it->first.second == n) {
      it = keys_.erase(it);
    } else {
      ++it;
    }
  }
}

size_t PSKDB::Size() const {
  MutexLock l(&mu_);
  return keys_.size();
}

}  // namespace bm
