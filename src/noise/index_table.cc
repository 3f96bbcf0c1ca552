#include "noise/index_table.h"

#include <utility>

#include "noise/crypto.h"
#include "noise/keypair.h"
#include "noise/peer.h"

namespace bm {

IndexTable::IndexTable() { table_.reserve(64); }

void IndexTable::Init() {
  std::unordered_map<uint32_t, IndexTableEntry> old;
  {
    WriterLock l(&mutex_);
    old.swap(table_);
  }
  // `old` (and any last references to peers and keypairs) dies here,
  // outside the lock.
}

Result<uint32_t> IndexTable::NewIndexForHandshake(std::shared_ptr<NoisePeer> peer,
                                                  Handshake* handshake) {
  for (;;) {
    uint32_t index;
    BM_RETURN_IF_ERROR(RandomFill(&index, sizeof(index)));
    {
      ReaderLock l(&mutex_);
      if (table_.count(index) != 0) continue;
    }
    WriterLock l(&mutex_);
    auto [it, inserted] = table_.try_emplace(index);
    if (!inserted) continue;
    it->second.peer = std::move(peer);
    it->second.handshake = handshake;
    return index;
  }
}

void IndexTable::SwapIndexForKeypair(uint32_t index, std::shared_ptr<Keypair> keypair) {
  WriterLock l(&mutex_);
  auto it = table_.find(index);
  if (it == table_.end()) return;
  it->second.handshake = nullptr;
  // Swap rather than assign: whatever was there before (normally nothing)
  // leaves with the parameter, which is destroyed after the lock is released.
  it->second.keypair.swap(keypair);
}

void IndexTable::Delete(uint32_t index) {
  IndexTableEntry dead;
  WriterLock l(&mutex_);
  auto it = table_.find(index);
  if (it == table_.end()) return;
  dead = std::move(it->second);
  table_.erase(it);
}

IndexTableEntry IndexTable::Lookup(uint32_t index) const {
  ReaderLock l(&mutex_);
  auto it = table_.find(index);
  if (it == table_.end()) return IndexTableEntry{};
  return it->second;
}

size_t IndexTable::Size() const {
  ReaderLock l(&mutex_);
  return table_.size();
}

}  // namespace bm
