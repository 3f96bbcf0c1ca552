// endpoint_trylist: the candidate underlay endpoints of one peer.
//
// Candidates come from two sources, kept apart: the super node's peer list
// (replaced whole by UpdateSuper) and P2P announcements (added one at a
// time by UpdateP2P, dropped once their first-try window is over).  The
// endpoint selector asks GetNextTry for the candidate tried longest ago;
// a candidate that was never tried comes before every tried one, and among
// fresh super-node candidates the lower priority value comes first (those
// in the preferred address family before all others).
//
// Names are resolved before the lock is taken, so a slow resolver never
// blocks the selector.  Thread-safe; the lock is a leaf.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "common/config.h"
#include "common/mutex.h"
#include "common/status.h"
#include "common/vertex.h"
#include "net/lookup.h"
#include "wire/api.h"

namespace bm {

// Candidate times are nanoseconds on the list's clock, whose "now" lies far
// after the synthetic instants of fresh super-node candidates.
using TryTime = int64_t;

struct endpoint_tryitem {
  std::string URL;
  TryTime lastTry = 0;
  TryTime firstTry = 0;  // 0: never chosen
};

class endpoint_trylist {
 public:
  using Resolver = std::function<Result<net::LookupResult>(const std::string&, EnabledAf, int)>;
  using Clock = std::function<TryTime()>;

  // At most this many P2P candidates are kept; further announced endpoints
  // are ignored until older ones expire.
  static constexpr size_t MaxP2PCandidates = 64;

  // `timeout_s`: the first-try window (the peer-alive timeout), seconds.
  // `resolver` and `clock` default to the system resolver and a monotonic
  // clock; tests replace them.
  endpoint_trylist(Vertex peer_id, double timeout_s, EnabledAf af, const LoggerInfo& log,
                   Resolver resolver = nullptr, Clock clock = nullptr);

  // Replaces the super-node candidates by the endpoints of `urls`.  Known
  // candidates keep their times; new ones get an instant that encodes their
  // priority.  Endpoints that do not resolve are left out.
  void UpdateSuper(const API_connurl& urls, bool UseLocalIP, int64_t AfPrefer);
  // Adds one P2P candidate (ignored when it does not resolve, is already
  // known or the list is full).
  void UpdateP2P(const std::string& url);
  // Removes `url` from both sets.
  void Delete(const std::string& url);

  struct NextTry {
    bool first_try = false;  // within the candidate's first-try window
    std::string url;         // empty: no candidates
  };
  // Chooses the candidate with the earliest last try and marks it tried.
  NextTry GetNextTry();
  // True while the candidate GetNextTry last returned with first_try is
  // within its first-try window: a trial is under way, and the endpoint
  // reset must not take the peer back to its configured address yet.
  bool InTrial() const;

  size_t SuperCount() const;
  size_t P2PCount() const;

 private:
  const Vertex peer_id_;
  const TryTime timeout_;
  const EnabledAf af_;
  const LoggerInfo log_;
  const Resolver resolver_;
  const Clock clock_;

  mutable RWMutex mu_;
  std::map<std::string, endpoint_tryitem> trymap_super_ GUARDED_BY(mu_);
  std::map<std::string, endpoint_tryitem> trymap_p2p_ GUARDED_BY(mu_);
  TryTime trial_until_ GUARDED_BY(mu_) = 0;  // end of the current trial's window
};

}  // namespace bm
