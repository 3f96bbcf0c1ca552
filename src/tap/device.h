// The contract every virtual-interface backend fulfils.
//
// An edge exchanges Ethernet frames with its host through exactly one
// backend: a kernel TAP device (native_tap.h), a descriptor pair, standard
// input/output, a UDP socket pair, or nothing at all (dummy).  The forwarding
// engine owns the backend:
//
//   * one reader thread per queue (Queues(), usually one) calls ReadQueue
//     (Read for the single queue) in a loop with a 65535-byte buffer and
//     offset 18 (room for the 14-byte transport header and the 4-byte overlay
//     header in front of the frame).  An error ends the reader and the engine.
//     A Status with code kClosed (net::ErrFileClosed, "file already
//     closed") means an orderly shutdown.
//   * receive workers call Write (possibly concurrently, from several threads)
//     with the frame starting at offset 18, and Flush after emptying a peer's
//     inbound queue.  A failed Write is logged and the engine carries on.
//   * the event reader calls Events()->Get() until it returns nothing.
//   * shutdown calls Close exactly once.
//
// Backends are not reused after Close.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "common/status.h"
#include "tap/event_queue.h"

namespace bm::tap {

// Size of the engine's message buffers and the offset at which frames start.
constexpr size_t MaxMessageSize = 65535;
constexpr size_t FrameOffset = 18;

class Device {
 public:
  virtual ~Device() = default;

  // Puts EventDown into the event queue, releases the backend's resources
  // and closes the event queue (for the TAP backend once its watcher threads
  // have ended, before Close returns).  Blocked Read calls return an error.
  virtual Status Close() = 0;

  // The backend's event queue; valid for the backend's lifetime.  The light
  // backends queue EventUp before their constructor returns; the TAP backend
  // reports from its watcher threads.
  virtual EventQueue* Events() = 0;

  // Nothing to do for every current backend; returns OK.
  virtual Status Flush() = 0;

  virtual Result<int> MTU() = 0;
  virtual Result<std::string> Name() = 0;

  // Blocks until one frame is available and stores it at buf[offset...].
  // Returns the frame length (offset not counted).  A zero length with OK
  // status is possible and means "nothing this time, call again".
  virtual Result<size_t> Read(std::span<uint8_t> buf, size_t offset) = 0;

  // Emits buf[offset...] as one frame.  Returns the number of bytes written.
  // Safe to call from several threads at once.
  virtual Result<size_t> Write(std::span<const uint8_t> buf, size_t offset) = 0;

  // Whether frames carry a virtio-net header (vnet_offload.h): then every
  // frame Read stores and every frame Write takes starts with the
  // kVnetHdrLen-byte header, and Read may return super-frames of up to
  // kVnetHdrLen + kMaxSuperFrame bytes (a smaller buffer truncates them).
  // `offloads` holds the TUN_F_* bits the kernel agreed to (vnet_tap.h).
  struct Offloads {
    bool vnet_hdr = false;
    uint32_t offloads = 0;
  };
  // Fixed for the backend's life.  None for every backend but the TAP.
  virtual Offloads GetOffloads() const { return {}; }

  // Queues the backend reads from: the engine runs one reader per queue,
  // each calling ReadQueue with its own number (Read is queue 0).  Fixed for
  // the backend's life; more than one only for a multi-queue TAP, which
  // hands each flow to one queue and so keeps every flow's frames in order
  // on one reader.
  virtual size_t Queues() const { return 1; }
  virtual Result<size_t> ReadQueue(size_t queue, std::span<uint8_t> buf, size_t offset) {
    if (queue != 0) return Status::Invalid("no such queue");
    return Read(buf, offset);
  }

  // Reading without blocking.  A thread that has just written a frame may
  // find the host's answer to it (an echo reply, a TCP acknowledgement)
  // already queued, since the kernel handles a written frame within the
  // write.  Backends with CanTryRead() true (the TAP) offer:
  //   * TryReadQueue: like ReadQueue if a frame is waiting; 0 when none is.
  //   * WaitQueue: blocks until queue `queue` may have a frame (OK), or
  //     returns what ReadQueue would return instead of a frame (an error;
  //     code kClosed once closed).
  // The engine's reader then waits with WaitQueue and reads with
  // TryReadQueue, so that it can hold the queue's lock from reading a frame
  // to sending it without holding it while asleep.  The defaults offer
  // nothing: TryReadQueue finds no frame, WaitQueue returns at once.
  virtual bool CanTryRead() const { return false; }
  virtual Result<size_t> TryReadQueue(size_t /*queue*/, std::span<uint8_t> /*buf*/,
                                      size_t /*offset*/) {
    return size_t{0};
  }
  virtual Status WaitQueue(size_t /*queue*/) { return Status::OK(); }
  // The queue whose reader gets the host's answers to `frame` (an Ethernet
  // frame, without a virtio-net header) once Write has written it.
  virtual size_t QueueOf(std::span<const uint8_t> /*frame*/) const { return 0; }
};

}  // namespace bm::tap
