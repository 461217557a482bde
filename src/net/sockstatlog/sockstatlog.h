// The socket-statistics log: a log stream of its own (identity, disk buffer
// and uploader) into which, while it is switched on, samples of per-label
// socket traffic counters are written every 10 s. This build has no source
// of such counters, so the poll task queues nothing and no backend holds a
// Logger; the type is complete for one that would.
//
// Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "logtail/filch/filch.h"
#include "logtail/logtail.h"
#include "logtail/transport.h"
#include "platform/chan/chan.h"
#include "platform/context/context.h"
#include "platform/error/error.h"
#include "platform/sync/mutex.h"
#include "types/logger/logger.h"
#include "vdtime/clock.h"

namespace vd::sockstatlog {

// A pair of counts for one label.
struct deltaStat {
  uint64_t a = 0;
  uint64_t b = 0;
};

// One sample: {"t":..,"d":..,"c":.. (left out when 0),"s":{"<label>":[a,b]} or null}.
struct event {
  int64_t Time = 0;
  int64_t Duration = 0;
  int IsCellularInterface = 0;
  std::optional<std::map<uint8_t, deltaStat>> Stats;
};

// event as one JSON object (no newline).
std::string encodeEvent(const event& e);

inline constexpr size_t kEventQueue = 110;
inline constexpr platform::Duration kPollPeriod = 100 * platform::Millisecond;
inline constexpr platform::Duration kWritePeriod = 10 * platform::Second;

class Logger {
 public:
  // Over an uploader (may be null), its buffer (may be null) and its
  // transport (may be null).
  Logger(logger::Logf logf, std::shared_ptr<logtail::Logger> uploader, std::shared_ptr<filch::Filch> buffer,
         std::shared_ptr<logtail::UploadTransport> tr);
  ~Logger();

  void SetLoggingEnabled(bool enabled) EXCLUDES(mu_);
  platform::io::IoResult Write(std::string_view b);
  // The stream's public log ID in hex; empty without an uploader.
  std::string LogID() const;
  void Flush();
  void Shutdown(const platform::Context& ctx) EXCLUDES(mu_);

  // The ticks' clock; set before the first enable.
  vdtime::DefaultClock clock;
  // Queues a sample as the poll task would (this build's poll has none).
  bool queueForTest(event e) EXCLUDES(mu_);

 private:
  void poll(platform::Context ctx);
  void logEvents(platform::Context ctx, platform::Chan<event> q);

  std::atomic<bool> enabled_{false};
  logger::Logf logf_;
  std::shared_ptr<logtail::Logger> logger_;
  std::shared_ptr<filch::Filch> filch_;
  std::shared_ptr<logtail::UploadTransport> tr_;

  platform::Mutex mu_;
  platform::CancelFunc cancelFn_ GUARDED_BY(mu_);
  std::optional<platform::Chan<event>> eventCh_ GUARDED_BY(mu_);
  std::vector<std::thread> tasks_ GUARDED_BY(mu_);
};

}  // namespace vd::sockstatlog
