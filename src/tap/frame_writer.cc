/*
 * Sends each frame down one of three paths: unchanged to a device without the header, into the run
 * being joined, or out at once behind a zero header. A frame the run refuses pushes that run out
 * first, which keeps the order of arrival. The last run stays in memory until the caller flushes.
 */
#include "tap/frame_writer.h"

namespace bm::tap {

FrameWriter::FrameWriter(Device* dev, bool coalesce)
    : dev_(dev), vnet_(dev->GetOffloads().vnet_hdr), coalesce_(coalesce) {}

Status FrameWriter::Write(std::span<uint8_t> buf, size_t offset) {
  if (!vnet_) {
    Result<size_t> n = dev_->Write(buf, offset);
    return n.ok() ? Status::OK() : n.status();
  }
  if (offset < kVnetHdrLen || offset > buf.size()) return Status::Invalid("no room for the header");
  // Cut before Add, or the padding would end up as payload inside the joined frame.
  buf = buf.first(offset + IpFrameLength(buf.subspan(offset)));
  const std::span<const uint8_t> frame = buf.subspan(offset);
  Status held;
  if (coalesce_) {
    if (!run_) {
      buf_.reset(new uint8_t[kVnetHdrLen + kMaxSuperFrame]);
      run_.emplace(std::span<uint8_t>(buf_.get(), kVnetHdrLen + kMaxSuperFrame));
    }
    if (run_->Add(frame)) return Status::OK();
    if (!run_->empty()) {
      held = Flush();
      // The run is empty now, so a segment that merely did not continue the old one can start the
      // next. `held` carries a failed flush to the caller although this frame was accepted.
      if (run_->Add(frame)) return held;
    }
  }
  PutVnetHdr(VnetHdr{}, buf.subspan(offset - kVnetHdrLen));
  Result<size_t> n = dev_->Write(buf, offset - kVnetHdrLen);
  if (!n.ok()) return n.status();
  return held;
}

Status FrameWriter::Flush() {
  if (!run_ || run_->empty()) return Status::OK();
  std::span<const uint8_t> f = run_->Take();
  // Offset 0, because the bytes taken from the run already begin with their header.
  Result<size_t> n = dev_->Write(f, 0);
  return n.ok() ? Status::OK() : n.status();
}

}  // namespace bm::tap
