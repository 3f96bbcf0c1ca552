/*
 * Exercises the small shared helpers: base64 and key decoding, gzip, random data, the notification
 * socket, the directory override and float formatting. Most tests are tables that compare exact
 * results or exact error texts, so rewording a message breaks them. Several touch state shared by
 * the whole process, namely standard output, NOTIFY_SOCKET and the directory override, and put it
 * back before they end.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "common/base64.h"
#include "common/format.h"
#include "common/gzip.h"
#include "common/random.h"
#include "common/sdnotify.h"
#include "common/uapi_dir.h"

namespace bm {
namespace {

TEST(Base64, RoundTripsAndRejectsBadText) {
  // The last row gives its length explicitly, since a plain literal would end at the zero byte.
  struct Case {
    std::string bytes;
    std::string text;
  } good[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {std::string("\xff\xfe\x00", 3), "//4A"},
  };
  for (const auto& tc : good) {
    EXPECT_EQ(Base64Encode(tc.bytes), tc.text);
    Result<std::string> back = Base64Decode(tc.text);
    ASSERT_TRUE(back.ok()) << tc.text;
    EXPECT_EQ(*back, tc.bytes);
  }
  std::string key(32, '\x5a');
  // 32 bytes make 11 groups of up to three, and each group takes four characters, padding
  // included: 44.
  EXPECT_EQ(Base64Encode(key).size(), 44u);

  // The number in each error is the offset where decoding gives up. For input that ends too early
  // it equals the length, as with 3 for "Zg=". In "Zh==" the character h carries low bits that the
  // single decoded byte has no room for, so its own offset 1 is reported.
  struct Bad {
    const char* text;
    const char* error;
  } bad[] = {
      {"Zg=", "illegal base64 data at input byte 3"},   // short padding
      {"Zg", "illegal base64 data at input byte 2"},    // missing padding
      {"Z===", "illegal base64 data at input byte 1"},  // too much padding
      {"Zm9v!A==", "illegal base64 data at input byte 4"},
      {"Zg==Zg==", "illegal base64 data at input byte 4"},  // data after the end
      {"Zh==", "illegal base64 data at input byte 1"},      // non-canonical bits
      {"Zm-v", "illegal base64 data at input byte 2"},      // URL alphabet
  };
  for (const auto& tc : bad) {
    Result<std::string> r = Base64Decode(tc.text);
    ASSERT_FALSE(r.ok()) << tc.text;
    EXPECT_EQ(r.status().message(), tc.error) << tc.text;
  }
}

// A wrong length is not an error here: "abc" is filled up with 29 zero bytes and 40 bytes are cut
// to 32, each with a warning on standard output.
TEST(ByteSlice2Byte32, PadsCutsAndWarns) {
  struct Case {
    std::string in;
    bool warns;
  } cases[] = {{std::string(32, 'a'), false}, {"abc", true}, {std::string(40, 'b'), true}};
  for (const auto& tc : cases) {
    testing::internal::CaptureStdout();
    std::array<uint8_t, 32> out = ByteSlice2Byte32(tc.in);
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed, tc.warns ? "Not a 32 len byte\n" : "");
    for (size_t i = 0; i < 32; i++) {
      EXPECT_EQ(out[i], i < tc.in.size() ? uint8_t(tc.in[i]) : 0) << i;
    }
  }
}

TEST(DecodeConfigKey, DecodesOrReportsTheError) {
  std::string key(32, '\x07');
  Result<std::array<uint8_t, 32>> ok = DecodeConfigKey(Base64Encode(key));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ((*ok)[31], 7);
  testing::internal::CaptureStdout();
  Result<std::array<uint8_t, 32>> bad = DecodeConfigKey("not base64!");
  std::string printed = testing::internal::GetCapturedStdout();
  ASSERT_FALSE(bad.ok());
  // A failed decode is reported twice, in the returned status and as a printed line with the same
  // message.
  EXPECT_EQ(printed, "Error decode base64 " + bad.status().message() + "\n");
}

TEST(Gzip, RoundTripAndCorruptStreams) {
  std::string data;
  // The repeating seven-letter pattern compresses very well, which makes the output far larger
  // than the input for the limit check at the end.
  for (int i = 0; i < 100000; i++) data += char('a' + i % 7);
  std::string z = Gzip(data);
  // A gzip member has at least a 10-byte header and an 8-byte trailer, and starts with the two
  // bytes checked next.
  ASSERT_GE(z.size(), 18u);
  EXPECT_EQ(uint8_t(z[0]), 0x1f);
  EXPECT_EQ(uint8_t(z[1]), 0x8b);
  Result<std::string> back = GUzip(z);
  ASSERT_TRUE(back.ok()) << back.status().message();
  EXPECT_EQ(*back, data);
  Result<std::string> two = GUzip(Gzip("ab") + Gzip("cd"));  // two members
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(*two, "abcd");
  Result<std::string> empty = GUzip(Gzip(""));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, "");

  std::string bad_crc = z;
  // The trailer is a four-byte CRC followed by a four-byte length, so the eighth byte from the end
  // is the first of the CRC. Flipping one bit there leaves the compressed data intact.
  bad_crc[bad_crc.size() - 8] ^= 1;
  struct Bad {
    std::string in;
    const char* error;
  } bad[] = {
      {"", "unexpected EOF"},
      {"not gzip at all", "gzip: invalid header"},
      {z.substr(0, z.size() / 2), "unexpected EOF"},
      {bad_crc, "gzip: invalid checksum"},
      {z + "junk", "gzip: invalid header"},
  };
  for (const auto& tc : bad) {
    Result<std::string> r = GUzip(tc.in);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.status().message(), tc.error);
  }
  EXPECT_FALSE(GUzip(z, 1000).ok());  // expansion limit
}

TEST(Random, LengthsAndAlphabet) {
  EXPECT_EQ(RandomBytes(0).size(), 0u);
  EXPECT_EQ(RandomBytes(32).size(), 32u);
  // Two equal 32-byte draws have a chance of 1 in 2^256, so this does not fail by luck.
  EXPECT_NE(RandomBytes(32), RandomBytes(32));
  std::string s = RandomStr(4000);
  ASSERT_EQ(s.size(), 4000u);
  // std::isalnum is undefined for negative values, which a plain char may hold, hence the cast.
  for (char c : s) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << c;
  // 256 mod 62 favours the first characters slightly, but every one shows up.
  for (char c : std::string("0aZ")) EXPECT_NE(s.find(c), std::string::npos);
}

TEST(SdNotify, SendsOneDatagram) {
  unsetenv("NOTIFY_SOCKET");
  Result<bool> none = SdNotify(false, "READY=1");
  ASSERT_TRUE(none.ok());
  // Without the variable nothing is sent, and that is reported as false rather than as an error.
  EXPECT_FALSE(*none);

  // mkdtemp overwrites the X characters in place, so this must be a writable array.
  char dir[] = "/tmp/bm_sdnotify_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string path = std::string(dir) + "/notify.sock";
  int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  // The receiver is bound before the send, and the datagram then waits in its queue, so one thread
  // can do both.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);

  setenv("NOTIFY_SOCKET", path.c_str(), 1);
  Result<bool> sent = SdNotify(true, "READY=1");
  ASSERT_TRUE(sent.ok()) << sent.status().message();
  EXPECT_TRUE(*sent);
  EXPECT_EQ(std::getenv("NOTIFY_SOCKET"), nullptr);  // removed
  char buf[64];
  // MSG_DONTWAIT makes a lost datagram fail the comparison instead of blocking the test.
  ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "READY=1");

  // With the variable set but no socket at the path, an error is expected, unlike the unset case
  // above.
  setenv("NOTIFY_SOCKET", (std::string(dir) + "/missing.sock").c_str(), 1);
  Result<bool> fail = SdNotify(false, "READY=1");
  EXPECT_FALSE(fail.ok());
  unsetenv("NOTIFY_SOCKET");
  close(fd);
  // rmdir removes only empty directories, so the socket file has to go first.
  unlink(path.c_str());
  rmdir(dir);
}

TEST(UapiDir, DefaultAndOverride) {
  EXPECT_EQ(UapiDir(), "/var/run/sablewick");
  SetUapiDir("/tmp/x");
  EXPECT_EQ(UapiDir(), "/tmp/x");
  // Restores the default, so that later tests in the process do not see the override.
  SetUapiDir("");
  EXPECT_EQ(UapiDir(), "/var/run/sablewick");
}

TEST(FormatFloat, DefaultTextForm) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {0, "0"},        {-1.5, "-1.5"},     {50.5, "50.5"},      {123456, "123456"},
      {1e6, "1e+06"},  {0.0001, "0.0001"}, {1.5e-5, "1.5e-05"}, {0.1 + 0.2, "0.30000000000000004"},
      {99999, "99999"}};
  for (const auto& tc : cases) EXPECT_EQ(FormatFloat(tc.v), tc.want) << tc.v;
}

}  // namespace
}  // namespace bm
