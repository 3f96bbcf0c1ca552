/*
 * Holds two independent checks without shared state: whether a static next-hop table covers the
 * configured peers, and whether two passwords match.
 */
#include "super/check_nhtable.h"

#include <openssl/crypto.h>

#include <set>

namespace bm {

Status checkNhTable(const NextHopTable& NhTable, const std::vector<SuperPeerInfo>& peers) {
  std::set<Vertex> ids;
  // All IDs are collected before the pair loop, since a hop may name a peer that comes later in
  // the list.
  for (const SuperPeerInfo& p : peers) ids.insert(p.NodeID);
  for (const SuperPeerInfo& a : peers) {
    for (const SuperPeerInfo& b : peers) {
      // Entries with equal IDs form no pair, so a list of one peer passes with any table.
      if (a.NodeID == b.NodeID) continue;
      auto row = NhTable.find(a.NodeID);
      if (row == NhTable.end())
        return Status::Error(StrFormat("NextHopTable[%u] not found", a.NodeID));
      auto cell = row->second.find(b.NodeID);
      if (cell == row->second.end()) {
        return Status::Error(StrFormat("NextHopTable[%u][%u] not found", a.NodeID, b.NodeID));
      }
      if (!ids.count(cell->second)) {
        return Status::Error(StrFormat("NextHopTable[%u][%u]=%u which is not in the peer list",
                                       a.NodeID, b.NodeID, cell->second));
      }
    }
  }
  return Status::OK();
}

bool checkPassword(const std::string& s1, const std::string& s2) {
  if (s1.empty() || s2.empty()) return false;
  if (s1.size() != s2.size()) {
    // Spend about as long as a comparison would, so the time does not tell
    // the length apart from the content.
    (void)CRYPTO_memcmp(s1.data(), s1.data(), s1.size());
    return false;
  }
  // The sizes are equal here, which the call relies on: it reads the same number of bytes from
  // both strings.
  return CRYPTO_memcmp(s1.data(), s2.data(), s1.size()) == 0;
}

}  // namespace bm
