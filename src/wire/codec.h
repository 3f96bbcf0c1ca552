// Self-describing binary record codec.
//
// A stream is a sequence of messages, each an unsigned byte count followed by
// that many bytes.  A message begins with a signed type number: negative for
// a type descriptor, positive for the one value message that ends an encoded
// record.  Descriptors come first, one per non-predefined type the record
// uses (the record's own first, then its fields' types depth first), so
// every encoded record can be read without prior agreement on type numbers:
// the receiver matches record fields by name, skips fields it does not know,
// leaves fields the sender omitted at zero, and refuses fields whose
// described type it cannot store.
//
// Integers are variable length (below 128 one byte, else a negated byte count
// and big-endian bytes); signed integers are zig-zag folded; floats are the
// byte-reversed IEEE-754 pattern written as an unsigned integer; strings and
// byte strings are a length and the bytes; lists and maps a count and the
// elements; a record is a series of (field-number delta, value) pairs closed
// by a 0 byte, with zero-valued fields left out.
//
// C++ types take part through Codec<T>.  Supported: bool, unsigned integers
// (range-checked on decode), int64_t, double, std::string, std::array<uint8_t,
// N>, std::vector<T>, std::optional<std::map<K, V>> (absent vs. empty),
// Instant, and records that specialise Codec as a RecordCodec:
//
//   template <> struct Codec<PongMsg> : RecordCodec<PongMsg> {
//     static constexpr const char* kName = "PongMsg";
//     static constexpr auto Fields() {
//       return std::make_tuple(Field("RequestID", &PongMsg::RequestID), ...);
//     }
//   };
//
// Type numbers of non-predefined types are assigned once per process, from
// 65 upward, in the order the process first encodes them.  Encoding never
// fails.  Decoding treats its input as hostile: it never reads outside the
// given bytes, bounds its recursion, and allocates only in proportion to the
// input (an element count larger than the bytes left is an error).
//
// Thread safety: the free functions and Codec members may be called from any
// thread; a DecodeContext belongs to one decode at a time.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/gotime.h"
#include "common/status.h"

namespace bm::wire {

// Predefined type numbers; they are never described in a stream.
enum : int64_t {
  kTypeBool = 1,
  kTypeInt = 2,
  kTypeUint = 3,
  kTypeFloat = 4,
  kTypeBytes = 5,
  kTypeString = 6,
  kTypeComplex = 7,
  kTypeInterface = 8,
  kFirstUserType = 65,
};

// ---------------------------------------------------------------------------
// Native (receiver-side) type descriptions.

enum class NativeKind {
  kBool,
  kInt,
  kUint,
  kFloat,
  kBytes,
  kString,
  kArray,
  kList,
  kRecord,
  kMap,
  kSelfEncoded
};

struct NativeType;

struct NativeField {
  const char* name;
  const NativeType* type;
};

// The static shape of one C++ type.  Built once per type (function-local
// static in its Codec) and never changed, except for the lazily assigned
// type number and the cached descriptor bytes.
struct NativeType {
  NativeType(NativeKind kind, const char* name, const NativeType* elem = nullptr,
             const NativeType* key = nullptr, int64_t len = 0, std::vector<NativeField> fields = {})
      : kind(kind), name(name), elem(elem), key(key), len(len), fields(std::move(fields)) {}
  NativeType(const NativeType&) = delete;
  NativeType& operator=(const NativeType&) = delete;

  const NativeKind kind;
  const char* const name;                 // informational, written into descriptors
  const NativeType* const elem;           // array, list, map value
  const NativeType* const key;            // map key
  const int64_t len;                      // array length
  const std::vector<NativeField> fields;  // record fields in position order

  // The predefined number, or the process-wide number assigned on first use.
  int64_t Id() const;
  bool Predefined() const { return kind <= NativeKind::kString; }

  // Every descriptor message an encoded value of this type needs, in stream
  // order; computed once.
  const std::string& DescriptorPrefix() const;

 private:
  mutable std::atomic<int64_t> id_{0};
  mutable std::once_flag prefix_once_;
  mutable std::string prefix_;
};

// ---------------------------------------------------------------------------
// Primitive writer and bounds-checked reader.

class Writer {
 public:
  explicit Writer(std::string* out) : out_(out) {}

  void Uint(uint64_t v) {
    if (v < 128) {
      out_->push_back(static_cast<char>(v));
      return;
    }
    int n = 8 - std::countl_zero(v) / 8;
    char buf[9];
    buf[0] = static_cast<char>(256 - n);
    for (int i = 0; i < n; i++) buf[n - i] = static_cast<char>(v >> (8 * i));
    out_->append(buf, n + 1);
  }
  void Int(int64_t v) {
    uint64_t u = v < 0 ? (~static_cast<uint64_t>(v) << 1) | 1 : static_cast<uint64_t>(v) << 1;
    Uint(u);
  }
  void Float(double f) { Uint(__builtin_bswap64(std::bit_cast<uint64_t>(f))); }
  void Bytes(std::string_view b) {
    Uint(b.size());
    out_->append(b.data(), b.size());
  }

  std::string* out() { return out_; }

 private:
  std::string* out_;
};

class Reader {
 public:
  Reader(const uint8_t* p, size_t n) : p_(p), end_(p + n) {}
  explicit Reader(std::string_view s)
      : Reader(reinterpret_cast<const uint8_t*>(s.data()), s.size()) {}
  // A reader points into its input; refuse temporaries that would dangle.
  explicit Reader(std::string&&) = delete;

  size_t remaining() const { return static_cast<size_t>(end_ - p_); }
  const uint8_t* pos() const { return p_; }

  Status Uint(uint64_t* v);
  Status Int(int64_t* v);
  Status Float(double* f);
  // A length-prefixed byte string, pointing into the input.
  Status Bytes(std::string_view* b);
  // An element count, refused when `per_elem` bytes for each element could
  // not fit in what is left.
  Status Count(uint64_t* n, size_t per_elem = 1);
  // Splits off the next `n` bytes as their own reader.
  Status Sub(size_t n, Reader* sub);

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

Status DecodeError(const std::string& what);

// ---------------------------------------------------------------------------
// What the sender described.

struct WireType {
  enum class Kind { kArray, kList, kRecord, kMap, kGobEncoder, kBinaryMarshaler, kTextMarshaler };
  Kind kind = Kind::kRecord;
  std::string name;
  int64_t elem = 0;                                     // array, list, map value
  int64_t key = 0;                                      // map
  int64_t len = 0;                                      // array
  std::vector<std::pair<std::string, int64_t>> fields;  // record
};

// Per-decode state: the descriptors read so far and, for each described
// record type, which of its fields land in which native field.
class DecodeContext {
 public:
  // Reads descriptor messages up to the value message; on success `*value`
  // holds the value message's body and `*id` its type number.
  Status ReadStream(Reader* in, Reader* value, int64_t* id);

  // OK if a value of wire type `id` can be stored in `nt`, checking every
  // field the two records share by name.
  Status Check(int64_t id, const NativeType& nt);

  const WireType* Lookup(int64_t id) const;

  // Wire field number -> native field index (-1: not known), and the wire
  // field's type number.  Valid after Check succeeded for (id, nt).
  struct FieldMap {
    std::vector<int> native;
    std::vector<int64_t> wire_ids;
  };
  const FieldMap* Mapping(int64_t id, const NativeType& nt) const;

  // Skips one value of wire type `id`.
  Status Skip(Reader* r, int64_t id, int depth = 0);

 private:
  Status ReadDescriptor(Reader* msg, int64_t id);

  std::unordered_map<int64_t, WireType> types_;
  struct MapKey {
    int64_t id;
    const NativeType* nt;
    bool operator==(const MapKey& o) const { return id == o.id && nt == o.nt; }
  };
  struct MapKeyHash {
    size_t operator()(const MapKey& k) const {
      return std::hash<int64_t>()(k.id) ^ std::hash<const void*>()(k.nt);
    }
  };
  std::unordered_map<MapKey, FieldMap, MapKeyHash> maps_;
};

// ---------------------------------------------------------------------------
// Codecs.  Each provides
//   static const NativeType& Type();
//   static bool IsZero(const T&);          // left out as a record field
//   static void Encode(Writer&, const T&);
//   static Status Decode(DecodeContext&, Reader&, int64_t wire_id, T*);
// Decode may assume DecodeContext::Check(wire_id, Type()) succeeded.

template <typename T, typename = void>
struct Codec;

template <>
struct Codec<bool> {
  static const NativeType& Type() {
    static const NativeType t(NativeKind::kBool, "bool");
    return t;
  }
  static bool IsZero(bool v) { return !v; }
  static void Encode(Writer& w, bool v) { w.Uint(v ? 1 : 0); }
  static Status Decode(DecodeContext&, Reader& r, int64_t, bool* v) {
    uint64_t u;
    BM_RETURN_IF_ERROR(r.Uint(&u));
    if (u > 1) return DecodeError("invalid boolean");
    *v = u == 1;
    return Status::OK();
  }
};

template <typename T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && std::is_unsigned_v<T> &&
                                 !std::is_same_v<T, bool>>> {
  static const NativeType& Type() {
    static const NativeType t(NativeKind::kUint, "uint");
    return t;
  }
  static bool IsZero(T v) { return v == 0; }
  static void Encode(Writer& w, T v) { w.Uint(v); }
  static Status Decode(DecodeContext&, Reader& r, int64_t, T* v) {
    uint64_t u;
    BM_RETURN_IF_ERROR(r.Uint(&u));
    if (u > std::numeric_limits<T>::max()) return DecodeError("unsigned value out of range");
    *v = static_cast<T>(u);
    return Status::OK();
  }
};

template <typename T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && std::is_signed_v<T>>> {
  static const NativeType& Type() {
    static const NativeType t(NativeKind::kInt, "int");
    return t;
  }
  static bool IsZero(T v) { return v == 0; }
  static void Encode(Writer& w, T v) { w.Int(v); }
  static Status Decode(DecodeContext&, Reader& r, int64_t, T* v) {
    int64_t i;
    BM_RETURN_IF_ERROR(r.Int(&i));
    if (i > std::numeric_limits<T>::max() || i < std::numeric_limits<T>::min()) {
      return DecodeError("signed value out of range");
    }
    *v = static_cast<T>(i);
    return Status::OK();
  }
};

template <>
struct Codec<double> {
  static const NativeType& Type() {
    static const NativeType t(NativeKind::kFloat, "float64");
    return t;
  }
  static bool IsZero(double v) { return v == 0; }
  static void Encode(Writer& w, double v) { w.Float(v); }
  static Status Decode(DecodeContext&, Reader& r, int64_t, double* v) { return r.Float(v); }
};

template <>
struct Codec<std::string> {
  static const NativeType& Type() {
    static const NativeType t(NativeKind::kString, "string");
    return t;
  }
  static bool IsZero(const std::string& v) { return v.empty(); }
  static void Encode(Writer& w, const std::string& v) { w.Bytes(v); }
  static Status Decode(DecodeContext&, Reader& r, int64_t, std::string* v) {
    std::string_view b;
    BM_RETURN_IF_ERROR(r.Bytes(&b));
    v->assign(b.data(), b.size());
    return Status::OK();
  }
};

// A fixed byte array: sent always, as a count and one unsigned integer per
// byte.
template <size_t N>
struct Codec<std::array<uint8_t, N>> {
  static const NativeType& Type() {
    static const std::string name = "[" + std::to_string(N) + "]uint8";
    static const NativeType t(NativeKind::kArray, name.c_str(), &Codec<uint8_t>::Type(), nullptr,
                              static_cast<int64_t>(N));
    return t;
  }
  static bool IsZero(const std::array<uint8_t, N>&) { return false; }
  static void Encode(Writer& w, const std::array<uint8_t, N>& v) {
    w.Uint(N);
    for (uint8_t b : v) w.Uint(b);
  }
  static Status Decode(DecodeContext&, Reader& r, int64_t, std::array<uint8_t, N>* v) {
    uint64_t n;
    BM_RETURN_IF_ERROR(r.Count(&n));
    if (n != N) return DecodeError("array length mismatch");
    for (size_t i = 0; i < N; i++) {
      uint64_t b;
      BM_RETURN_IF_ERROR(r.Uint(&b));
      if (b > 255) return DecodeError("byte value out of range");
      (*v)[i] = static_cast<uint8_t>(b);
    }
    return Status::OK();
  }
};

template <typename E>
struct Codec<std::vector<E>> {
  static const NativeType& Type() {
    static const std::string name = std::string("[]") + Codec<E>::Type().name;
    static const NativeType t(NativeKind::kList, name.c_str(), &Codec<E>::Type());
    return t;
  }
  static bool IsZero(const std::vector<E>& v) { return v.empty(); }
  static void Encode(Writer& w, const std::vector<E>& v) {
    w.Uint(v.size());
    for (const E& e : v) Codec<E>::Encode(w, e);
  }
  static Status Decode(DecodeContext& ctx, Reader& r, int64_t id, std::vector<E>* v) {
    const WireType* wt = ctx.Lookup(id);
    uint64_t n;
    BM_RETURN_IF_ERROR(r.Count(&n));
    v->clear();
    // Grow with what actually decodes rather than trusting the count.
    v->reserve(std::min<uint64_t>(n, 1024));
    for (uint64_t i = 0; i < n; i++) {
      v->emplace_back();
      BM_RETURN_IF_ERROR(Codec<E>::Decode(ctx, r, wt->elem, &v->back()));
    }
    return Status::OK();
  }
};

// A map that may be absent: absent maps are left out, empty ones are sent.
template <typename K, typename V>
struct Codec<std::optional<std::map<K, V>>> {
  static const NativeType& Type() {
    static const std::string name =
        std::string("map[") + Codec<K>::Type().name + "]" + Codec<V>::Type().name;
    static const NativeType t(NativeKind::kMap, name.c_str(), &Codec<V>::Type(), &Codec<K>::Type());
    return t;
  }
  static bool IsZero(const std::optional<std::map<K, V>>& v) { return !v.has_value(); }
  static void Encode(Writer& w, const std::optional<std::map<K, V>>& v) {
    if (!v) {
      w.Uint(0);
      return;
    }
    w.Uint(v->size());
    for (const auto& [k, val] : *v) {
      Codec<K>::Encode(w, k);
      Codec<V>::Encode(w, val);
    }
  }
  static Status Decode(DecodeContext& ctx, Reader& r, int64_t id,
                       std::optional<std::map<K, V>>* v) {
    const WireType* wt = ctx.Lookup(id);
    uint64_t n;
    BM_RETURN_IF_ERROR(r.Count(&n, 2));
    v->emplace();
    for (uint64_t i = 0; i < n; i++) {
      K k{};
      V val{};
      BM_RETURN_IF_ERROR(Codec<K>::Decode(ctx, r, wt->key, &k));
      BM_RETURN_IF_ERROR(Codec<V>::Decode(ctx, r, wt->elem, &val));
      (**v)[std::move(k)] = std::move(val);
    }
    return Status::OK();
  }
};

// An instant encodes itself as a 15-byte string (16 when the zone offset has
// seconds).
template <>
struct Codec<Instant> {
  static const NativeType& Type() {
    static const NativeType t(NativeKind::kSelfEncoded, "Time");
    return t;
  }
  static bool IsZero(const Instant& v) { return v.IsZero(); }
  static void Encode(Writer& w, const Instant& v);
  static Status Decode(DecodeContext&, Reader& r, int64_t, Instant* v);
};

// ---------------------------------------------------------------------------
// Records.

template <typename C, typename M>
struct FieldDef {
  const char* name;
  M C::*ptr;
  using Member = M;
};

template <typename C, typename M>
constexpr FieldDef<C, M> Field(const char* name, M C::*ptr) {
  return FieldDef<C, M>{name, ptr};
}

template <typename T>
struct RecordCodec {
  static const NativeType& Type() {
    static const NativeType t(NativeKind::kRecord, Codec<T>::kName, nullptr, nullptr, 0,
                              MakeFields(std::make_index_sequence<NumFields()>()));
    return t;
  }
  // A nested record is always sent.
  static bool IsZero(const T&) { return false; }

  static void Encode(Writer& w, const T& v) {
    int last = -1;
    EncodeFields(w, v, &last, std::make_index_sequence<NumFields()>());
    w.Uint(0);
  }

  static Status Decode(DecodeContext& ctx, Reader& r, int64_t id, T* v) {
    const DecodeContext::FieldMap* fm = ctx.Mapping(id, Type());
    if (fm == nullptr) return DecodeError("record type not checked");
    static constexpr auto kDecoders = MakeDecoders(std::make_index_sequence<NumFields()>());
    uint64_t field = static_cast<uint64_t>(-1);
    const uint64_t nfields = fm->native.size();
    for (;;) {
      uint64_t delta;
      BM_RETURN_IF_ERROR(r.Uint(&delta));
      if (delta == 0) return Status::OK();
      if (delta > nfields - (field + 1)) return DecodeError("field number out of range");
      field += delta;
      int nat = fm->native[field];
      if (nat < 0) {
        BM_RETURN_IF_ERROR(ctx.Skip(&r, fm->wire_ids[field]));
      } else {
        BM_RETURN_IF_ERROR(kDecoders[nat](ctx, r, fm->wire_ids[field], v));
      }
    }
  }

 private:
  // A function so that it is evaluated only once Codec<T> is complete.
  static constexpr size_t NumFields() { return std::tuple_size_v<decltype(Codec<T>::Fields())>; }
  using DecodeFn = Status (*)(DecodeContext&, Reader&, int64_t, T*);

  template <size_t... I>
  static std::vector<NativeField> MakeFields(std::index_sequence<I...>) {
    constexpr auto f = Codec<T>::Fields();
    return {NativeField{std::get<I>(f).name,
                        &Codec<typename std::tuple_element_t<I, decltype(f)>::Member>::Type()}...};
  }

  template <size_t I>
  static void EncodeField(Writer& w, const T& v, int* last) {
    constexpr auto f = std::get<I>(Codec<T>::Fields());
    using M = typename decltype(f)::Member;
    const M& m = v.*(f.ptr);
    if (Codec<M>::IsZero(m)) return;
    w.Uint(static_cast<uint64_t>(static_cast<int>(I) - *last));
    *last = static_cast<int>(I);
    Codec<M>::Encode(w, m);
  }
  template <size_t... I>
  static void EncodeFields(Writer& w, const T& v, int* last, std::index_sequence<I...>) {
    (EncodeField<I>(w, v, last), ...);
  }

  template <size_t I>
  static Status DecodeField(DecodeContext& ctx, Reader& r, int64_t id, T* v) {
    constexpr auto f = std::get<I>(Codec<T>::Fields());
    using M = typename decltype(f)::Member;
    return Codec<M>::Decode(ctx, r, id, &(v->*(f.ptr)));
  }
  template <size_t... I>
  static constexpr auto MakeDecoders(std::index_sequence<I...>) {
    return std::array<DecodeFn, sizeof...(I)>{&DecodeField<I>...};
  }
};

// ---------------------------------------------------------------------------
// Whole streams.

// Appends one complete stream (descriptors and value message) for `v`.
template <typename T>
void AppendStream(const T& v, std::string* out) {
  const NativeType& nt = Codec<T>::Type();
  out->append(nt.DescriptorPrefix());
  // Value message: the length prefix is written once the body is known.
  size_t start = out->size();
  Writer w(out);
  w.Int(nt.Id());
  Codec<T>::Encode(w, v);
  size_t body = out->size() - start;
  std::string len;
  Writer(&len).Uint(body);
  out->insert(start, len);
}

template <typename T>
std::string EncodeStream(const T& v) {
  std::string out;
  AppendStream(v, &out);
  return out;
}

// Decodes the first value of `in` into `*v`; bytes after it are ignored.  On
// error `*v` holds whatever had been filled in.
template <typename T>
Status DecodeStream(std::string_view in, T* v) {
  DecodeContext ctx;
  Reader r(in);
  Reader value(nullptr, 0);
  int64_t id = 0;
  BM_RETURN_IF_ERROR(ctx.ReadStream(&r, &value, &id));
  BM_RETURN_IF_ERROR(ctx.Check(id, Codec<T>::Type()));
  return Codec<T>::Decode(ctx, value, id, v);
}

}  // namespace bm::wire
