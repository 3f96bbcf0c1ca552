/*
 * Turns a cost matrix file into text: Solve parses it, loads the links into a graph made for this
 * call, runs Floyd-Warshall and prints both tables, then one line per ordered pair of distinct
 * vertices. The YAML writers share AppendTable and differ in the keys and cell formatters they
 * pass. The computed next hops are installed in the graph before any path is asked of it.
 */
#include "routing/solve.h"

#include <fstream>
#include <sstream>

#include "common/format.h"
#include "routing/distance_matrix.h"
#include "routing/graph.h"

namespace bm {
namespace {

// `key` empty: the table is the document itself.
template <typename Row, typename Fmt>
void AppendTable(std::string* out, const std::string& key, const std::map<Vertex, Row>& table,
                 Fmt fmt) {
  // Under a key the rows move in by two spaces so that they nest: "NextHopTable:", then "  1:",
  // then "    2: 2". Without a key they start in the first column.
  const std::string indent = key.empty() ? "" : "  ";
  *out += key;
  if (table.empty()) {
    *out += key.empty() ? "{}\n" : ": {}\n";
    return;
  }
  if (!key.empty()) *out += ":\n";
  for (const auto& [src, row] : table) {
    *out += indent + std::to_string(src) + ":";
    // A bare "3:" would read as null in YAML; "{}" keeps the row a mapping.
    if (row.empty()) {
      *out += " {}\n";
      continue;
    }
    *out += "\n";
    for (const auto& [dst, val] : row) {
      *out += indent + "  " + std::to_string(dst) + ": " + fmt(val) + "\n";
    }
  }
}

std::string PathList(const std::vector<Vertex>& path) {
  std::string s = "[";
  for (size_t i = 0; i < path.size(); i++) {
    if (i) s += " ";
    s += std::to_string(path[i]);
  }
  return s + "]";
}

}  // namespace

std::string NextHopTableYaml(const NextHopTable& next) {
  std::string out;
  AppendTable(&out, "", next, [](Vertex v) { return std::to_string(v); });
  return out;
}

std::string FullrouteYaml(const NextHopTable& next, const DistTable& dist) {
  std::string out;
  AppendTable(&out, "NextHopTable", next, [](Vertex v) { return std::to_string(v); });
  AppendTable(&out, "DistanceTable", dist, [](double d) {
    std::string s = FormatFloat(d);
    // YAML spells the special values differently.
    if (s == "+Inf") return std::string(".inf");
    if (s == "-Inf") return std::string("-.inf");
    if (s == "NaN") return std::string(".nan");
    return s;
  });
  return out;
}

Result<std::string> Solve(const std::string& path, bool print_example, std::string* warning) {
  if (print_example) return ExampleDistanceMatrix() + "\n";

  std::ifstream in(path, std::ios::binary);
  if (!in) return Status::Os(errno, "open " + path);
  std::stringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return Status::Os(errno, "read " + path);

  DistanceMatrix m = ParseDistanceMatrix(buf.str());
  // With a null `warning` the parse error is dropped and the links read so far are still solved.
  if (!m.status.ok() && warning) *warning = m.status.message();

  std::unique_ptr<IG> g =
      IG::NewGraph(3, false, GraphRecalculateSetting{}, NTPInfo{}, LoggerInfo{});
  g->UpdateLatencyMulti(m.links, false, false);
  FloydWarshallResult r = g->FloydWarshall(false);
  std::string out;
  // A failed computation does not fail the call: the error becomes the first line of the text and
  // the tables follow it.
  if (!r.status.ok()) out += "Error: " + r.status.message() + "\n";
  g->SetNHTable(r.next);

  out += FullrouteYaml(r.next, r.dist);
  out += "\nHuman readable:\n";
  out += "src\tdist\t\tpath\n";
  std::set<Vertex> verts = g->Vertices();
  for (Vertex u : verts) {
    for (Vertex v : verts) {
      if (u == v) continue;
      // Looking up with find lets a pair without an entry fall back to Infinity; operator[] would
      // insert a distance of 0.
      double d = Infinity;
      auto row = r.dist.find(u);
      if (row != r.dist.end()) {
        auto it = row->second.find(v);
        if (it != row->second.end()) d = it->second;
      }
      PathResult p = g->Path(u, v);
      out += StrFormat("%d -> %d\t%3f\t%s\n", u, v, d, PathList(p.path).c_str());
    }
  }
  return out;
}

}  // namespace bm
