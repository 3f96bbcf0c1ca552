// Frames on a pair of inherited descriptors, one read or write call each.

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "common/mutex.h"
#include "net/rwcancel.h"
#include "tap/polled_tap.h"
#include "tap/tap.h"

namespace bm::tap {

namespace {

// strconv.Atoi's behaviour and error text.
Result<int> Atoi(const std::string& text) {
  size_t i = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
  // A lone sign fails because i equals the size. The limit of 11 characters is the length of
  // "-2147483648", so strtoll below cannot overflow.
  bool ok = i < text.size() && text.size() < 12;
  for (size_t j = i; ok && j < text.size(); j++) ok = text[j] >= '0' && text[j] <= '9';
  if (!ok) return Status::Invalid("strconv.Atoi: parsing \"" + text + "\": invalid syntax");
  long long v = std::strtoll(text.c_str(), nullptr, 10);
  // Ten digits can still be too many: "2147483648" passes the checks above and is turned away
  // here.
  if (v < -2147483648LL || v > 2147483647LL)
    return Status::Invalid("strconv.Atoi: parsing \"" + text + "\": value out of range");
  return static_cast<int>(v);
}

class FdTap final : public PolledTap {
 public:
  FdTap(std::string name, int mtu, int rx, int tx)
      : PolledTap(std::move(name)), mtu_(mtu), rx_(rx), tx_(tx) {}
  // Closes here rather than leaving it to a base destructor, where a virtual call would no longer
  // reach this class's CloseDescriptors.
  ~FdTap() override { Close().IgnoreError(); }

  Result<int> MTU() override { return mtu_; }

  Result<size_t> Read(std::span<uint8_t> buf, size_t offset) override {
    // Read and Write both take io_mu_ as readers, so a Read waiting for a frame does not keep a
    // Write out.
    ReaderLock l(&io_mu_);
    // The offset check also keeps buf.size() - offset, an unsigned subtraction, from wrapping
    // around.
    if (closed_ || offset > buf.size()) return net::ErrFileClosed();
    for (;;) {
      if (!waker_.WaitReadable(rx_)) return net::ErrFileClosed();
      ssize_t n = read(rx_, buf.data() + offset, buf.size() - offset);
      if (n > 0) return static_cast<size_t>(n);
      if (n == 0) return Status::Error("EOF");
      // An interrupted call or a descriptor with nothing to read after all is no error: go back to
      // waiting.
      if (errno == EINTR || errno == EAGAIN) continue;
      return Status::Os(errno, "read pipeRX");
    }
  }

  Result<size_t> Write(std::span<const uint8_t> buf, size_t offset) override {
    ReaderLock l(&io_mu_);
    if (closed_ || offset > buf.size()) return net::ErrFileClosed();
    // One call per frame, so the descriptor's type decides whether frame boundaries survive. The
    // headroom before `offset` is neither sent nor counted.
    ssize_t n = write(tx_, buf.data() + offset, buf.size() - offset);
    if (n < 0) return Status::Os(errno, "write pipeTX");
    return static_cast<size_t>(n);
  }

 private:
  Status CloseDescriptors() override {
    Status st;
    if (close(rx_) < 0) st = Status::Os(errno);
    // The second descriptor is closed even when the first close failed; the first error is the one
    // reported.
    if (close(tx_) < 0 && st.ok()) st = Status::Os(errno);
    return st;
  }

  const int mtu_;
  const int rx_;
  const int tx_;
};

}  // namespace

Result<std::unique_ptr<Device>> CreateFdTAP(Vertex node_id, const InterfaceConf& conf) {
  const char* rx_text = std::getenv("BM_FD_RX");
  if (rx_text == nullptr) return Status::Invalid("Need Environment Variable BM_FD_RX");
  const char* tx_text = std::getenv("BM_FD_TX");
  if (tx_text == nullptr) return Status::Invalid("Need Environment Variable BM_FD_TX");
  // Parsing starts only once both variables are known to be set, so a missing BM_FD_TX is reported
  // before a malformed BM_FD_RX.
  Result<int> rx = Atoi(rx_text);
  if (!rx.ok()) return rx.status();
  Result<int> tx = Atoi(tx_text);
  if (!tx.ok()) return tx.status();
  // Catch a descriptor that was never inherited now rather than at the
  // first frame.
  if (fcntl(*rx, F_GETFD) < 0) return Status::Os(errno, "BM_FD_RX=" + std::string(rx_text));
  if (fcntl(*tx, F_GETFD) < 0) return Status::Os(errno, "BM_FD_TX=" + std::string(tx_text));
  // A configured MTU of 0 is replaced by 1500. The device takes over both descriptors from here
  // and closes them itself.
  return std::unique_ptr<Device>(
      std::make_unique<FdTap>(conf.Name, conf.MTU != 0 ? conf.MTU : 1500, *rx, *tx));
}

}  // namespace bm::tap
