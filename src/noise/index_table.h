// The node-wide map from 32-bit session index to what it names.
//
// Every handshake message and transport message we receive carries, in its
// receiver field, an index that this node chose.  While a handshake is in
// progress the index names that handshake; once the session is derived the
// same index names the keypair.  Indices are random, so they reveal nothing
// about the number of sessions.
//
// Lifetime: entries hold shared references to the peer and the keypair, so
// a Lookup result stays usable after the entry is deleted.  The handshake
// pointer is only valid while the peer is alive (it points into the peer).
//
// Locking: one reader-writer lock; lookups share it, changes take it
// exclusively.  It is the innermost lock of the node: nothing else is taken
// while it is held, and no peer or keypair is destroyed under it.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>

#include "common/mutex.h"
#include "common/status.h"
#include "noise/keypair.h"

namespace bm {

class NoisePeer;
class Handshake;
class Keypair;

struct IndexTableEntry {
  std::shared_ptr<NoisePeer> peer;
  Handshake* handshake = nullptr;    // set while the index names a handshake
  std::shared_ptr<Keypair> keypair;  // set once the session is derived
};

class IndexTable {
 public:
  IndexTable();
  IndexTable(const IndexTable&) = delete;
  IndexTable& operator=(const IndexTable&) = delete;

  // Empties the table.
  void Init() EXCLUDES(mutex_);

  // Registers a fresh random index for `handshake` of `peer`.  Fails only if
  // the random source fails.
  Result<uint32_t> NewIndexForHandshake(std::shared_ptr<NoisePeer> peer, Handshake* handshake)
      EXCLUDES(mutex_);

  // Re-points a registered index at `keypair` (same peer, handshake
  // cleared).  Does nothing when the index is not registered (it was
  // deleted meanwhile).
  void SwapIndexForKeypair(uint32_t index, std::shared_ptr<Keypair> keypair) EXCLUDES(mutex_);

  // Removes the index; no effect when absent.
  void Delete(uint32_t index) EXCLUDES(mutex_);

  // The entry (all parts empty when the index is absent).  Called for every
  // received transport message: one shared lock and one hash probe.
  IndexTableEntry Lookup(uint32_t index) const EXCLUDES(mutex_);

  size_t Size() const EXCLUDES(mutex_);

 private:
  // The innermost lock of a session: taken under a peer's keypair lock.
  mutable RWMutex mutex_ ACQUIRED_AFTER(Keypairs::mutex);
  std::unordered_map<uint32_t, IndexTableEntry> table_ GUARDED_BY(mutex_);
};

}  // namespace bm
