/*
 * Smooths a stream of samples with a sliding median. Push fits the window to the current radius,
 * stores the sample and keeps its answer, which GetVal returns without recomputing.
 */
#include "control/filter_window.h"

#include <algorithm>
#include <vector>

#include "common/vertex.h"

namespace bm {

int64_t FilterWindowSize(uint64_t radius) {
  return 2 * static_cast<int64_t>(std::min(radius, MaxDampingFilterRadius)) + 1;
}

filterwindow::filterwindow(std::function<uint64_t()> radius)
    : radius_(std::move(radius)), value_(Infinity) {}

double filterwindow::Push(double x) {
  // Resize locks mu_ itself, so it runs before Push takes the lock. An empty radius_ function
  // counts as radius 0.
  Resize(FilterWindowSize(radius_ ? radius_() : 0));
  WriterLock l(&mu_);
  if (size_ < 3 || x >= Infinity) {
    value_ = x;
    return x;
  }
  element_.push_back(x);
  while (static_cast<int64_t>(element_.size()) > size_) element_.pop_front();
  // The window length is always odd: with an even count the oldest sample
  // sits out.
  size_t skip = element_.size() % 2 == 0 ? 1 : 0;
  size_t n = element_.size() - skip;
  if (n > 2) {
    std::vector<double> w(element_.begin() + static_cast<std::ptrdiff_t>(skip), element_.end());
    // nth_element places only the middle value, which is cheaper than a full sort. With 4 stored
    // samples, skip is 1, n is 3 and index 1 is the median.
    std::nth_element(w.begin(), w.begin() + static_cast<std::ptrdiff_t>((n - 1) / 2), w.end());
    value_ = w[(n - 1) / 2];
  } else {
    value_ = x;
  }
  return value_;
}

double filterwindow::GetVal() const {
  ReaderLock l(&mu_);
  return value_;
}

void filterwindow::Resize(int64_t s) {
  WriterLock l(&mu_);
  if (s == size_) return;
  size_ = s;
  while (static_cast<int64_t>(element_.size()) > s && !element_.empty()) element_.pop_front();
}

}  // namespace bm
