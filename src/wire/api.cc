#include "wire/api.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

namespace bm {

using json = nlohmann::json;

namespace {

json EndpointMapToJson(const EndpointMap& m) {
  if (!m) return nullptr;
  json out = json::object();
  for (const auto& [k, v] : *m) out[k] = v;
  return out;
}

Status TypeError(const std::string& where, const char* want) {
  return Status::Invalid("json: " + where + ": expected " + want);
}

Status ReadFloat(const json& j, const std::string& where, double* out) {
  if (j.is_null()) return Status::OK();
  if (!j.is_number()) return TypeError(where, "a number");
  double v = j.get<double>();
  // 1e400 and the like parse as infinity, which JSON cannot write back.
  if (!std::isfinite(v)) return TypeError(where, "a finite number");
  *out = v;
  return Status::OK();
}

Status ReadUint(const json& j, const std::string& where, uint64_t max, uint64_t* out) {
  if (j.is_null()) return Status::OK();
  if (j.is_number_unsigned()) {
    uint64_t v = j.get<uint64_t>();
    if (v > max) return TypeError(where, "a smaller number");
    *out = v;
    return Status::OK();
  }
  if (j.is_number_integer()) return TypeError(where, "a non-negative integer");
  return TypeError(where, "an integer");
}

Status ReadString(const json& j, const std::string& where, std::string* out) {
  if (j.is_null()) return Status::OK();
  if (!j.is_string()) return TypeError(where, "a string");
  *out = j.get<std::string>();
  return Status::OK();
}

Status ReadEndpointMap(const json& j, const std::string& where, EndpointMap* out) {
  if (j.is_null()) {
    out->reset();
    return Status::OK();
  }
  if (!j.is_object()) return TypeError(where, "an object or null");
  out->emplace();
  for (const auto& [k, v] : j.items()) {
    double prio = 0;
    BM_RETURN_IF_ERROR(ReadFloat(v, where + "." + k, &prio));
    (**out)[k] = prio;
  }
  return Status::OK();
}

Status ReadConnurl(const json& j, const std::string& where, API_connurl* out) {
  if (!j.is_object()) return TypeError(where, "an object or null");
  struct {
    const char* key;
    EndpointMap* field;
  } fields[] = {{"ExternalV4", &out->ExternalV4},
                {"ExternalV6", &out->ExternalV6},
                {"LocalV4", &out->LocalV4},
                {"LocalV6", &out->LocalV6}};
  for (const auto& f : fields) {
    auto it = j.find(f.key);
    if (it != j.end()) BM_RETURN_IF_ERROR(ReadEndpointMap(*it, where + "." + f.key, f.field));
  }
  return Status::OK();
}

// Decimal node identifier as used for JSON object keys.
Status ParseVertexKey(const std::string& key, Vertex* v) {
  if (key.empty() || key.size() > 5)
    return Status::Invalid("json: invalid node ID key \"" + key + "\"");
  uint32_t n = 0;
  for (char c : key) {
    if (c < '0' || c > '9') return Status::Invalid("json: invalid node ID key \"" + key + "\"");
    n = n * 10 + static_cast<uint32_t>(c - '0');
  }
  if (n > std::numeric_limits<Vertex>::max()) {
    return Status::Invalid("json: invalid node ID key \"" + key + "\"");
  }
  *v = static_cast<Vertex>(n);
  return Status::OK();
}

Result<json> ParseJson(std::string_view text) {
  try {
    json j = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    if (j.is_discarded()) return Status::Invalid("json: malformed document");
    return j;
  } catch (const std::exception& e) {
    return Status::Invalid(std::string("json: ") + e.what());
  }
}

// Invalid UTF-8 in a text is replaced rather than thrown about.
template <typename J>
std::string Dump(const J& j) {
  return j.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

// rank[v]: the position of v's decimal text among the texts of all 16-bit
// numbers in byte order ("0" < "1" < "10" < "100" < ... < "9" < "99").
const uint32_t* DecimalTextRank() {
  static const std::vector<uint32_t> rank = [] {
    std::vector<uint32_t> r(65536);
    uint32_t next = 0;
    // Depth first over the decimal digits: a text comes right before the
    // texts it is a prefix of.
    auto visit = [&](auto& self, uint32_t v) -> void {
      if (v > 65535) return;
      r[v] = next++;
      if (v == 0) return;
      for (uint32_t d = 0; d < 10; ++d) self(self, v * 10 + d);
    };
    for (uint32_t d = 0; d < 10; ++d) visit(visit, d);
    return r;
  }();
  return rank.data();
}

// The table as the super node writes it, read without building a JSON tree:
// nested objects with plain decimal keys (no leading zeros, no escapes) and
// unsigned integer values, JSON whitespace anywhere, null for the table or
// a row.  Anything else, including a repeated key, gives nullopt and the
// document goes through the general reader, which decides the same way
// for every document this one accepts.
std::optional<NextHopTable> ReadPlainNextHopTable(std::string_view s) {
  size_t i = 0;
  auto ws = [&] {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  };
  auto eat = [&](char c) {
    ws();
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  };
  auto null_word = [&] {
    ws();
    if (s.substr(i, 4) != "null") return false;
    i += 4;
    return true;
  };
  // A decimal number up to 65535 without sign, fraction or leading zero.
  auto number = [&](Vertex* v) {
    size_t start = i;
    uint32_t n = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 6) {
      n = n * 10 + static_cast<uint32_t>(s[i] - '0');
      ++i;
    }
    size_t len = i - start;
    if (len == 0 || len > 5 || n > 65535 || (len > 1 && s[start] == '0')) return false;
    *v = static_cast<Vertex>(n);
    return true;
  };
  auto key = [&](Vertex* v) {
    return eat('"') && number(v) && i < s.size() && s[i++] == '"' && eat(':');
  };
  auto at_end = [&] {
    ws();
    return i == s.size();
  };

  NextHopTable table;
  if (null_word()) return at_end() ? std::optional<NextHopTable>(std::move(table)) : std::nullopt;
  if (!eat('{')) return std::nullopt;
  // A repeated key is left to the general reader.  Row keys are marked in
  // `seen_src`; a row's own keys carry the row's number in `seen_dst`.
  std::vector<bool> seen_src(65536, false);
  std::vector<uint32_t> seen_dst(65536, 0);
  uint32_t row_no = 0;
  std::vector<std::pair<Vertex, NextHopTable::mapped_type>> rows;
  // A row's hops by destination, and a bitmap of its destinations: walking
  // the bitmap gives them in ascending order, from which the row's map is
  // built in linear time.
  std::vector<Vertex> hop_of(65536);
  std::vector<uint64_t> bits(65536 / 64, 0);
  if (!eat('}')) {
    do {
      Vertex src;
      if (!key(&src) || seen_src[src]) return std::nullopt;
      seen_src[src] = true;
      ++row_no;
      NextHopTable::mapped_type row;
      if (!null_word()) {
        if (!eat('{')) return std::nullopt;
        size_t lo = bits.size(), hi = 0;
        if (!eat('}')) {
          do {
            Vertex dst, hop;
            if (!key(&dst) || seen_dst[dst] == row_no) return std::nullopt;
            seen_dst[dst] = row_no;
            ws();
            if (!number(&hop)) return std::nullopt;
            hop_of[dst] = hop;
            bits[dst / 64] |= uint64_t{1} << (dst % 64);
            lo = std::min<size_t>(lo, dst / 64);
            hi = std::max<size_t>(hi, dst / 64);
          } while (eat(','));
          if (!eat('}')) return std::nullopt;
        }
        for (size_t w = lo; w <= hi && w < bits.size(); ++w) {
          for (uint64_t b = bits[w]; b; b &= b - 1) {
            auto dst = static_cast<Vertex>(w * 64 + static_cast<size_t>(__builtin_ctzll(b)));
            row.emplace_hint(row.end(), dst, hop_of[dst]);
          }
          bits[w] = 0;
        }
      }
      rows.emplace_back(src, std::move(row));
    } while (eat(','));
    if (!eat('}')) return std::nullopt;
  }
  if (!at_end()) return std::nullopt;
  std::sort(rows.begin(), rows.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& r : rows) table.emplace_hint(table.end(), r.first, std::move(r.second));
  return table;
}

}  // namespace

std::map<std::string, double> API_connurl::GetList(bool UseLocal) const {
  std::map<std::string, double> out;
  auto add = [&out](const EndpointMap& m) {
    if (!m) return;
    for (const auto& [k, v] : *m) out[k] = v;
  };
  if (UseLocal) {
    add(LocalV4);
    add(LocalV6);
  }
  add(ExternalV4);
  add(ExternalV6);
  return out;
}

bool API_connurl::IsEmpty() const {
  auto empty = [](const EndpointMap& m) { return !m || m->empty(); };
  return empty(ExternalV4) && empty(ExternalV6) && empty(LocalV4) && empty(LocalV6);
}

std::string ToJson(const API_Peers& peers) {
  json out = json::object();
  for (const auto& [key, info] : peers) {
    json p = json::object();
    p["NodeID"] = info.NodeID;
    p["PSKey"] = info.PSKey;
    if (info.Connurl) {
      json c = json::object();
      c["ExternalV4"] = EndpointMapToJson(info.Connurl->ExternalV4);
      c["ExternalV6"] = EndpointMapToJson(info.Connurl->ExternalV6);
      c["LocalV4"] = EndpointMapToJson(info.Connurl->LocalV4);
      c["LocalV6"] = EndpointMapToJson(info.Connurl->LocalV6);
      p["Connurl"] = std::move(c);
    } else {
      p["Connurl"] = nullptr;
    }
    out[key] = std::move(p);
  }
  return Dump(out);
}

std::string ToJson(const API_SuperParams& params) {
  json out = json::object();
  out["SendPingInterval"] = params.SendPingInterval;
  out["HttpPostInterval"] = params.HttpPostInterval;
  out["PeerAliveTimeout"] = params.PeerAliveTimeout;
  out["DampingFilterRadius"] = params.DampingFilterRadius;
  out["AdditionalCost"] = params.AdditionalCost;
  return Dump(out);
}

std::string NextHopTableToJson(const NextHopTable& table) {
  // A large network's table is millions of entries: written directly
  // rather than through a JSON tree, with the keys of each object in the
  // byte order of their decimal text ("10" before "9").  Every row lists
  // about the same nodes, so their order is found once, over all rows, and
  // each row is written by walking it with the row's hops in a dense array.
  const uint32_t* rank = DecimalTextRank();
  auto by_text = [rank](Vertex a, Vertex b) { return rank[a] < rank[b]; };
  std::vector<bool> named(65536, false);
  std::vector<Vertex> srcs, dsts;
  srcs.reserve(table.size());
  size_t entries = 0;
  for (const auto& [src, row] : table) {
    srcs.push_back(src);
    entries += row.size();
    for (const auto& e : row) {
      if (!named[e.first]) dsts.push_back(e.first);
      named[e.first] = true;
    }
  }
  std::sort(srcs.begin(), srcs.end(), by_text);
  std::sort(dsts.begin(), dsts.end(), by_text);
  // The key texts ("123":) of every destination, made once.
  struct KeyText {
    char text[8];
    uint8_t len;
  };
  std::vector<KeyText> key_text(65536);
  for (Vertex d : dsts) {
    KeyText& k = key_text[d];
    k.text[0] = '"';
    char* e = std::to_chars(k.text + 1, k.text + 6, d).ptr;
    *e++ = '"';
    *e++ = ':';
    k.len = static_cast<uint8_t>(e - k.text);
  }
  std::vector<uint32_t> in_row(65536, 0);  // number of the row it is in
  std::vector<Vertex> hop_of(65536);
  // At most 14 bytes per entry ("65535":65535,) and 12 per row.
  std::string out(2 + table.size() * 12 + entries * 14, '\0');
  char* w = out.data();
  *w++ = '{';
  uint32_t row_no = 0;
  for (Vertex src : srcs) {
    const auto& row = table.find(src)->second;
    ++row_no;
    for (const auto& [dst, hop] : row) {
      in_row[dst] = row_no;
      hop_of[dst] = hop;
    }
    if (row_no > 1) *w++ = ',';
    *w++ = '"';
    w = std::to_chars(w, w + 5, src).ptr;
    *w++ = '"';
    *w++ = ':';
    *w++ = '{';
    bool first = true;
    for (Vertex d : dsts) {
      if (in_row[d] != row_no) continue;
      if (!first) *w++ = ',';
      first = false;
      std::memcpy(w, key_text[d].text, 8);
      w += key_text[d].len;
      w = std::to_chars(w, w + 5, hop_of[d]).ptr;
    }
    *w++ = '}';
  }
  *w++ = '}';
  out.resize(static_cast<size_t>(w - out.data()));
  return out;
}

Result<API_Peers> ParseAPI_Peers(std::string_view text) {
  Result<json> parsed = ParseJson(text);
  if (!parsed.ok()) return parsed.status();
  const json& j = *parsed;
  API_Peers peers;
  if (j.is_null()) return peers;
  if (!j.is_object()) return TypeError("peers", "an object");
  for (const auto& [key, v] : j.items()) {
    API_Peerinfo info;
    if (!v.is_null()) {
      if (!v.is_object()) return TypeError(key, "an object");
      if (auto it = v.find("NodeID"); it != v.end()) {
        uint64_t id = 0;
        BM_RETURN_IF_ERROR(ReadUint(*it, key + ".NodeID", std::numeric_limits<Vertex>::max(), &id));
        info.NodeID = static_cast<Vertex>(id);
      }
      if (auto it = v.find("PSKey"); it != v.end()) {
        BM_RETURN_IF_ERROR(ReadString(*it, key + ".PSKey", &info.PSKey));
      }
      if (auto it = v.find("Connurl"); it != v.end() && !it->is_null()) {
        API_connurl c;
        BM_RETURN_IF_ERROR(ReadConnurl(*it, key + ".Connurl", &c));
        info.Connurl = std::move(c);
      }
    }
    peers[key] = std::move(info);
  }
  return peers;
}

Result<API_SuperParams> ParseAPI_SuperParams(std::string_view text) {
  Result<json> parsed = ParseJson(text);
  if (!parsed.ok()) return parsed.status();
  const json& j = *parsed;
  API_SuperParams p;
  if (j.is_null()) return p;
  if (!j.is_object()) return TypeError("parameters", "an object");
  struct {
    const char* key;
    double* field;
  } floats[] = {{"SendPingInterval", &p.SendPingInterval},
                {"HttpPostInterval", &p.HttpPostInterval},
                {"PeerAliveTimeout", &p.PeerAliveTimeout},
                {"AdditionalCost", &p.AdditionalCost}};
  for (const auto& f : floats) {
    if (auto it = j.find(f.key); it != j.end()) BM_RETURN_IF_ERROR(ReadFloat(*it, f.key, f.field));
  }
  if (auto it = j.find("DampingFilterRadius"); it != j.end()) {
    BM_RETURN_IF_ERROR(ReadUint(*it, "DampingFilterRadius", std::numeric_limits<uint64_t>::max(),
                                &p.DampingFilterRadius));
  }
  return p;
}

Result<NextHopTable> ParseNextHopTable(std::string_view text) {
  if (std::optional<NextHopTable> fast = ReadPlainNextHopTable(text)) return std::move(*fast);
  Result<json> parsed = ParseJson(text);
  if (!parsed.ok()) return parsed.status();
  const json& j = *parsed;
  NextHopTable table;
  if (j.is_null()) return table;
  if (!j.is_object()) return TypeError("next-hop table", "an object or null");
  for (const auto& [skey, row] : j.items()) {
    Vertex src;
    BM_RETURN_IF_ERROR(ParseVertexKey(skey, &src));
    auto& out = table[src];
    if (row.is_null()) continue;
    if (!row.is_object()) return TypeError(skey, "an object or null");
    for (const auto& [dkey, hop] : row.items()) {
      Vertex dst;
      BM_RETURN_IF_ERROR(ParseVertexKey(dkey, &dst));
      uint64_t h = 0;
      if (hop.is_null()) return TypeError(skey + "." + dkey, "a node ID");
      BM_RETURN_IF_ERROR(ReadUint(hop, skey + "." + dkey, std::numeric_limits<Vertex>::max(), &h));
      out[dst] = static_cast<Vertex>(h);
    }
  }
  return table;
}

}  // namespace bm
