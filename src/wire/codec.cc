/*
 * Implements a self-describing binary encoding: messages that describe types come ahead of the
 * values that use them. For sending, a native type receives a process-wide number and a cached
 * prefix holding the descriptors of itself and its parts. For receiving, ReadStream collects
 * descriptors until a value message arrives, Check compares the described type with the native one
 * and stores how record fields correspond, and Skip steps over values that are not wanted. Check
 * must therefore run after the descriptors are read and before Mapping is consulted. Reads are
 * bounded by Reader, and the type numbers are the state shared between threads.
 */
#include "wire/codec.h"

#include <algorithm>
#include <cstring>

namespace bm::wire {

namespace {

// Nesting limit when skipping values of described types; the wire may
// describe recursive types, and our own records nest three deep at most.
constexpr int kMaxSkipDepth = 32;
// Descriptors one stream may carry; our records need four at most.
constexpr size_t kMaxTypes = 256;

std::mutex g_id_mu;
int64_t g_next_id = kFirstUserType;  // guarded by g_id_mu

// Calls fn(field) for each field present in a record of `n` fields, reading
// the field-number deltas and the closing 0.
template <typename Fn>
Status ReadFields(Reader* r, uint64_t n, Fn fn) {
  // Starts one below field 0 by unsigned wraparound, so a first delta of 1 lands on field 0.
  uint64_t field = static_cast<uint64_t>(-1);
  for (;;) {
    uint64_t delta;
    BM_RETURN_IF_ERROR(r->Uint(&delta));
    if (delta == 0) return Status::OK();
    // The right side is the number of fields still ahead. Comparing the delta with it avoids the
    // overflow that field + delta could suffer. With n = 3, deltas 1 and 2 visit fields 0 and 2;
    // another nonzero delta is then refused because 3 - 3 leaves none.
    if (delta > n - (field + 1)) return DecodeError("field number out of range");
    field += delta;
    BM_RETURN_IF_ERROR(fn(field));
  }
}

Status ReadCommon(Reader* r, WireType* wt) {
  return ReadFields(r, 2, [&](uint64_t f) -> Status {
    if (f == 0) {
      std::string_view name;
      BM_RETURN_IF_ERROR(r->Bytes(&name));
      // Copied because the view points into the message buffer, while the described type is kept
      // in the context.
      wt->name.assign(name.data(), name.size());
      return Status::OK();
    }
    int64_t ignored;  // the sender's own number, repeated; the message header counts
    return r->Int(&ignored);
  });
}

// Mirrors ReadCommon: each delta of 1 moves to the next field, name and then number, and 0 closes
// the record.
void WriteCommon(Writer& w, const NativeType& nt) {
  w.Uint(1);
  w.Bytes(nt.name);
  w.Uint(1);
  w.Int(nt.Id());
  w.Uint(0);
}

// Numbers a type before its parts, depth first. Nothing here stops at a type already visited, so a
// native type must not contain itself, directly or through its parts.
void AssignIds(const NativeType& nt) {
  if (nt.Predefined()) return;
  nt.Id();
  // Maps are left to the next branch, which numbers the key before the element.
  if (nt.elem != nullptr && nt.kind != NativeKind::kMap) AssignIds(*nt.elem);
  if (nt.kind == NativeKind::kMap) {
    AssignIds(*nt.key);
    AssignIds(*nt.elem);
  }
  for (const NativeField& f : nt.fields) AssignIds(*f.type);
}

void EmitDescriptors(const NativeType& nt, std::vector<int64_t>* sent, std::string* out) {
  if (nt.Predefined()) return;
  const int64_t id = nt.Id();
  if (std::find(sent->begin(), sent->end(), id) != sent->end()) return;
  // Recorded before descending, so a type used in several places is described once per prefix.
  sent->push_back(id);

  std::string msg;
  Writer w(&msg);
  // A negative number marks a descriptor; ReadStream tells it from a value message by the sign.
  w.Int(-id);
  switch (nt.kind) {
    case NativeKind::kArray:
      // The first number selects the alternative in the outer record and the second moves to field
      // 0 of the inner one. An array of length 4 thus gives 1, 1, common part, 1, element number,
      // 1, length, 0, and then the outer 0 after the switch.
      w.Uint(1);  // position 0: fixed array
      w.Uint(1);
      WriteCommon(w, nt);
      w.Uint(1);
      w.Int(nt.elem->Id());
      // A zero length is not written; the closing 0 then directly follows the element number.
      if (nt.len != 0) {
        w.Uint(1);
        w.Int(nt.len);
      }
      w.Uint(0);
      break;
    case NativeKind::kList:
      w.Uint(2);  // position 1: list
      w.Uint(1);
      WriteCommon(w, nt);
      w.Uint(1);
      w.Int(nt.elem->Id());
      w.Uint(0);
      break;
    case NativeKind::kRecord:
      w.Uint(3);  // position 2: record
      w.Uint(1);
      WriteCommon(w, nt);
      if (!nt.fields.empty()) {
        w.Uint(1);
        // The count comes first, then one small record per field: name, type number, closing 0.
        w.Uint(nt.fields.size());
        for (const NativeField& f : nt.fields) {
          w.Uint(1);
          w.Bytes(f.name);
          w.Uint(1);
          w.Int(f.type->Id());
          w.Uint(0);
        }
      }
      w.Uint(0);
      break;
    case NativeKind::kMap:
      w.Uint(4);  // position 3: map
      w.Uint(1);
      WriteCommon(w, nt);
      w.Uint(1);
      w.Int(nt.key->Id());
      w.Uint(1);
      w.Int(nt.elem->Id());
      w.Uint(0);
      break;
    case NativeKind::kSelfEncoded:
      w.Uint(5);  // position 4: self-encoded
      w.Uint(1);
      WriteCommon(w, nt);
      w.Uint(0);
      break;
    default:
      break;
  }
  w.Uint(0);
  // The message is built apart because its length has to precede it, and that is known only now.
  Writer(out).Bytes(msg);

  // Parts follow their user as separate messages. The numbers written above may thus refer to
  // types described later, which the reader accepts because it does not resolve them while reading
  // descriptors.
  switch (nt.kind) {
    case NativeKind::kArray:
    case NativeKind::kList:
      EmitDescriptors(*nt.elem, sent, out);
      break;
    case NativeKind::kMap:
      EmitDescriptors(*nt.key, sent, out);
      EmitDescriptors(*nt.elem, sent, out);
      break;
    case NativeKind::kRecord:
      for (const NativeField& f : nt.fields) EmitDescriptors(*f.type, sent, out);
      break;
    default:
      break;
  }
}

const char* KindName(NativeKind k) {
  switch (k) {
    case NativeKind::kBool:
      return "boolean";
    case NativeKind::kInt:
      return "signed integer";
    case NativeKind::kUint:
      return "unsigned integer";
    case NativeKind::kFloat:
      return "float";
    case NativeKind::kBytes:
      return "byte string";
    case NativeKind::kString:
      return "string";
    case NativeKind::kArray:
      return "fixed array";
    case NativeKind::kList:
      return "list";
    case NativeKind::kRecord:
      return "record";
    case NativeKind::kMap:
      return "map";
    case NativeKind::kSelfEncoded:
      return "self-encoded value";
  }
  return "?";
}

Status Mismatch(int64_t id, const NativeType& nt) {
  return DecodeError(StrFormat("type %lld cannot be stored in a %s", static_cast<long long>(id),
                               KindName(nt.kind)));
}

}  // namespace

Status DecodeError(const std::string& what) { return Status::Invalid("decode: " + what); }

// ---------------------------------------------------------------------------

int64_t NativeType::Id() const {
  // Basic kinds have fixed numbers; the others draw one from the shared counter when first asked.
  switch (kind) {
    case NativeKind::kBool:
      return kTypeBool;
    case NativeKind::kInt:
      return kTypeInt;
    case NativeKind::kUint:
      return kTypeUint;
    case NativeKind::kFloat:
      return kTypeFloat;
    case NativeKind::kBytes:
      return kTypeBytes;
    case NativeKind::kString:
      return kTypeString;
    default:
      break;
  }
  // Fast path without the lock: 0 means not numbered yet, and the acquire load pairs with the
  // release store below.
  int64_t id = id_.load(std::memory_order_acquire);
  if (id != 0) return id;
  std::lock_guard<std::mutex> l(g_id_mu);
  // Checked again under the lock, since another thread may have numbered this type in between.
  // Without this the type could get two numbers.
  id = id_.load(std::memory_order_relaxed);
  if (id == 0) {
    id = g_next_id++;
    id_.store(id, std::memory_order_release);
  }
  return id;
}

const std::string& NativeType::DescriptorPrefix() const {
  std::call_once(prefix_once_, [this] {
    // Must come before emission, which asks for the numbers of a record's fields before descending
    // into them. For fields L (a list of X) and M, numbering during emission would give L, M, X,
    // whereas this pass gives L, X, M.
    AssignIds(*this);
    std::vector<int64_t> sent;
    EmitDescriptors(*this, &sent, &prefix_);
  });
  return prefix_;
}

// ---------------------------------------------------------------------------

Status Reader::Uint(uint64_t* v) {
  if (p_ >= end_) return DecodeError("unexpected end of data");
  uint8_t b = *p_++;
  if (b < 128) {
    *v = b;
    return Status::OK();
  }
  // Larger values start with a byte equal to 256 minus the count of big-endian bytes that follow.
  // For 300 the bytes are FE 01 2C: 256 - 254 = 2, and (1 << 8) | 44 = 300. First bytes 80 to F7
  // would mean more than eight bytes and are refused.
  size_t n = 256 - b;
  if (n > 8) return DecodeError("invalid unsigned integer");
  if (remaining() < n) return DecodeError("unexpected end of data");
  uint64_t x = 0;
  for (size_t i = 0; i < n; i++) x = (x << 8) | *p_++;
  *v = x;
  return Status::OK();
}

// The low bit carries the sign and the rest the magnitude, complemented for negatives: 6 reads as
// 3, and 5 reads as ~2, which is -3.
Status Reader::Int(int64_t* v) {
  uint64_t u;
  BM_RETURN_IF_ERROR(Uint(&u));
  *v = (u & 1) ? static_cast<int64_t>(~(u >> 1)) : static_cast<int64_t>(u >> 1);
  return Status::OK();
}

// The bytes of the double travel in reverse order, so the zero bytes common at the end of a
// mantissa become leading zeros and need not be sent. 1.0 is 3FF0000000000000, which reversed is
// just F03F.
Status Reader::Float(double* f) {
  uint64_t u;
  BM_RETURN_IF_ERROR(Uint(&u));
  *f = std::bit_cast<double>(__builtin_bswap64(u));
  return Status::OK();
}

// The result is a view into the reader's buffer, not a copy, so it must not outlive that buffer.
Status Reader::Bytes(std::string_view* b) {
  uint64_t n;
  BM_RETURN_IF_ERROR(Uint(&n));
  if (n > remaining()) return DecodeError("length runs past the end of the data");
  *b = std::string_view(reinterpret_cast<const char*>(p_), n);
  p_ += n;
  return Status::OK();
}

// `per_elem` is the least number of bytes an element can take and must not be 0. Dividing avoids
// overflow in a product: with 10 bytes left and 2 per element, a count above 5 is refused before
// anything loops over it.
Status Reader::Count(uint64_t* n, size_t per_elem) {
  BM_RETURN_IF_ERROR(Uint(n));
  if (*n > remaining() / per_elem)
    return DecodeError("element count runs past the end of the data");
  return Status::OK();
}

// Confines `sub` to the next n bytes and moves this reader past them, so what is read from the
// message cannot run into the one after it.
Status Reader::Sub(size_t n, Reader* sub) {
  if (n > remaining()) return DecodeError("message length runs past the end of the data");
  *sub = Reader(p_, n);
  p_ += n;
  return Status::OK();
}

// ---------------------------------------------------------------------------

const WireType* DecodeContext::Lookup(int64_t id) const {
  auto it = types_.find(id);
  return it == types_.end() ? nullptr : &it->second;
}

// Returns null until Check has accepted this pair. Only record types get an entry, keyed by the
// wire number and the address of the native type.
const DecodeContext::FieldMap* DecodeContext::Mapping(int64_t id, const NativeType& nt) const {
  auto it = maps_.find(MapKey{id, &nt});
  return it == maps_.end() ? nullptr : &it->second;
}

// Takes in descriptors until a value message appears, then hands back that message, positioned
// just after its type number. Later messages stay in `in` for the next call.
Status DecodeContext::ReadStream(Reader* in, Reader* value, int64_t* id) {
  for (;;) {
    if (in->remaining() == 0) return DecodeError("data ended before the value message");
    uint64_t len;
    BM_RETURN_IF_ERROR(in->Uint(&len));
    if (len == 0) return DecodeError("empty message");
    Reader msg(nullptr, 0);
    BM_RETURN_IF_ERROR(in->Sub(len, &msg));
    int64_t tid;
    BM_RETURN_IF_ERROR(msg.Int(&tid));
    if (tid < 0) {
      // The smallest int64 has no positive counterpart, so negating it below would overflow.
      if (tid == std::numeric_limits<int64_t>::min()) return DecodeError("invalid type number");
      BM_RETURN_IF_ERROR(ReadDescriptor(&msg, -tid));
      continue;
    }
    if (Lookup(tid) == nullptr) {
      return DecodeError(
          StrFormat("value of type %lld that was never described", static_cast<long long>(tid)));
    }
    *value = msg;
    *id = tid;
    return Status::OK();
  }
}

Status DecodeContext::ReadDescriptor(Reader* msg, int64_t id) {
  if (id < kFirstUserType) {
    return DecodeError(StrFormat("descriptor for reserved type %lld", static_cast<long long>(id)));
  }
  // A number keeps its first meaning for the life of the context; field mappings are cached by
  // number and would go stale if it could change.
  if (types_.count(id) != 0) {
    return DecodeError(StrFormat("duplicate descriptor for type %lld", static_cast<long long>(id)));
  }
  if (types_.size() >= kMaxTypes) return DecodeError("too many type descriptors");
  WireType wt;
  // Counts the alternatives seen. The field deltas would allow none or several, but a descriptor
  // has to pick exactly one.
  int present = 0;
  Reader* r = msg;
  BM_RETURN_IF_ERROR(ReadFields(r, 7, [&](uint64_t which) -> Status {
    present++;
    switch (which) {
      case 0:
        wt.kind = WireType::Kind::kArray;
        return ReadFields(r, 3, [&](uint64_t f) -> Status {
          if (f == 0) return ReadCommon(r, &wt);
          if (f == 1) return r->Int(&wt.elem);
          BM_RETURN_IF_ERROR(r->Int(&wt.len));
          // Skip later converts the length to unsigned, which relies on it not being negative.
          if (wt.len < 0) return DecodeError("negative array length");
          return Status::OK();
        });
      case 1:
        wt.kind = WireType::Kind::kList;
        return ReadFields(r, 2, [&](uint64_t f) -> Status {
          if (f == 0) return ReadCommon(r, &wt);
          return r->Int(&wt.elem);
        });
      case 2:
        wt.kind = WireType::Kind::kRecord;
        return ReadFields(r, 2, [&](uint64_t f) -> Status {
          if (f == 0) return ReadCommon(r, &wt);
          uint64_t n;
          BM_RETURN_IF_ERROR(r->Count(&n));
          wt.fields.clear();
          // The count is bounded only by the bytes left, and a stored field takes far more memory
          // than one byte. Reserving is capped at 64, and longer lists grow as fields are really
          // read.
          wt.fields.reserve(std::min<uint64_t>(n, 64));
          for (uint64_t i = 0; i < n; i++) {
            std::pair<std::string, int64_t> field;
            BM_RETURN_IF_ERROR(ReadFields(r, 2, [&](uint64_t g) -> Status {
              if (g == 0) {
                std::string_view name;
                BM_RETURN_IF_ERROR(r->Bytes(&name));
                field.first.assign(name.data(), name.size());
                return Status::OK();
              }
              return r->Int(&field.second);
            }));
            wt.fields.push_back(std::move(field));
          }
          return Status::OK();
        });
      case 3:
        wt.kind = WireType::Kind::kMap;
        return ReadFields(r, 3, [&](uint64_t f) -> Status {
          if (f == 0) return ReadCommon(r, &wt);
          if (f == 1) return r->Int(&wt.key);
          return r->Int(&wt.elem);
        });
      default:
        // Positions 4 to 6 share one layout, a record holding just the common part. They are kept
        // apart because Check accepts the first two for a self-encoded value but not the third.
        wt.kind = which == 4   ? WireType::Kind::kGobEncoder
                  : which == 5 ? WireType::Kind::kBinaryMarshaler
                               : WireType::Kind::kTextMarshaler;
        return ReadFields(r, 1, [&](uint64_t) { return ReadCommon(r, &wt); });
    }
  }));
  if (present != 1) return DecodeError("type descriptor must describe exactly one type");
  if (msg->remaining() != 0) return DecodeError("trailing bytes in type descriptor");
  // Part numbers are stored unchecked, since their descriptors may still be on the way; Check and
  // Skip look them up when needed.
  types_.emplace(id, std::move(wt));
  return Status::OK();
}

// Walks the native type and the described one together. The recursion follows the native side, so
// a described type that refers to itself cannot prolong it.
Status DecodeContext::Check(int64_t id, const NativeType& nt) {
  switch (nt.kind) {
    case NativeKind::kBool:
    case NativeKind::kInt:
    case NativeKind::kUint:
    case NativeKind::kFloat:
    case NativeKind::kBytes:
    case NativeKind::kString:
      return id == nt.Id() ? Status::OK() : Mismatch(id, nt);
    default:
      break;
  }
  const WireType* wt = Lookup(id);
  if (wt == nullptr) return Mismatch(id, nt);
  switch (nt.kind) {
    case NativeKind::kSelfEncoded:
      if (wt->kind != WireType::Kind::kGobEncoder && wt->kind != WireType::Kind::kBinaryMarshaler) {
        return Mismatch(id, nt);
      }
      return Status::OK();
    case NativeKind::kArray:
      if (wt->kind != WireType::Kind::kArray || wt->len != nt.len) return Mismatch(id, nt);
      return Check(wt->elem, *nt.elem);
    case NativeKind::kList:
      if (wt->kind != WireType::Kind::kList) return Mismatch(id, nt);
      return Check(wt->elem, *nt.elem);
    case NativeKind::kMap:
      if (wt->kind != WireType::Kind::kMap) return Mismatch(id, nt);
      BM_RETURN_IF_ERROR(Check(wt->key, *nt.key));
      return Check(wt->elem, *nt.elem);
    case NativeKind::kRecord:
      break;
    default:
      return Mismatch(id, nt);
  }
  if (wt->kind != WireType::Kind::kRecord) return Mismatch(id, nt);
  MapKey key{id, &nt};
  // Already compared successfully: entries are added only at the end, after the fields have
  // passed.
  if (maps_.count(key) != 0) return Status::OK();
  FieldMap fm;
  // -1 marks a described field without a native counterpart. Fields are matched by name, not
  // position: described B, X, A against native A, B gives 1, -1, 0.
  fm.native.assign(wt->fields.size(), -1);
  fm.wire_ids.resize(wt->fields.size());
  bool matched = false;
  for (size_t i = 0; i < wt->fields.size(); i++) {
    const auto& [name, fid] = wt->fields[i];
    fm.wire_ids[i] = fid;
    for (size_t j = 0; j < nt.fields.size(); j++) {
      if (name != nt.fields[j].name) continue;
      Status st = Check(fid, *nt.fields[j].type);
      if (!st.ok()) {
        return Status::Wrap(StrFormat("%s.%s: ", nt.name, nt.fields[j].name), st);
      }
      fm.native[i] = static_cast<int>(j);
      matched = true;
      break;
    }
  }
  // Sharing no field name at all is taken as a wrong type rather than as a record of missing
  // fields. A native record without fields accepts any described record.
  if (!matched && !nt.fields.empty()) {
    return DecodeError(StrFormat("no field of %s in common with the described record", nt.name));
  }
  maps_.emplace(key, std::move(fm));
  return Status::OK();
}

// Reads past one value without storing it. Here the recursion follows the described type, which
// may refer to itself, so the depth has to be limited.
Status DecodeContext::Skip(Reader* r, int64_t id, int depth) {
  if (depth > kMaxSkipDepth) return DecodeError("values nested too deeply");
  uint64_t u;
  switch (id) {
    case kTypeBool:
    case kTypeInt:
    case kTypeUint:
    case kTypeFloat:
      // These four kinds each occupy one unsigned integer on the wire, so the value need not be
      // interpreted.
      return r->Uint(&u);
    case kTypeComplex:
      BM_RETURN_IF_ERROR(r->Uint(&u));
      return r->Uint(&u);
    case kTypeBytes:
    case kTypeString: {
      std::string_view b;
      return r->Bytes(&b);
    }
    case kTypeInterface:
      return DecodeError("cannot skip an interface value");
    default:
      break;
  }
  const WireType* wt = Lookup(id);
  if (wt == nullptr) {
    return DecodeError(
        StrFormat("field of type %lld that was never described", static_cast<long long>(id)));
  }
  switch (wt->kind) {
    case WireType::Kind::kArray:
    case WireType::Kind::kList: {
      uint64_t n;
      BM_RETURN_IF_ERROR(r->Count(&n));
      // The count is sent even for a fixed array and must agree with its descriptor.
      if (wt->kind == WireType::Kind::kArray && n != static_cast<uint64_t>(wt->len)) {
        return DecodeError("array length mismatch");
      }
      for (uint64_t i = 0; i < n; i++) BM_RETURN_IF_ERROR(Skip(r, wt->elem, depth + 1));
      return Status::OK();
    }
    case WireType::Kind::kMap: {
      uint64_t n;
      // An entry has a key and an element of at least one byte each, hence 2.
      BM_RETURN_IF_ERROR(r->Count(&n, 2));
      for (uint64_t i = 0; i < n; i++) {
        BM_RETURN_IF_ERROR(Skip(r, wt->key, depth + 1));
        BM_RETURN_IF_ERROR(Skip(r, wt->elem, depth + 1));
      }
      return Status::OK();
    }
    case WireType::Kind::kRecord:
      return ReadFields(r, wt->fields.size(),
                        [&](uint64_t f) { return Skip(r, wt->fields[f].second, depth + 1); });
    default: {
      std::string_view b;
      return r->Bytes(&b);
    }
  }
}

// ---------------------------------------------------------------------------

void Codec<Instant>::Encode(Writer& w, const Instant& v) {
  // The layout is a version byte, 8 bytes of seconds, 4 of nanoseconds and 2 of zone offset in
  // minutes, big-endian. Version 2 adds a byte for leftover offset seconds.
  uint8_t buf[16];
  int n = 15;
  // -1 in the minutes field stands for UTC.
  int16_t offset_min = -1;
  if (v.zone != Instant::Zone::kUTC) {
    // Clamped so that the minutes fit in 16 bits.
    int32_t off = std::clamp<int32_t>(v.offset, -32768 * 60, 32767 * 60);
    offset_min = static_cast<int16_t>(off / 60);
    // Division and remainder both round toward zero, so the parts share a sign: -3630 becomes -60
    // minutes and -30 seconds, which add up again on reading.
    if (off % 60 != 0) {
      n = 16;
      buf[15] = static_cast<uint8_t>(static_cast<int8_t>(off % 60));
    }
  }
  buf[0] = n == 15 ? 1 : 2;
  uint64_t sec = static_cast<uint64_t>(v.sec);
  for (int i = 0; i < 8; i++) buf[1 + i] = static_cast<uint8_t>(sec >> (56 - 8 * i));
  uint32_t nsec = static_cast<uint32_t>(v.nsec);
  for (int i = 0; i < 4; i++) buf[9 + i] = static_cast<uint8_t>(nsec >> (24 - 8 * i));
  buf[13] = static_cast<uint8_t>(static_cast<uint16_t>(offset_min) >> 8);
  buf[14] = static_cast<uint8_t>(static_cast<uint16_t>(offset_min));
  w.Bytes(std::string_view(reinterpret_cast<const char*>(buf), n));
}

Status Codec<Instant>::Decode(DecodeContext&, Reader& r, int64_t, Instant* v) {
  std::string_view b;
  BM_RETURN_IF_ERROR(r.Bytes(&b));
  const uint8_t* p = reinterpret_cast<const uint8_t*>(b.data());
  if (b.empty()) return DecodeError("empty instant");
  // Version and length must agree, which also makes the fixed indexes below valid.
  if (!((p[0] == 1 && b.size() == 15) || (p[0] == 2 && b.size() == 16))) {
    return DecodeError("unsupported instant encoding");
  }
  uint64_t sec = 0;
  for (int i = 0; i < 8; i++) sec = (sec << 8) | p[1 + i];
  uint32_t nsec = 0;
  for (int i = 0; i < 4; i++) nsec = (nsec << 8) | p[9 + i];
  if (nsec >= 1000000000) return DecodeError("instant nanoseconds out of range");
  // The cast to 16 bits restores the sign: FF FF becomes -1, not 65535.
  int16_t offset_min = static_cast<int16_t>((p[13] << 8) | p[14]);
  int32_t offset = offset_min * 60;
  if (p[0] == 2) offset += static_cast<int8_t>(p[15]);
  Instant t;
  // The UTC marker -1 has become -60 after multiplying by 60; it must not be treated as a zone one
  // minute west.
  if (offset == -60) {
    t.sec = static_cast<int64_t>(sec);
    t.nsec = static_cast<int32_t>(nsec);
  } else {
    t = Instant::InOffset(static_cast<int64_t>(sec), static_cast<int32_t>(nsec), offset);
  }
  *v = t;
  return Status::OK();
}

}  // namespace bm::wire
