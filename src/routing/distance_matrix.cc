/*
 * Turns a whitespace-separated cost matrix into one link message per finite off-diagonal cell, and
 * supplies a sample in the same format. A row's first field names the source and the header
 * columns name the destinations. Parsing stops at the first bad field, with the error in status
 * and the links found so far left in place.
 */
#include "routing/distance_matrix.h"

#include <charconv>
#include <cmath>
#include <sstream>

#include "common/vertex.h"

namespace bm {
namespace {

constexpr double kLinkLifetime = 999999;  // seconds

// Splits on runs of whitespace, so a trailing carriage return vanishes and a blank line gives no
// fields.
std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  std::string f;
  while (in >> f) out.push_back(f);
  return out;
}

bool ParseVertex(const std::string& s, Vertex* out) {
  unsigned v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The end-of-string check refuses 12a, and parsing into the wider unsigned type lets 65536 be
  // seen and refused before the cast.
  if (ec != std::errc() || p != s.data() + s.size() || v > 0xFFFF) return false;
  *out = static_cast<Vertex>(v);
  return true;
}

bool ParseCost(const std::string& s, double* out) {
  const char* b = s.data();
  if (!s.empty() && s[0] == '+') b++;  // from_chars takes no leading '+'
  auto [p, ec] = std::from_chars(b, s.data() + s.size(), *out);
  return ec == std::errc() && p == s.data() + s.size() && !std::isnan(*out);
}

}  // namespace

DistanceMatrix ParseDistanceMatrix(const std::string& input) {
  DistanceMatrix m;
  std::vector<std::string> lines;
  {
    size_t start = 0;
    for (;;) {
      size_t nl = input.find('\n', start);
      lines.push_back(
          input.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
  }
  // The split yields at least one line even for empty input, so lines[0] exists; header[0] is only
  // a corner label and is never parsed.
  const std::vector<std::string> header = Fields(lines[0]);
  const size_t n = header.size();
  std::vector<Vertex> cols(n, 0);
  // r counts the lines after the header from 0, blank ones included, and is the number shown in
  // row errors.
  for (size_t r = 0; r + 1 < lines.size(); r++) {
    std::vector<std::string> row = Fields(lines[r + 1]);
    if (row.empty()) continue;
    Vertex src;
    if (!ParseVertex(row[0], &src)) {
      m.status = Status::Invalid(
          StrFormat("parse error at line %zu: %s is not a node ID", r, row[0].c_str()));
      return m;
    }
    if (row.size() != n) {
      m.status = Status::Invalid(
          StrFormat("parse error at line %zu: element number mismatch to node id number", r));
      return m;
    }
    for (size_t i = 1; i < n; i++) {
      double cost = Infinity;
      if (row[i] != "Inf" && !ParseCost(row[i], &cost)) {
        m.status = Status::Invalid(
            StrFormat("parse error at line %zu: %s is not a cost", r, row[i].c_str()));
        return m;
      }
      Vertex dst;
      if (!ParseVertex(header[i], &dst)) {
        m.status = Status::Invalid(
            StrFormat("parse error in the header: %s is not a node ID", header[i].c_str()));
        return m;
      }
      // Skipped cells have been validated already, so a bad label or cost fails even on the
      // diagonal.
      if (src != dst && cost != Infinity) {
        PongMsg p{};
        p.Src_nodeID = src;
        p.Dst_nodeID = dst;
        p.Timediff = cost;
        p.TimeToAlive = kLinkLifetime;
        m.links.push_back(p);
      }
    }
  }
  return m;
}

std::string ExampleDistanceMatrix() {
  static const char* const kRows[7][7] = {
      {"X", "1", "2", "3", "4", "5", "6"},           {"1", "0", "0.5", "Inf", "Inf", "Inf", "Inf"},
      {"2", "0.5", "0", "0.5", "0.5", "Inf", "Inf"}, {"3", "Inf", "0.5", "0", "0.5", "0.5", "Inf"},
      {"4", "Inf", "0.5", "0.5", "0", "Inf", "0.5"}, {"5", "Inf", "Inf", "0.5", "Inf", "0", "Inf"},
      {"6", "Inf", "Inf", "Inf", "0.5", "Inf", "0"},
  };
  std::string out;
  for (const auto& row : kRows) {
    if (!out.empty()) out += "\n";
    out += row[0];
    out += " ";
    for (int i = 1; i < 7; i++) {
      std::string v = row[i];
      // Pads to four characters so the columns line up: 0.5 and Inf get one space, 0 gets three;
      // the last column stays bare.
      if (i < 6) v.resize(std::max<size_t>(v.size(), 4), ' ');
      out += v;
    }
  }
  return out;
}

}  // namespace bm
