#include "tap/frame_writer.h"

#include <algorithm>

#include "tap/flow_hash.h"

namespace bm::tap {

FrameWriter::FrameWriter(Device* dev, bool coalesce)
    : dev_(dev), vnet_(dev->GetOffloads().vnet_hdr), coalesce_(coalesce) {}

Status FrameWriter::Write(std::span<uint8_t> buf, size_t offset) {
  if (!vnet_) {
    Result<size_t> n = dev_->Write(buf, offset);
    return n.ok() ? Status::OK() : n.status();
  }
  if (offset < kVnetHdrLen || offset > buf.size()) return Status::Invalid("no room for the header");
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
  Result<size_t> n = dev_->Write(f, 0);
  return n.ok() ? Status::OK() : n.status();
}

FrameLanes::FrameLanes(Device* dev) {
  lanes_.reserve(kLanes);
  for (size_t i = 0; i < kLanes; i++) {
    lanes_.push_back(std::make_unique<Lane>(dev));
    // A set holds the frames of at most a few dozen datagrams: kept room,
    // no allocation per frame.
    for (std::vector<Frame>& f : lanes_.back()->frames) f.reserve(64);
  }
}

void FrameLanes::Add(std::span<uint8_t> buf, size_t offset) {
  const uint32_t h = FlowHash(buf.subspan(std::min(offset, buf.size())));
  const size_t i = static_cast<uint64_t>(h) * kLanes >> 32;
  lanes_[i]->frames[filling_].push_back(
      Frame{buf.data(), static_cast<uint32_t>(buf.size()), static_cast<uint32_t>(offset)});
  added_ |= uint32_t{1} << i;
}

size_t FrameLanes::Seal(bool flush) {
  nsealed_ = 0;
  for (size_t i = 0; i < kLanes; i++) {
    Lane& l = *lanes_[i];
    l.frames[1 - filling_].clear();
    if ((added_ >> i & 1) != 0 || (flush && l.writer.holding())) {
      sealed_[nsealed_++] = static_cast<uint8_t>(i);
    }
  }
  added_ = 0;
  flush_ = flush;
  filling_ = 1 - filling_;
  return nsealed_;
}

Status FrameLanes::WriteLane(size_t j) {
  Lane& l = *lanes_[sealed_[j]];
  Status first;
  for (const Frame& f : l.frames[1 - filling_]) {
    Status st = l.writer.Write(std::span<uint8_t>(f.data, f.size), f.offset);
    if (first.ok()) first = st;
  }
  if (flush_) {
    Status st = l.writer.Flush();
    if (first.ok()) first = st;
  }
  return first;
}

}  // namespace bm::tap
