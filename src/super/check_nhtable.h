// The check of a static next-hop table against the configured edges.
#pragma once

#include <vector>

#include "common/config.h"
#include "common/status.h"
#include "common/vertex.h"

namespace bm {

// For every ordered pair (a, b) of distinct entries of `peers` (a outer,
// both in list order): NhTable[a] must exist ("NextHopTable[a] not found"),
// NhTable[a][b] must exist ("NextHopTable[a][b] not found") and name a node
// of `peers` ("NextHopTable[a][b]=n which is not in the peer list").  The
// first failure is returned.
Status checkNhTable(const NextHopTable& NhTable, const std::vector<SuperPeerInfo>& peers);

// Constant-time comparison of a given password with the configured one;
// false when either is empty or the lengths differ.
bool checkPassword(const std::string& s1, const std::string& s2);

}  // namespace bm
