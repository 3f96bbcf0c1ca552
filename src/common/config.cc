/*
 * Turns configuration records into YAML text and back, and moves that text between memory and
 * disk. The Fields overloads pair each key with its field, and decoding, encoding, key indexing
 * and the walk over floating-point values are all visitors passed to them, calling Fields again
 * for nested records. Reading runs from ReadFile through YAML::Load to Decode, and optionally
 * Locate walks the same node tree to note line numbers. Writing builds the whole text with ToYaml
 * before ReplaceFile touches the disk. No state is kept between calls, and parser exceptions are
 * turned into a Status in ParseText.
 */
#include "common/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <type_traits>

#include "common/config_keys.h"
#include "common/format.h"
#include "common/logger.h"

namespace bm {
namespace {

// The one list of keys per record, in file order.  The same list drives
// decoding and encoding so the two cannot drift apart.  Visitors take the
// key and a mutable reference to the field; the encoder only reads it.

template <class V>
void Fields(V& v, EnabledAf& c) {
  v("IPv4", c.IPv4);
  v("IPv6", c.IPv6);
}

template <class V>
void Fields(V& v, InterfaceConf& c) {
  v("IType", c.IType);
  v("Name", c.Name);
  v("VPPIFaceID", c.VPPIFaceID);
  v("VPPBridgeID", c.VPPBridgeID);
  v("MacAddrPrefix", c.MacAddrPrefix);
  v("IPv4CIDR", c.IPv4CIDR);
  v("IPv6CIDR", c.IPv6CIDR);
  v("IPv6LLPrefix", c.IPv6LLPrefix);
  v("MTU", c.MTU);
  v("RecvAddr", c.RecvAddr);
  v("SendAddr", c.SendAddr);
  v("L2HeaderMode", c.L2HeaderMode);
}

template <class V>
void Fields(V& v, LoggerInfo& c) {
  v("LogLevel", c.LogLevel);
  v("LogTransit", c.LogTransit);
  v("LogNormal", c.LogNormal);
  v("LogControl", c.LogControl);
  v("LogInternal", c.LogInternal);
  v("LogNTP", c.LogNTP);
}

template <class V>
void Fields(V& v, SuperInfo& c) {
  v("UseSuperNode", c.UseSuperNode);
  v("PSKey", c.PSKey);
  v("EndpointV4", c.EndpointV4);
  v("PubKeyV4", c.PubKeyV4);
  v("EndpointV6", c.EndpointV6);
  v("PubKeyV6", c.PubKeyV6);
  v("EndpointEdgeAPIUrl", c.EndpointEdgeAPIUrl);
  v("SkipLocalIP", c.SkipLocalIP);
  v("AdditionalLocalIP", c.AdditionalLocalIP);
  v("SuperNodeInfoTimeout", c.SuperNodeInfoTimeout);
  v("EdgeAPICAFile", c.EdgeAPICAFile);
}

template <class V>
void Fields(V& v, GraphRecalculateSetting& c) {
  v("StaticMode", c.StaticMode);
  v("ManualLatency", c.ManualLatency);
  v("JitterTolerance", c.JitterTolerance);
  v("JitterToleranceMultiplier", c.JitterToleranceMultiplier);
  v("TimeoutCheckInterval", c.TimeoutCheckInterval);
  v("RecalculateCoolDown", c.RecalculateCoolDown);
}

template <class V>
void Fields(V& v, P2PInfo& c) {
  v("UseP2P", c.UseP2P);
  v("SendPeerInterval", c.SendPeerInterval);
  // A nested record is passed to the visitor as one field; it is the visitor that calls Fields
  // again to go inside. The same holds for lists of records such as Peers.
  v("GraphRecalculateSetting", c.GraphRecalculateSetting);
}

template <class V>
void Fields(V& v, NTPInfo& c) {
  v("UseNTP", c.UseNTP);
  v("MaxServerUse", c.MaxServerUse);
  v("SyncTimeInterval", c.SyncTimeInterval);
  v("NTPTimeout", c.NTPTimeout);
  v("Servers", c.Servers);
}

template <class V>
void Fields(V& v, DynamicRouteInfo& c) {
  v("SendPingInterval", c.SendPingInterval);
  v("PeerAliveTimeout", c.PeerAliveTimeout);
  v("TimeoutCheckInterval", c.TimeoutCheckInterval);
  v("ConnNextTry", c.ConnNextTry);
  v("DupCheckTimeout", c.DupCheckTimeout);
  v("AdditionalCost", c.AdditionalCost);
  v("DampingFilterRadius", c.DampingFilterRadius);
  v("SaveNewPeers", c.SaveNewPeers);
  v("SuperNode", c.SuperNode);
  v("P2P", c.P2P);
  v("NTPConfig", c.NTPConfig);
}

template <class V>
void Fields(V& v, PeerInfo& c) {
  v("NodeID", c.NodeID);
  v("PubKey", c.PubKey);
  v("PSKey", c.PSKey);
  v("EndPoint", c.EndPoint);
  v("PersistentKeepalive", c.PersistentKeepalive);
  v("Static", c.Static);
}

template <class V>
void Fields(V& v, EdgeConfig& c) {
  v("Interface", c.Interface);
  v("NodeID", c.NodeID);
  v("NodeName", c.NodeName);
  v("PostScript", c.PostScript);
  v("DefaultTTL", c.DefaultTTL);
  v("L2FIBTimeout", c.L2FIBTimeout);
  v("PrivKey", c.PrivKey);
  v("ListenPort", c.ListenPort);
  v("DisabledAf", c.DisableAf);
  v("AfPrefer", c.AfPrefer);
  v("LogLevel", c.LogLevel);
  v("DynamicRoute", c.DynamicRoute);
  v("NextHopTable", c.NextHopTable);
  v("ResetEndPointInterval", c.ResetEndPointInterval);
  v("Peers", c.Peers);
}

template <class V>
void Fields(V& v, Passwords& c) {
  v("ShowState", c.ShowState);
  v("AddPeer", c.AddPeer);
  v("DelPeer", c.DelPeer);
  v("UpdatePeer", c.UpdatePeer);
  v("UpdateSuper", c.UpdateSuper);
}

template <class V>
void Fields(V& v, SuperPeerInfo& c) {
  v("NodeID", c.NodeID);
  v("Name", c.Name);
  v("PubKey", c.PubKey);
  v("PSKey", c.PSKey);
  v("AdditionalCost", c.AdditionalCost);
  v("SkipLocalIP", c.SkipLocalIP);
  v("EndPoint", c.EndPoint);
  v("ExternalIP", c.ExternalIP);
}

template <class V>
void Fields(V& v, SuperConfig& c) {
  v("NodeName", c.NodeName);
  v("PostScript", c.PostScript);
  v("PrivKeyV4", c.PrivKeyV4);
  v("PrivKeyV6", c.PrivKeyV6);
  v("ListenPort", c.ListenPort);
  v("ListenPort_EdgeAPI", c.ListenPort_EdgeAPI);
  v("ListenPort_ManageAPI", c.ListenPort_ManageAPI);
  v("API_Prefix", c.API_Prefix);
  v("RePushConfigInterval", c.RePushConfigInterval);
  v("HttpPostInterval", c.HttpPostInterval);
  v("PeerAliveTimeout", c.PeerAliveTimeout);
  v("SendPingInterval", c.SendPingInterval);
  v("DampingFilterRadius", c.DampingFilterRadius);
  v("LogLevel", c.LogLevel);
  v("Passwords", c.Passwords);
  v("GraphRecalculateSetting", c.GraphRecalculateSetting);
  v("NextHopTable", c.NextHopTable);
  v("EdgeTemplate", c.EdgeTemplate);
  v("UsePSKForInterEdge", c.UsePSKForInterEdge);
  v("ResetEndPointInterval", c.ResetEndPointInterval);
  v("Peers", c.Peers);
  v("HttpsCertFile", c.HttpsCertFile);
  v("HttpsKeyFile", c.HttpsKeyFile);
}

// True for types that have a Fields overload. The int only stands in for a visitor: Fields has a
// fixed return type, so the check resolves the call without compiling its body. A new record's
// overload must be declared above this line, because functions in the unnamed namespace are found
// only by the lookup made here.
template <class T>
concept Record = requires(T& t, int& v) {
  Fields(v, t);
};

// ---------------------------------------------------------------- decoding

template <class T>
const char* TypeName() {
  if constexpr (std::is_same_v<T, bool>) return "bool";
  if constexpr (std::is_same_v<T, uint8_t>) return "uint8";
  if constexpr (std::is_same_v<T, uint16_t>) return "uint16";
  if constexpr (std::is_same_v<T, uint32_t>) return "uint32";
  if constexpr (std::is_same_v<T, uint64_t>) return "uint64";
  if constexpr (std::is_same_v<T, int64_t>) return "int";
  if constexpr (std::is_same_v<T, double>) return "float64";
  if constexpr (std::is_same_v<T, std::string>) return "string";
  return "value";
}

// Every scalar is reported as !!str, numbers and booleans included, because the kind comes from
// the node's shape and not from its text.
const char* NodeKind(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Sequence:
      return "!!seq";
    case YAML::NodeType::Map:
      return "!!map";
    default:
      return "!!str";
  }
}

Status TypeError(const YAML::Node& n, const char* into) {
  std::string shown = n.IsScalar() ? " `" + n.Scalar() + "`" : "";
  return Status::Invalid(StrFormat("yaml: line %d: cannot unmarshal %s%s into %s",
                                   n.Mark().line + 1, NodeKind(n), shown.c_str(), into));
}

// Null and absent nodes leave the field at its zero value.
bool Empty(const YAML::Node& n) { return !n.IsDefined() || n.IsNull(); }

// Accepts decimal, "0x" hexadecimal and "0o" octal integers with an
// optional sign and "_" digit separators.
bool ParseInteger(std::string s, bool* neg, uint64_t* mag) {
  // Separators are dropped wherever they stand, so 1_000 reads as 1000.
  std::erase(s, '_');
  size_t i = 0;
  *neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) *neg = s[i++] == '-';
  int base = 10;
  // The prefix counts only if at least one character follows it. A bare "0x" stays decimal and
  // then fails at the x. A leading zero alone does not mean octal: 010 is ten. For "-0x1F" the
  // sign is taken first, then base 16, leaving a magnitude of 31.
  if (s.size() - i > 2 && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
    base = 16;
    i += 2;
  } else if (s.size() - i > 2 && s[i] == '0' && s[i + 1] == 'o') {
    base = 8;
    i += 2;
  }
  if (i >= s.size()) return false;
  // from_chars accepts no sign for an unsigned target, so "+-5" is refused, and it reports values
  // beyond 64 bits as an error. Comparing the end pointer rejects trailing characters such as the
  // "s" in "10s".
  auto r = std::from_chars(s.data() + i, s.data() + s.size(), *mag, base);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

Status Decode(const YAML::Node& n, std::string* out) {
  if (Empty(n)) return Status::OK();
  if (!n.IsScalar()) return TypeError(n, "string");
  *out = n.Scalar();
  return Status::OK();
}

// As an ordinary function this overload wins over the integral template below, which would also
// match bool. The field is written only after a successful conversion.
Status Decode(const YAML::Node& n, bool* out) {
  if (Empty(n)) return Status::OK();
  bool v;
  // The library's conversion also takes yes/no and on/off.
  if (!n.IsScalar() || !YAML::convert<bool>::decode(n, v)) return TypeError(n, "bool");
  *out = v;
  return Status::OK();
}

Status Decode(const YAML::Node& n, double* out) {
  if (Empty(n)) return Status::OK();
  double v;
  // The YAML forms .nan and .inf convert successfully, so a decoded field can hold a value that is
  // not finite; range checks have to allow for that.
  if (!n.IsScalar() || !YAML::convert<double>::decode(n, v)) return TypeError(n, "float64");
  *out = v;
  return Status::OK();
}

template <class T>
requires std::is_integral_v<T> Status Decode(const YAML::Node& n, T* out) {
  if (Empty(n)) return Status::OK();
  bool neg;
  uint64_t mag;
  if (!n.IsScalar() || !ParseInteger(n.Scalar(), &neg, &mag)) return TypeError(n, TypeName<T>());
  if constexpr (std::is_signed_v<T>) {
    // A negative number may be one larger in magnitude than a positive one. For int64_t,
    // 9223372036854775808 is accepted only with a minus sign; 0 - mag then wraps in unsigned
    // arithmetic, so the minimum value is reached without a signed overflow.
    constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<T>::max());
    if (mag > kMax + (neg ? 1 : 0)) return TypeError(n, TypeName<T>());
    *out = neg ? static_cast<T>(0 - mag) : static_cast<T>(mag);
  } else {
    // "-0" is accepted as zero; any other negative value is an error, as is one too large for the
    // field, such as 65536 for a uint16_t.
    if ((neg && mag != 0) || mag > std::numeric_limits<T>::max()) {
      return TypeError(n, TypeName<T>());
    }
    *out = static_cast<T>(mag);
  }
  return Status::OK();
}

// Lists, maps and records can contain one another, so the overloads are declared before any of the
// bodies that call them. Argument-dependent lookup would not find them later, as they live in an
// unnamed namespace.
template <class T>
Status Decode(const YAML::Node& n, std::vector<T>* out);
template <class T>
Status Decode(const YAML::Node& n, std::map<Vertex, T>* out);
template <Record T>
Status Decode(const YAML::Node& n, T* out);

template <class T>
Status Decode(const YAML::Node& n, std::vector<T>* out) {
  if (Empty(n)) return Status::OK();
  if (!n.IsSequence()) return TypeError(n, "list");
  for (const auto& item : n) {
    // A null item leaves v as it is, so it still adds a zero-valued element and the positions of
    // later items do not shift.
    T v{};
    BM_RETURN_IF_ERROR(Decode(item, &v));
    out->push_back(std::move(v));
  }
  return Status::OK();
}

template <class T>
Status Decode(const YAML::Node& n, std::map<Vertex, T>* out) {
  if (Empty(n)) return Status::OK();
  if (!n.IsMap()) return TypeError(n, "map");
  for (const auto& kv : n) {
    Vertex key = 0;
    // Without this check a null key would decode successfully and leave key at 0, filing the entry
    // under vertex 0.
    if (Empty(kv.first)) return TypeError(kv.first, "uint16");
    BM_RETURN_IF_ERROR(Decode(kv.first, &key));
    // The entry is created before its value is decoded, so a null value yields zero or an empty
    // inner map. Keys are compared as numbers: 1 and 0x1 reach the same entry, where a later
    // scalar overwrites the earlier one and inner maps merge.
    BM_RETURN_IF_ERROR(Decode(kv.second, &(*out)[key]));
  }
  return Status::OK();
}

struct Decoder {
  const YAML::Node& node;
  Status status;
  template <class T>
  void operator()(const char* key, T& field) {
    // The first error is kept and the remaining fields are skipped, since Fields itself has no way
    // to stop early.
    if (!status.ok()) return;
    // Looking up a missing key through the const node adds nothing to the tree and returns an
    // undefined node, which Decode treats like null.
    status = Decode(node[key], &field);
  }
};

template <Record T>
Status Decode(const YAML::Node& n, T* out) {
  if (Empty(n)) return Status::OK();
  // A scalar or list in place of a record is an error. Keys unknown to Fields go unnoticed here,
  // because only the listed names are looked up.
  if (!n.IsMap()) return TypeError(n, "record");
  Decoder d{n, Status::OK()};
  Fields(d, *out);
  return d.status;
}

// ---------------------------------------------------------------- key index

// Collects the key names of a record.
struct KeyLister {
  // The pointers refer to the string literals in Fields, so they need no copies.
  std::vector<const char*> keys;
  template <class T>
  void operator()(const char* key, T&) {
    keys.push_back(key);
  }
};

// A list of records (Peers).
template <class T>
concept RecordList = requires {
  typename T::value_type;
}
&&Record<typename T::value_type>&& std::is_same_v<T, std::vector<typename T::value_type>>;

template <Record T>
void Locate(const YAML::Node& n, const std::string& prefix, KeyIndex* idx);

// Descends only into records and lists of records, giving the second peer the prefix "Peers[1].".
// For other types, such as string lists and vertex tables, the index ends at the key itself.
template <class T>
void LocateField(const YAML::Node& v, const std::string& path, KeyIndex* idx) {
  if constexpr (Record<T>) {
    Locate<T>(v, path + ".", idx);
  } else if constexpr (RecordList<T>) {
    if (!v.IsSequence()) return;
    for (size_t i = 0; i < v.size(); ++i) {
      Locate<typename T::value_type>(v[i], path + "[" + std::to_string(i) + "].", idx);
    }
  }
}

// Calls the locator of the field named `want`, with its type.
struct FieldDispatch {
  const std::string& want;
  const YAML::Node& value;
  const std::string& path;
  KeyIndex* idx;
  template <class T>
  void operator()(const char* key, T&) {
    // Bridges a key name known at run time to a field type known at compile time: Fields offers
    // every field in turn, and only the matching one continues into LocateField.
    if (want == key) LocateField<T>(value, path, idx);
  }
};

template <Record T>
void Locate(const YAML::Node& n, const std::string& prefix, KeyIndex* idx) {
  if (!n.IsMap()) return;
  // Fields needs an object to take references from; its values are never used.
  T dummy{};
  KeyLister lister;
  Fields(lister, dummy);
  for (const auto& kv : n) {
    if (!kv.first.IsScalar()) continue;
    const std::string& name = kv.first.Scalar();
    std::string path = prefix + name;
    int line = kv.first.Mark().line + 1;
    bool known = false;
    for (const char* k : lister.keys) known = known || name == k;
    // The contents of an unknown key are not searched, so a misspelled section gives one entry and
    // not one for each key inside it.
    if (!known) {
      idx->unknown.push_back({path, line});
      continue;
    }
    // emplace fails when the path is already there, so the first occurrence keeps its line. Later
    // ones are recorded as repeated and not entered, otherwise their children would be listed as
    // repeated too.
    if (!idx->lines.emplace(path, line).second) {
      idx->repeated.push_back({path, line});
      continue;
    }
    FieldDispatch d{name, kv.second, path, idx};
    Fields(d, dummy);
  }
}

// Floating-point fields with their paths.
struct FloatVisitor {
  // Held by value because nested visitors are built from temporary strings, while the callback is
  // shared by reference through all levels.
  std::string prefix;
  const std::function<void(const std::string&, double)>& fn;
  template <class T>
  void operator()(const char* key, T& field) {
    std::string path = prefix + key;
    // Paths have the form used by the key index, such as "DynamicRoute.P2P.UseP2P" there and
    // "DynamicRoute.P2P.SendPeerInterval" here, so a path can be handed to KeyIndex::LineOf.
    // Numbers inside maps are not visited.
    if constexpr (std::is_same_v<T, double>) {
      fn(path, field);
    } else if constexpr (Record<T>) {
      FloatVisitor sub{path + ".", fn};
      Fields(sub, field);
    } else if constexpr (RecordList<T>) {
      for (size_t i = 0; i < field.size(); ++i) {
        FloatVisitor sub{path + "[" + std::to_string(i) + "].", fn};
        Fields(sub, field[i]);
      }
    }
  }
};

// The record is reset first, so values from an earlier load cannot survive; after an error it may
// be partly filled. Empty text loads as a null node and succeeds with the zero record.
template <Record T>
Status ParseText(const std::string& text, T* out, KeyIndex* idx = nullptr) {
  *out = T{};
  try {
    YAML::Node root = YAML::Load(text);
    BM_RETURN_IF_ERROR(Decode(root, out));
    // Runs only once decoding has succeeded, so after an error the index has gained nothing.
    if (idx != nullptr) Locate<T>(root, "", idx);
    return Status::OK();
  } catch (const YAML::Exception& e) {
    return Status::Invalid(StrFormat("yaml: line %d: %s", e.mark.line + 1, e.msg.c_str()));
  } catch (const std::exception& e) {
    return Status::Invalid(std::string("yaml: ") + e.what());
  }
}

Result<std::string> ReadFile(const std::string& path, unsigned* mode) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Status::Os(errno, "open " + path);
  // fstat works on the open descriptor, so the mode belongs to the very file being read even if
  // the path is replaced meanwhile. The mode is 0 if it cannot be determined.
  if (mode != nullptr) {
    struct stat st;
    *mode = fstat(fd, &st) == 0 ? st.st_mode : 0;
  }
  std::string out;
  char buf[8192];
  while (true) {
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      // The Status is built before close, which may change errno.
      Status s = Status::Os(errno, "read " + path);
      close(fd);
      return s;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

template <Record T>
Status ReadText(const std::string& path, T* out) {
  *out = T{};
  // The record has already been reset at this point, so a file that cannot be opened leaves it
  // zeroed, not unchanged.
  Result<std::string> text = ReadFile(path, nullptr);
  if (!text.ok()) return text.status();
  return ParseText(*text, out);
}

// ---------------------------------------------------------------- encoding

void Encode(YAML::Emitter& e, const std::string& v) { e << YAML::DoubleQuoted << v; }
void Encode(YAML::Emitter& e, bool v) { e << (v ? "true" : "false"); }

void Encode(YAML::Emitter& e, double v) {
  // to_chars would write "nan" and "inf", which are not the YAML spellings that the decoder reads
  // back.
  if (std::isnan(v)) {
    e << ".nan";
  } else if (std::isinf(v)) {
    e << (v > 0 ? ".inf" : "-.inf");
  } else {
    // Shortest text that reads back to the same double.
    char buf[64];
    // The shortest form of a double fits well within 64 characters, so the error code needs no
    // check. 0.1 is written as 0.1, not as a long expansion.
    auto r = std::to_chars(buf, buf + sizeof(buf), v);
    e << std::string(buf, r.ptr);
  }
}

template <class T>
requires std::is_integral_v<T>
void Encode(YAML::Emitter& e, T v) {
  // Widen first: the emitter would print 8-bit values as characters.
  if constexpr (std::is_signed_v<T>) {
    e << static_cast<long long>(v);
  } else {
    e << static_cast<unsigned long long>(v);
  }
}

// Declared first for the same reason as the Decode overloads: the bodies call one another.
template <class T>
void Encode(YAML::Emitter& e, const std::vector<T>& v);
template <class T>
void Encode(YAML::Emitter& e, const std::map<Vertex, T>& v);
template <Record T>
void Encode(YAML::Emitter& e, const T& v);

template <class T>
void Encode(YAML::Emitter& e, const std::vector<T>& v) {
  // Flow style writes an empty list as [] on the key's line; lists with items stay in block style.
  if (v.empty()) e << YAML::Flow;
  e << YAML::BeginSeq;
  for (const auto& item : v) Encode(e, item);
  e << YAML::EndSeq;
}

template <class T>
void Encode(YAML::Emitter& e, const std::map<Vertex, T>& v) {
  if (v.empty()) e << YAML::Flow;
  e << YAML::BeginMap;
  // std::map iterates in key order, so equal tables give identical text.
  for (const auto& [k, val] : v) {
    e << YAML::Key << static_cast<unsigned>(k) << YAML::Value;
    Encode(e, val);
  }
  e << YAML::EndMap;
}

struct Encoder {
  YAML::Emitter& e;
  template <class T>
  void operator()(const char* key, T& field) {
    // A compile-time test, because most field types have no empty(). It also means that only
    // string keys can be optional.
    if constexpr (std::is_same_v<T, std::string>) {
      if (field.empty() && IsOptionalKey(key)) return;
    }
    e << YAML::Key << key << YAML::Value;
    Encode(e, static_cast<const T&>(field));
  }
  // Keys newer than the file format (the TLS settings): written only when
  // set, so files that do not use them keep their exact form.
  static bool IsOptionalKey(std::string_view key) {
    return key == "EdgeAPICAFile" || key == "HttpsCertFile" || key == "HttpsKeyFile";
  }
};

template <Record T>
void Encode(YAML::Emitter& e, const T& v) {
  e << YAML::BeginMap;
  Encoder enc{e};
  Fields(enc, const_cast<T&>(v));  // Encoder only reads.
  e << YAML::EndMap;
}

template <Record T>
std::string ToYaml(const T& v) {
  YAML::Emitter e;
  Encode(e, v);
  std::string out = e.c_str();
  // The emitter does not end the document with a line break.
  out += '\n';
  return out;
}

// Writes `text` to a temporary file next to `path` and renames it over
// `path`; the old file stays intact if anything fails on the way.
Status ReplaceFile(const std::string& path, const std::string& text) {
  // The temporary file must be in the same directory: rename replaces a file atomically only
  // within one filesystem. mkstemp fills in the Xs in place, so tmp holds the real name
  // afterwards.
  std::string tmp = path + ".tmp-XXXXXX";
  int fd = mkstemp(tmp.data());
  if (fd < 0) return Status::Os(errno, "open " + tmp);
  // Captures errno before close and unlink can overwrite it. Usable only while fd is still open.
  auto fail = [&](const char* what) {
    Status s = Status::Os(errno, std::string(what) + " " + tmp);
    close(fd);
    unlink(tmp.c_str());
    return s;
  };
  // The file holds private keys: keep the old file's owner and its owner
  // and group bits, but never let others read it.  A new file is 0600.
  mode_t mode = 0600;
  struct stat old;
  if (stat(path.c_str(), &old) == 0) {
    // An old mode of 0644 becomes 0640: the mask drops the bits for others, and 0600 makes sure
    // the owner can read and write.
    mode = (old.st_mode & 0660) | 0600;
    if (fchown(fd, old.st_uid, old.st_gid) != 0) {
      // Not permitted for an unprivileged process; the file stays ours.
    }
  }
  // Set before any content is written, so the keys never sit in the file under other permissions.
  if (fchmod(fd, mode) != 0) return fail("chmod");
  size_t off = 0;
  // write may take only part of the data, so the loop continues from the offset reached.
  while (off < text.size()) {
    ssize_t n = write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    off += static_cast<size_t>(n);
  }
  // The data must be on disk before the rename; otherwise a crash could leave the new name
  // pointing at an empty or partial file.
  if (fsync(fd) != 0) return fail("sync");
  // Does not go through fail, which would close the descriptor a second time and could hit one
  // that another thread has just opened.
  if (close(fd) != 0) {
    Status s = Status::Os(errno, "close " + tmp);
    unlink(tmp.c_str());
    return s;
  }
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    Status s = Status::Os(errno, "rename " + tmp);
    unlink(tmp.c_str());
    return s;
  }
  return Status::OK();
}

}  // namespace

// These overloads give callers the two root record types without exposing the templates behind
// them.
Status ReadYaml(const std::string& path, EdgeConfig* out) { return ReadText(path, out); }
Status ReadYaml(const std::string& path, SuperConfig* out) { return ReadText(path, out); }
Status ParseYaml(const std::string& text, EdgeConfig* out) { return ParseText(text, out); }
Status ParseYaml(const std::string& text, SuperConfig* out) { return ParseText(text, out); }

std::string EdgeConfigToYaml(const EdgeConfig& cfg) { return ToYaml(cfg); }
std::string SuperConfigToYaml(const SuperConfig& cfg) { return ToYaml(cfg); }

// Shortens the path until an indexed ancestor is found. If "Peers[2].PSKey" is absent from the
// file, it tries "Peers[2]", which is never indexed itself, and then "Peers", whose line is
// returned. Real lines start at 1, so 0 means that no part of the path was found.
int KeyIndex::LineOf(const std::string& path) const {
  std::string p = path;
  while (!p.empty()) {
    auto it = lines.find(p);
    if (it != lines.end()) return it->second;
    size_t cut = p.find_last_of(".[");
    if (cut == std::string::npos) break;
    p.resize(cut);
  }
  return 0;
}

// Entries are added to the index without clearing it, so pass a fresh one for each text; reusing
// it would list every known key as repeated.
Status ParseYamlIndexed(const std::string& text, EdgeConfig* out, KeyIndex* index) {
  return ParseText(text, out, index);
}
Status ParseYamlIndexed(const std::string& text, SuperConfig* out, KeyIndex* index) {
  return ParseText(text, out, index);
}

Result<std::string> ReadConfigText(const std::string& path, unsigned* mode) {
  return ReadFile(path, mode);
}

// Calls fn in file order, on the calling thread, with paths such as
// "DynamicRoute.NTPConfig.NTPTimeout". Fields absent from the file are visited too, with the value
// they hold in the record.
void ForEachFloat(const EdgeConfig& cfg,
                  const std::function<void(const std::string&, double)>& fn) {
  FloatVisitor v{"", fn};
  Fields(v, const_cast<EdgeConfig&>(cfg));  // the visitor only reads
}
void ForEachFloat(const SuperConfig& cfg,
                  const std::function<void(const std::string&, double)>& fn) {
  FloatVisitor v{"", fn};
  Fields(v, const_cast<SuperConfig&>(cfg));
}

// The YAML text is complete before ReplaceFile starts, so encoding never happens with a
// half-written file open.
Status WriteEdgeConfig(const std::string& path, const EdgeConfig& cfg) {
  return ReplaceFile(path, EdgeConfigToYaml(cfg));
}

Status WriteSuperConfig(const std::string& path, const SuperConfig& cfg) {
  return ReplaceFile(path, SuperConfigToYaml(cfg));
}

}  // namespace bm
