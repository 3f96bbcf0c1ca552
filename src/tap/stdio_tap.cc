// Frames on standard input and output, optionally in a framing meant for
// typing frames by hand (kbdbg) or without MAC addresses (noL2).

#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/logger.h"
#include "common/mutex.h"
#include "net/rwcancel.h"
#include "tap/addr.h"
#include "tap/polled_tap.h"
#include "tap/tap.h"

namespace bm::tap {

namespace {

// Carries Ethernet frames over a pair of file descriptors, one read or write call per frame. The
// configuration text picks an L2 mode once, at creation, and Read and Write then apply it in
// opposite directions. Read leaves room in front of the input and fills in the MAC addresses
// there, while Write strips them or shortens them to two characters. Waiting and closing go
// through the PolledTap base, which calls back for the descriptor this device owns.
constexpr std::array<uint8_t, 6> kBroadcast = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// "b" is the broadcast address; any other character c is aa:bb:cc:dd:ee:(c-'0').
std::array<uint8_t, 6> CharToMac(uint8_t c) {
  // The subtraction wraps within a byte and takes any character: '1' gives a last byte of 0x01,
  // 'a' (97) gives 0x31.
  if (c == 'b') return kBroadcast;
  return {0xaa, 0xbb, 0xcc, 0xdd, 0xee, static_cast<uint8_t>(c - '0')};
}

uint8_t MacToChar(const uint8_t* mac) {
  // The low bit of the first byte marks a group address, so multicast prints as 'b' too, not just
  // broadcast.
  if (mac[0] & 1) return 'b';
  return static_cast<uint8_t>(mac[5] + '0');
}

// Closing standard input does not end a read already in progress, so the
// reader waits in poll and Close wakes it.
class StdIOTap final : public PolledTap {
 public:
  StdIOTap(std::string name, MacAddress mac, L2Mode mode, int in, int out)
      : PolledTap(std::move(name)), mac_(mac), mode_(mode), in_(in), out_(out) {}
  // Closing here, while this class still exists, lets a virtual call reach its CloseDescriptors;
  // from the base destructor it no longer would.
  ~StdIOTap() override { Close().IgnoreError(); }

  Result<int> MTU() override { return 1500; }

  Result<size_t> Read(std::span<uint8_t> buf, size_t offset) override {
    ReaderLock l(&io_mu_);
    if (closed_) return net::ErrFileClosed();
    // Input lands where its payload already sits at byte 12 of the frame: two typed characters
    // occupy bytes 10 and 11, and noL2 input has none.
    const size_t skip = mode_ == L2Mode::KeyboardDebug        ? 10
                        : mode_ == L2Mode::BoardcastAndNodeID ? 12
                                                              : 0;
    // At least one byte of room must remain, so that a read of 0 can only mean end of input.
    if (offset + skip >= buf.size()) return Status::Invalid("buffer too small");
    ssize_t n;
    for (;;) {
      if (!waker_.WaitReadable(in_)) return net::ErrFileClosed();
      n = read(in_, buf.data() + offset + skip, buf.size() - offset - skip);
      if (n >= 0) break;
      if (errno == EINTR || errno == EAGAIN) continue;
      return Status::Os(errno, "read stdin");
    }
    if (n == 0) return Status::Error("EOF");
    uint8_t* frame = buf.data() + offset;
    switch (mode_) {
      case L2Mode::NoChange:
        return static_cast<size_t>(n);
      case L2Mode::KeyboardDebug: {
        if (n < 2) return Status::Invalid("kbdbg input needs a destination and a source character");
        // Both characters are decoded before any copy, because the source MAC overwrites bytes 10
        // and 11. Typing "b1" plus 20 bytes gives n = 22 and a 32-byte frame.
        auto dst = CharToMac(frame[10]);
        auto src = CharToMac(frame[11]);
        std::memcpy(frame, dst.data(), 6);
        std::memcpy(frame + 6, src.data(), 6);
        return static_cast<size_t>(n) + 10;
      }
      case L2Mode::BoardcastAndNodeID:
        std::memcpy(frame, kBroadcast.data(), 6);
        std::memcpy(frame + 6, mac_.b.data(), 6);
        return static_cast<size_t>(n) + 12;
    }
    return static_cast<size_t>(n);
  }

  Result<size_t> Write(std::span<const uint8_t> buf, size_t offset) override {
    if (offset > buf.size()) return Status::Invalid("offset beyond buffer");
    const uint8_t* frame = buf.data() + offset;
    const size_t len = buf.size() - offset;
    // Without this check len - 12 would wrap around to a huge length.
    if (mode_ != L2Mode::NoChange && len < 12)
      return Status::Invalid("frame shorter than its MAC addresses");
    // Each frame goes out in one system call so concurrent writers never
    // interleave; the caller's buffer is never modified.
    uint8_t head[2];
    iovec iov[2];
    int cnt = 0;
    switch (mode_) {
      case L2Mode::NoChange:
        iov[cnt++] = {const_cast<uint8_t*>(frame), len};
        break;
      case L2Mode::KeyboardDebug:
        head[0] = MacToChar(frame);
        head[1] = MacToChar(frame + 6);
        iov[cnt++] = {head, 2};
        iov[cnt++] = {const_cast<uint8_t*>(frame + 12), len - 12};
        break;
      case L2Mode::BoardcastAndNodeID:
        iov[cnt++] = {const_cast<uint8_t*>(frame + 12), len - 12};
        break;
    }
    ssize_t n;
    do {
      n = writev(out_, iov, cnt);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return Status::Os(errno, "write stdout");
    // Counts the bytes written after reframing: a 60-byte frame yields 50 in kbdbg and 48 in noL2.
    return static_cast<size_t>(n);
  }

 private:
  // Standard output stays open: other parts of the process still print.
  Status CloseDescriptors() override {
    if (close(in_) < 0) return Status::Os(errno);
    return Status::OK();
  }

  const MacAddress mac_;
  const L2Mode mode_;
  const int in_;
  const int out_;
};

}  // namespace

L2Mode ParseL2Mode(const std::string& text) {
  if (text == "kbdbg") return L2Mode::KeyboardDebug;
  if (text == "noL2") return L2Mode::BoardcastAndNodeID;
  // Any other text, including empty or differently cased, passes frames through unchanged.
  return L2Mode::NoChange;
}

// On success the device owns `in` and closes it; on a bad MAC prefix both descriptors stay open
// with the caller.
Result<std::unique_ptr<Device>> CreateStdIOTAPOn(Vertex node_id, const InterfaceConf& conf, int in,
                                                 int out) {
  Result<MacAddress> mac = GetMacAddr(conf.MacAddrPrefix, node_id);
  if (!mac.ok()) {
    StdoutWrite("ERROR: Failed parse mac address:" + conf.MacAddrPrefix + "\n");
    return mac.status();
  }
  return std::unique_ptr<Device>(
      std::make_unique<StdIOTap>(conf.Name, *mac, ParseL2Mode(conf.L2HeaderMode), in, out));
}

Result<std::unique_ptr<Device>> CreateStdIOTAP(Vertex node_id, const InterfaceConf& conf) {
  return CreateStdIOTAPOn(node_id, conf, STDIN_FILENO, STDOUT_FILENO);
}

}  // namespace bm::tap
