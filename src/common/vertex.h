// Node identifiers and the routing tables keyed by them.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace bm {

// A node identifier.  The four highest values are reserved and name no node.
using Vertex = uint16_t;

constexpr Vertex NodeID_Broadcast = 0xFFFF;        // every node, along the broadcast tree
constexpr Vertex NodeID_Spread = 0xFFFE;           // every node, flooded with duplicate suppression
constexpr Vertex NodeID_SuperNode = 0xFFFD;        // the super node
constexpr Vertex NodeID_Invalid = 0xFFFC;          // "no route"
constexpr Vertex NodeID_Special = NodeID_Invalid;  // lowest reserved value

// "Boardcast", "Spread", "Super", "Invalid", otherwise the decimal value.
std::string VertexToString(Vertex v);

// source -> destination -> next hop.
using NextHopTable = std::map<Vertex, std::map<Vertex, Vertex>>;
// source -> destination -> distance in seconds.
using DistTable = std::map<Vertex, std::map<Vertex, double>>;

// Distance that stands for "no link" throughout routing, in seconds.
constexpr double Infinity = 99999;

}  // namespace bm
