// The handshake rate limiter: a token bucket per source address, 20 packets a
// second with a burst of 5, consulted by the handshake workers while the
// device is under load. A cleaner task drops addresses idle for more than a
// second; it ticks only while the table holds entries.
//
// Thread-safe: the table is read under a read lock and changed under a write
// lock; each entry's credit changes under the entry's own mutex, so workers
// spend credit for different addresses in parallel.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>

#include "platform/chan/chan.h"
#include "platform/chan/event.h"
#include "platform/net/addr.h"
#include "platform/sync/mutex.h"
#include "vdtime/clock.h"

namespace vd::ratelimiter {

inline constexpr int64_t PacketsPerSecond = 20;
inline constexpr int64_t PacketsBurstable = 5;
inline constexpr int64_t PacketCost = 1000000000 / PacketsPerSecond;  // ns of credit per packet
inline constexpr int64_t MaxTokens = PacketCost * PacketsBurstable;
inline constexpr int64_t NewEntryTokens = MaxTokens - PacketCost;  // credit left after the first packet
inline constexpr platform::Duration GarbageCollectTime = platform::Second;

class Ratelimiter {
 public:
  Ratelimiter() = default;
  // Closes (stops the cleaner and waits for it).
  ~Ratelimiter();
  Ratelimiter(const Ratelimiter&) = delete;
  Ratelimiter& operator=(const Ratelimiter&) = delete;

  // Empties the table and starts the cleaner task, ending a previous one.
  void Init();
  // Whether one more handshake message from ip is allowed now. The first
  // from an address is always allowed.
  bool Allow(const platform::net::Addr& ip);
  // Stops the cleaner and waits until it has ended. Idempotent.
  void Close();

  // Addresses being tracked.
  size_t Len() const;

  // The time source; the system clock unless set before Init.
  vdtime::DefaultClock timeNow;

 private:
  struct Entry {
    platform::Mutex mu;
    platform::Time lastTime GUARDED_BY(mu);
    int64_t tokens GUARDED_BY(mu) = 0;
  };
  // Removes entries idle for more than a second; true when the table is empty.
  bool cleanup();
  void StopCleanerLocked() REQUIRES(mu_);
  bool SpendLocked(Entry& e) REQUIRES(e.mu);

  mutable platform::SharedMutex mu_;
  // A wake-up (a value, at most one pending) or the end (closed) for the
  // cleaner.
  std::optional<platform::Chan<bool>> stopReset_ GUARDED_BY(mu_);
  std::shared_ptr<platform::Event> cleanerDone_ GUARDED_BY(mu_);
  std::unordered_map<platform::net::Addr, std::unique_ptr<Entry>> table_ GUARDED_BY(mu_);
};

}  // namespace vd::ratelimiter
