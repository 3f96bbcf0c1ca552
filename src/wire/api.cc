#include "wire/api.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>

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
  json out = json::object();
  for (const auto& [src, row] : table) {
    json r = json::object();
    for (const auto& [dst, hop] : row) r[std::to_string(dst)] = hop;
    out[std::to_string(src)] = std::move(r);
  }
  return Dump(out);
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
