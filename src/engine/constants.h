// Limits, sizes and times of the forwarding engine.
//
// The times that drive the secure session (rekeying, retransmission, key
// wipe) are gathered in SessionTiming so that a test can run the same state
// machine with shortened values; production always uses Default().
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace bm {

inline constexpr uint64_t RekeyAfterMessages = uint64_t{1} << 60;
inline constexpr uint64_t RejectAfterMessages = 0xFFFFFFFFFFFFDFFFull;  // 2^64 - 2^13 - 1
inline constexpr int RekeyAfterTimeSec = 120;
inline constexpr int RekeyAttemptTimeSec = 90;
inline constexpr int RekeyTimeoutSec = 5;
inline constexpr int MaxTimerHandshakes = 18;
inline constexpr int RekeyTimeoutJitterMaxMs = 334;
inline constexpr int RejectAfterTimeSec = 180;
inline constexpr int KeepaliveTimeoutSec = 10;
inline constexpr int CookieRefreshTimeSec = 120;
inline constexpr int PaddingMultiple = 16;
inline constexpr int UnderLoadAfterTimeSec = 1;
inline constexpr size_t MaxPeers = 65536;

inline constexpr size_t QueueStagedSize = 128;
inline constexpr size_t QueueOutboundSize = 1024;
inline constexpr size_t QueueInboundSize = 1024;
inline constexpr size_t QueueHandshakeSize = 1024;
inline constexpr size_t MaxSegmentSize = 65535;
// Run to completion.  A numbering pass takes at most InlineSendMax staged
// packets; when nothing numbered earlier is still waiting and it took at
// most InlineSendBatch, it seals and sends them on its own thread instead of
// handing them to the workers.  A received datagram for a peer with nothing
// queued is opened and dispatched on the receiving thread when its receive
// batch held at most InlineRecvBatch datagrams.
inline constexpr size_t InlineSendMax = 64;
inline constexpr size_t InlineSendBatch = 64;
inline constexpr size_t InlineRecvBatch = 1024;
// A burst sealed or opened on the reading thread is shared with idle
// helpers in chunks of BurstChunk packets (a few microseconds of work each).
inline constexpr size_t BurstChunk = 4;
// Datagrams of a received burst opened together at most.
inline constexpr size_t BurstMax = 64;
inline constexpr int PreallocatedBuffersPerPool = 0;
inline constexpr int DefaultMTU = 1404;
inline constexpr int AfPerferVal = 10000;
inline constexpr int MaxMTU = 65505;  // largest plaintext, MaxMessageSize - 30

// Timer retries before giving up: 20 initiations in all.
inline constexpr uint32_t MaxHandshakeRetries = 19;
inline constexpr size_t UnderLoadQueueLength = QueueHandshakeSize / 8;

// Signal channel capacities.
inline constexpr size_t SignalChanSize = 32;
inline constexpr size_t TryEndpointChanSize = 64;

struct SessionTiming {
  std::chrono::nanoseconds rekey_timeout;          // retransmit delay base, initiation spacing
  std::chrono::nanoseconds keepalive_timeout;      // reply keepalive delay
  std::chrono::nanoseconds rekey_after_time;       // send-side rekey of an initiator keypair
  std::chrono::nanoseconds reject_after_time;      // keypair unusable after this age
  std::chrono::nanoseconds key_material_lifetime;  // wipe keys after this long without a new one
  int jitter_max_ms;  // retransmit/new-handshake jitter is [0, jitter_max_ms)

  // Receive-side rekey: reject - keepalive - rekey timeout (165 s).
  std::chrono::nanoseconds receive_rekey_after() const {
    return reject_after_time - keepalive_timeout - rekey_timeout;
  }
  // Keepalive + rekey timeout (15 s) before a fresh initiation when sent
  // data gets no answer.
  std::chrono::nanoseconds new_handshake_delay() const { return keepalive_timeout + rekey_timeout; }

  static SessionTiming Default() {
    using std::chrono::seconds;
    return SessionTiming{seconds(RekeyTimeoutSec),        seconds(KeepaliveTimeoutSec),
                         seconds(RekeyAfterTimeSec),      seconds(RejectAfterTimeSec),
                         seconds(RejectAfterTimeSec * 3), RekeyTimeoutJitterMaxMs};
  }
};

}  // namespace bm
