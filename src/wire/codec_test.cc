// The general record codec: primitive encodings, descriptors, and how a
// receiver copes with records shaped differently from its own.
#include "wire/codec.h"

#include <gtest/gtest.h>

#include "wire/message_codecs.h"

namespace bm::wire {

// Records of a "newer" and an "incompatible" sender, used to see what a
// PongMsg receiver makes of them.
struct Sub {
  std::string S;
  std::vector<uint32_t> L;
  bool operator==(const Sub&) const = default;
};
template <>
struct Codec<Sub> : RecordCodec<Sub> {
  static constexpr const char* kName = "Sub";
  static constexpr auto Fields() {
    return std::make_tuple(Field("S", &Sub::S), Field("L", &Sub::L));
  }
};

struct PongV2 {
  std::string Extra;  // unknown to PongMsg, placed first to shift positions
  double Timediff = 0;
  Vertex Dst_nodeID = 0;
  std::vector<Sub> Subs;  // unknown, nested records
  EndpointMap Map;        // unknown map
  Vertex Src_nodeID = 0;
  std::array<uint8_t, 32> Key{};  // unknown fixed array
  Instant When;                   // unknown self-encoded
  bool Flag = false;              // unknown
  int64_t Neg = 0;                // unknown
};
template <>
struct Codec<PongV2> : RecordCodec<PongV2> {
  static constexpr const char* kName = "PongMsg";
  static constexpr auto Fields() {
    return std::make_tuple(Field("Extra", &PongV2::Extra), Field("Timediff", &PongV2::Timediff),
                           Field("Dst_nodeID", &PongV2::Dst_nodeID), Field("Subs", &PongV2::Subs),
                           Field("Map", &PongV2::Map), Field("Src_nodeID", &PongV2::Src_nodeID),
                           Field("Key", &PongV2::Key), Field("When", &PongV2::When),
                           Field("Flag", &PongV2::Flag), Field("Neg", &PongV2::Neg));
  }
};

struct PongStringTimediff {
  Vertex Src_nodeID = 0;
  std::string Timediff;
};
template <>
struct Codec<PongStringTimediff> : RecordCodec<PongStringTimediff> {
  static constexpr const char* kName = "PongMsg";
  static constexpr auto Fields() {
    return std::make_tuple(Field("Src_nodeID", &PongStringTimediff::Src_nodeID),
                           Field("Timediff", &PongStringTimediff::Timediff));
  }
};

struct PongSignedSrc {
  int64_t Src_nodeID = 0;
};
template <>
struct Codec<PongSignedSrc> : RecordCodec<PongSignedSrc> {
  static constexpr const char* kName = "PongMsg";
  static constexpr auto Fields() {
    return std::make_tuple(Field("Src_nodeID", &PongSignedSrc::Src_nodeID));
  }
};

struct PongWideSrc {
  uint64_t Src_nodeID = 0;
};
template <>
struct Codec<PongWideSrc> : RecordCodec<PongWideSrc> {
  static constexpr const char* kName = "PongMsg";
  static constexpr auto Fields() {
    return std::make_tuple(Field("Src_nodeID", &PongWideSrc::Src_nodeID));
  }
};

struct Unrelated {
  std::string Name;
};
template <>
struct Codec<Unrelated> : RecordCodec<Unrelated> {
  static constexpr const char* kName = "Unrelated";
  static constexpr auto Fields() { return std::make_tuple(Field("Name", &Unrelated::Name)); }
};

namespace {

std::string Hex(std::string_view s) {
  std::string out;
  char buf[4];
  for (unsigned char c : s) {
    snprintf(buf, sizeof(buf), "%02X ", c);
    out += buf;
  }
  if (!out.empty()) out.pop_back();
  return out;
}

std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(static_cast<char>(v));
  return s;
}

// Splits a stream into its messages.
std::vector<std::string> Messages(std::string_view stream) {
  std::vector<std::string> out;
  Reader r(stream);
  while (r.remaining() > 0) {
    uint64_t n;
    EXPECT_TRUE(r.Uint(&n).ok());
    Reader m(nullptr, 0);
    EXPECT_TRUE(r.Sub(n, &m).ok());
    out.emplace_back(reinterpret_cast<const char*>(m.pos()), n);
  }
  return out;
}

std::string Msg(const std::string& body) {
  std::string out;
  Writer(&out).Bytes(body);
  return out;
}

TEST(CodecTest, PrimitiveEncodings) {
  struct {
    uint64_t v;
    const char* want;
  } uints[] = {{0, "00"},           {127, "7F"},
               {128, "FF 80"},      {200, "FF C8"},
               {255, "FF FF"},      {256, "FE 01 00"},
               {65535, "FE FF FF"}, {UINT64_MAX, "F8 FF FF FF FF FF FF FF FF"}};
  for (const auto& c : uints) {
    std::string out;
    Writer(&out).Uint(c.v);
    EXPECT_EQ(Hex(out), c.want) << c.v;
    uint64_t back;
    Reader r(out);
    ASSERT_TRUE(r.Uint(&back).ok());
    EXPECT_EQ(back, c.v);
  }
  struct {
    int64_t v;
    const char* want;
  } ints[] = {{0, "00"},
              {3, "06"},
              {-1, "01"},
              {65, "FF 82"},
              {-65, "FF 81"},
              {INT64_MAX, "F8 FF FF FF FF FF FF FF FE"},
              {INT64_MIN, "F8 FF FF FF FF FF FF FF FF"}};
  for (const auto& c : ints) {
    std::string out;
    Writer(&out).Int(c.v);
    EXPECT_EQ(Hex(out), c.want) << c.v;
    int64_t back;
    Reader r(out);
    ASSERT_TRUE(r.Int(&back).ok());
    EXPECT_EQ(back, c.v);
  }
  struct {
    double v;
    const char* want;
  } floats[] = {{0.5, "FE E0 3F"}, {30.0, "FE 3E 40"}, {0, "00"}, {1.0, "FE F0 3F"}};
  for (const auto& c : floats) {
    std::string out;
    Writer(&out).Float(c.v);
    EXPECT_EQ(Hex(out), c.want) << c.v;
  }
}

TEST(CodecTest, ReaderRefusesMalformedPrimitives) {
  struct {
    std::string in;
    const char* what;
  } cases[] = {
      {"", "empty"},
      {Bytes({0x80}), "byte count 128"},
      {Bytes({0xF7, 1, 2, 3, 4, 5, 6, 7, 8, 9}), "byte count 9"},
      {Bytes({0xFE, 0x01}), "truncated integer"},
  };
  for (const auto& c : cases) {
    Reader r(c.in);
    uint64_t v;
    EXPECT_FALSE(r.Uint(&v).ok()) << c.what;
  }
  std::string_view b;
  const std::string short_string = Bytes({0x05, 'a', 'b'});
  Reader r1(short_string);
  EXPECT_FALSE(r1.Bytes(&b).ok());
  // A count of 2^60 with a handful of bytes left is refused before anyone
  // allocates for it.
  std::string big;
  Writer(&big).Uint(uint64_t{1} << 60);
  big += std::string(30, '\0');
  Reader r2(big);
  uint64_t n;
  EXPECT_FALSE(r2.Count(&n).ok());
}

// The value message body of a PongMsg is fixed down to the byte, and its
// descriptor lists the fields in order with their predefined types.
TEST(CodecTest, PongMsgBytes) {
  PongMsg p;
  p.Src_nodeID = 2;
  p.Dst_nodeID = 1;
  p.Timediff = 0.5;
  p.TimeToAlive = 30;
  std::vector<std::string> msgs = Messages(GetByte(p));
  ASSERT_EQ(msgs.size(), 2u);

  int64_t id = Codec<PongMsg>::Type().Id();
  ASSERT_GE(id, kFirstUserType);
  std::string idbytes, negid;
  Writer(&idbytes).Int(id);
  Writer(&negid).Int(-id);
  EXPECT_EQ(Hex(msgs[1]), Hex(idbytes + Bytes({0x02, 0x02, 0x01, 0x01, 0x01, 0xFE, 0xE0, 0x3F, 0x01,
                                               0xFE, 0x3E, 0x40, 0x00})));

  std::string desc = negid + Bytes({0x03, 0x01, 0x01, 0x07}) + "PongMsg" + Bytes({0x01}) + idbytes +
                     Bytes({0x00, 0x01, 0x06});
  const std::pair<const char*, int> fields[] = {{"RequestID", 0x06},   {"Src_nodeID", 0x06},
                                                {"Dst_nodeID", 0x06},  {"Timediff", 0x08},
                                                {"TimeToAlive", 0x08}, {"AdditionalCost", 0x08}};
  for (const auto& [name, type] : fields) {
    desc += Bytes({0x01, static_cast<int>(strlen(name))}) + name + Bytes({0x01, type, 0x00});
  }
  desc += Bytes({0x00, 0x00});
  EXPECT_EQ(Hex(msgs[0]), Hex(desc));
}

// First-met numbering: a report's own descriptor, then the list of PongMsg,
// PongMsg (already numbered if met before), and one shared map descriptor.
TEST(CodecTest, DescriptorOrder) {
  API_report_peerinfo r;
  std::vector<std::string> msgs = Messages(GetByte(r));
  ASSERT_EQ(msgs.size(), 5u);
  std::vector<int> kinds;
  std::vector<int64_t> ids;
  for (size_t i = 0; i < 4; i++) {
    Reader m(msgs[i]);
    int64_t id;
    uint64_t kind;
    ASSERT_TRUE(m.Int(&id).ok());
    ASSERT_TRUE(m.Uint(&kind).ok());
    ids.push_back(-id);
    kinds.push_back(static_cast<int>(kind));
  }
  EXPECT_EQ(kinds, (std::vector<int>{3, 2, 3, 4}));  // record, list, record, map
  EXPECT_EQ(ids[0], Codec<API_report_peerinfo>::Type().Id());
  EXPECT_EQ(ids[1], Codec<std::vector<PongMsg>>::Type().Id());
  EXPECT_EQ(ids[2], Codec<PongMsg>::Type().Id());
  EXPECT_EQ(ids[3], (Codec<std::optional<std::map<std::string, double>>>::Type().Id()));
  for (int64_t id : ids) EXPECT_GE(id, kFirstUserType);
}

// A receiver matches by name: extra fields of every kind are skipped,
// positions may differ, and missing fields stay zero.
TEST(CodecTest, UnknownFieldsAreSkipped) {
  PongV2 v;
  v.Extra = "future";
  v.Timediff = 0.25;
  v.Dst_nodeID = 7;
  v.Subs = {{"a", {1, 200, 70000}}, {"", {}}};
  v.Map = std::map<std::string, double>{{"10.0.0.1:3000", 1.5}};
  v.Src_nodeID = 9;
  v.Key[0] = 200;
  v.When = Instant::FromUnix(1700000000, 5);
  v.Flag = true;
  v.Neg = -12345;
  std::string bin = EncodeStream(v);
  auto r = ParsePongMsg(bin);
  ASSERT_TRUE(r.ok()) << r.status().message();
  PongMsg want;
  want.Src_nodeID = 9;
  want.Dst_nodeID = 7;
  want.Timediff = 0.25;
  EXPECT_EQ(*r, want);

  // Bytes after the first value do not matter.
  auto again = ParsePongMsg(bin + "garbage");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, want);
}

TEST(CodecTest, IncompatibleFieldTypesAreRefused) {
  PongStringTimediff s;
  s.Src_nodeID = 1;  // a compatible field present does not help
  auto r1 = ParsePongMsg(EncodeStream(s));
  EXPECT_FALSE(r1.ok());
  EXPECT_NE(r1.status().message().find("Timediff"), std::string::npos) << r1.status().message();
  // Refused even when the incompatible field is not in the value.
  EXPECT_FALSE(ParsePongMsg(EncodeStream(PongStringTimediff{})).ok());
  EXPECT_FALSE(ParsePongMsg(EncodeStream(PongSignedSrc{5})).ok());
  // Compatible kind, but the value does not fit a node ID.
  EXPECT_TRUE(ParsePongMsg(EncodeStream(PongWideSrc{65535})).ok());
  EXPECT_FALSE(ParsePongMsg(EncodeStream(PongWideSrc{65536})).ok());
  // A record with nothing in common.
  EXPECT_FALSE(ParsePongMsg(EncodeStream(Unrelated{"x"})).ok());
  // Another control record shares field names with PongMsg and decodes as far
  // as the shared fields go; a report is not a PongMsg at all.
  PingMsg ping;
  ping.Src_nodeID = 4;
  auto r2 = ParsePongMsg(GetByte(ping));
  ASSERT_TRUE(r2.ok());
  EXPECT_EQ(r2->Src_nodeID, 4);
  EXPECT_FALSE(ParsePongMsg(GetByte(API_report_peerinfo{})).ok());
}

// Hand-built streams that a careless decoder would mishandle.
TEST(CodecTest, HostileStreams) {
  const int64_t id = 70;
  auto desc_record = [&](int64_t tid, std::vector<std::pair<std::string, int64_t>> fields) {
    std::string m;
    Writer w(&m);
    w.Int(-tid);
    w.Uint(3);
    w.Uint(1);
    w.Uint(1);
    w.Bytes("R");
    w.Uint(1);
    w.Int(tid);
    w.Uint(0);
    w.Uint(1);
    w.Uint(fields.size());
    for (auto& [n, t] : fields) {
      w.Uint(1);
      w.Bytes(n);
      w.Uint(1);
      w.Int(t);
      w.Uint(0);
    }
    w.Uint(0);
    w.Uint(0);
    return Msg(m);
  };
  auto desc_list = [&](int64_t tid, int64_t elem) {
    std::string m;
    Writer w(&m);
    w.Int(-tid);
    w.Uint(2);
    w.Uint(1);
    w.Uint(1);
    w.Bytes("L");
    w.Uint(1);
    w.Int(tid);
    w.Uint(0);
    w.Uint(1);
    w.Int(elem);
    w.Uint(0);
    w.Uint(0);
    return Msg(m);
  };
  auto value = [&](int64_t tid, const std::string& body) {
    std::string m;
    Writer(&m).Int(tid);
    return Msg(m + body);
  };
  std::string pong = desc_record(id, {{"Src_nodeID", kTypeUint}, {"Junk", 71}});
  std::string huge_count;
  Writer(&huge_count).Uint(uint64_t{1} << 60);
  // A record that contains itself, for unbounded nesting.
  std::string self = desc_record(72, {{"Me", 72}});
  std::string deep;
  for (int i = 0; i < 200; i++) deep += Bytes({0x01});

  struct {
    std::string in;
    const char* what;
  } cases[] = {
      {"", "empty input"},
      {pong, "no value message"},
      {value(id, Bytes({0x00})), "value of a type never described"},
      {pong + value(kTypeUint, Bytes({0x05})), "value of a predefined type"},
      {pong + pong + value(id, Bytes({0x00})), "duplicate descriptor"},
      {desc_record(10, {{"Src_nodeID", kTypeUint}}) + value(10, Bytes({0x00})),
       "descriptor for a reserved number"},
      {Bytes({0x00}), "zero-length message"},
      {Bytes({0x7F, 0x01}), "message length past the end"},
      {pong + value(id, Bytes({0x01, 0x05})), "record missing its terminator"},
      {pong + value(id, Bytes({0x05, 0x01, 0x00})), "field number out of range"},
      {pong + desc_list(71, kTypeUint) + value(id, Bytes({0x02}) + huge_count + Bytes({0x00})),
       "list count of 2^60"},
      {pong + value(id, Bytes({0x02, 0x01, 0x00})), "skipped field of a never-described type"},
      {pong + self + desc_list(71, 72) + value(id, Bytes({0x02, 0x01}) + deep),
       "unbounded nesting"},
      {pong + desc_list(71, kTypeInterface) + value(id, Bytes({0x02, 0x01, 0x00, 0x00})),
       "interface values"},
  };
  for (const auto& c : cases) {
    auto r = ParsePongMsg(c.in);
    EXPECT_FALSE(r.ok()) << c.what;
  }
  // Sanity check of the helpers: the same shapes, well formed, decode.
  auto ok = ParsePongMsg(pong + desc_list(71, kTypeUint) +
                         value(id, Bytes({0x01, 0x05, 0x01, 0x02, 0x03, 0x04, 0x00})));
  ASSERT_TRUE(ok.ok()) << ok.status().message();
  EXPECT_EQ(ok->Src_nodeID, 5);
}

// Every strict prefix of a valid encoding is an error, never a crash or a
// silently shortened record.
TEST(CodecTest, TruncationIsAnError) {
  API_report_peerinfo r;
  r.Pongs = {PongMsg{0, 1, 2, 0.5, 30, 10}, PongMsg{0, 3, 4, 0.1, 30, 0}};
  r.LocalV4s = std::map<std::string, double>{{"192.0.2.1:3001", 100}};
  r.LocalV6s = std::map<std::string, double>{};
  std::string bin = GetByte(r);
  for (size_t n = 0; n < bin.size(); n++) {
    EXPECT_FALSE(ParseAPI_report_peerinfo(bin.substr(0, n)).ok()) << n;
  }
  auto full = ParseAPI_report_peerinfo(bin);
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(*full, r);
}

}  // namespace
}  // namespace bm::wire
