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
#include <vector>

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

// FrameLanes: the frames one thread has to write, spread over lanes that
// other threads may write at the same time.
//
// Writing a frame is where the kernel runs its receive path (for TCP, the
// whole socket receive and the wake-up of the reader), so one writing
// thread caps what several flows can carry.  Each frame goes to the lane
// of its flow (FlowHash), and each lane writes through a FrameWriter of its
// own, in the order the frames were added: every flow stays in order, and
// different flows may be written on different threads.
//
// The owner Adds frames, then Seals them: WriteLane(0) .. WriteLane(n - 1)
// then write the sealed frames, one call per lane with frames, and may run
// on different threads at once.  Meanwhile the owner may Add the next
// frames (there are two sets of lists); every WriteLane of one Seal must
// have returned, and be ordered before the owner (a fork-join batch), when
// the owner Seals again.  Frames are written from where they lie: their
// bytes must stay untouched until their lane has written them.  Lanes may
// hold back a TCP run across Seals; a Seal with `flush` has them write it.
class FrameLanes {
 public:
  static constexpr size_t kLanes = 8;

  // `dev` outlives the lanes.
  explicit FrameLanes(Device* dev);
  FrameLanes(const FrameLanes&) = delete;
  FrameLanes& operator=(const FrameLanes&) = delete;

  // Takes the frame at buf[offset...] for its lane (as FrameWriter::Write
  // would take it; the header room before it is overwritten).
  void Add(std::span<uint8_t> buf, size_t offset);

  // Hands the frames added since the last Seal to WriteLane; with `flush`,
  // every lane that holds back a run is listed too and writes it last.
  // Returns the number of lanes to write.
  size_t Seal(bool flush);

  // Writes the sealed frames of the j-th listed lane.  Returns the first
  // error; the lane's other frames are still written.
  Status WriteLane(size_t j);

 private:
  struct Frame {
    uint8_t* data;
    uint32_t size;
    uint32_t offset;
  };
  struct Lane {
    explicit Lane(Device* dev) : writer(dev) {}
    FrameWriter writer;
    std::vector<Frame> frames[2];  // [filling] added, [1 - filling] sealed
  };

  std::vector<std::unique_ptr<Lane>> lanes_;
  int filling_ = 0;
  bool flush_ = false;
  uint32_t added_ = 0;  // bit i: lane i has frames in the filling set
  uint8_t sealed_[kLanes] = {};
  size_t nsealed_ = 0;
};

}  // namespace bm::tap
