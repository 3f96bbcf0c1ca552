// FrameWriter: how one thread writes received frames to the interface.
//
// On a backend without a virtio-net header it writes each frame at once.
// With one (the TAP with offloads), it joins consecutive TCP segments of a
// flow into one super-frame (TcpCoalescer) and writes that when the run
// ends or at Flush, so that the kernel's TCP stack handles one large frame
// instead of dozens; any other frame is written at once behind a zero
// header, after whatever run was held back.  Trailing bytes behind an IP
// packet (the overlay's padding) are cut off first; the kernel drops them
// anyway.
//
// A FrameWriter belongs to one thread.  Frames written through different
// writers may overtake one another, so the owner flushes before another
// thread may write frames of the same flows (see the engine's receive
// path).  The 64 KB run buffer is allocated on the first TCP segment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "common/status.h"
#include "tap/device.h"
#include "tap/vnet_offload.h"

namespace bm::tap {

class FrameWriter {
 public:
  // `dev` outlives the writer.  `coalesce` false: every frame is written at
  // once (behind a zero header when the backend wants one).
  explicit FrameWriter(Device* dev, bool coalesce = true);
  FrameWriter(const FrameWriter&) = delete;
  FrameWriter& operator=(const FrameWriter&) = delete;

  // Writes the frame at buf[offset...], or holds it back to join the frames
  // that follow.  With a header, buf[offset - kVnetHdrLen, offset) is
  // overwritten (offset must be at least kVnetHdrLen).  An error is the
  // backend's, for this frame or for a run written because of it.
  Status Write(std::span<uint8_t> buf, size_t offset);

  // Writes the run held back, if any.
  Status Flush();

  bool holding() const { return run_ && !run_->empty(); }

 private:
  Device* const dev_;
  const bool vnet_;
  const bool coalesce_;
  std::unique_ptr<uint8_t[]> buf_;
  std::optional<TcpCoalescer> run_;
};

}  // namespace bm::tap
