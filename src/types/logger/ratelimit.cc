#include "types/logger/ratelimit.h"

#include <list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "envknob/envknob.h"
#include "platform/chan/select.h"
#include "platform/log/log.h"
#include "platform/log/bug.h"
#include "platform/sync/mutex.h"
#include "vdtime/clock.h"

namespace vd::logger {

using platform::Duration;
using platform::Time;

bool TokenBucket::Get() {
  if (remaining <= 0) return false;
  --remaining;
  return true;
}

void TokenBucket::AdvanceTo(Time now) {
  if (tick <= Duration()) return;  // a bucket without a tick never refills
  const int64_t k = now.Sub(t) / tick;  // truncates toward zero
  t = t.Add(tick * k);
  Refund(k);
}

void TokenBucket::Refund(int64_t n) { remaining = std::min(max, remaining + n); }

namespace {

// Formats that are never limited (a substring of the format text).
constexpr std::string_view kAlwaysLogged[] = {
    "rozivodod: disco: ", "rozivodod: ParseEndpoint:", "rozivodod: new contact: ",
    "SetPrefs: %v",       "peer keys: %s",             "v%v peers: %v",
    "diag: ",
};

bool AlwaysLogged(std::string_view format) {
  for (std::string_view s : kAlwaysLogged) {
    if (format.find(s) != std::string_view::npos) return true;
  }
  return false;
}

// Hashes formats as views, so a lookup needs no std::string.
struct FormatHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
};

struct LimitData {
  TokenBucket bucket;
  int64_t n_blocked = 0;  // 0: open; n > 0: blocked, n - 1 lines dropped
  std::list<std::string>::iterator ele;
};

class RateLimiter {
 public:
  RateLimiter(Logf logf, Duration interval, int64_t burst, int64_t max_cache, TimeNow time_now)
      : logf_(std::move(logf)),
        interval_(interval),
        burst_(burst),
        max_cache_(max_cache),
        time_now_(std::move(time_now)) {}

  void Log(std::string_view format, Args args) EXCLUDES(mu_) {
    // Only limited formats enter the cache, so a cached format needs no
    // always-logged check (a substring scan of the format): a blocked line
    // costs one lookup. A format met for the first time is checked outside
    // the lock, then entered.
    int64_t dropped = 0;  // lines dropped before this format reopened, told before this line
    std::optional<Verdict> v = Take(format, false, &dropped);
    if (!v) {
      if (AlwaysLogged(format)) {
        logf_.Call(format, args);
        return;
      }
      v = Take(format, true, &dropped);
    }
    if (*v == Verdict::kDrop) return;
    // The wrapped function runs outside the lock: it may log through this
    // limiter again, or block.
    if (dropped > 0) logf_("[RATELIMIT] format(%q) (%d dropped)", format, dropped);
    logf_.Call(format, args);
    if (*v == Verdict::kLogLast) logf_("[RATELIMIT] format(%q)", format);
  }

 private:
  enum class Verdict { kDrop, kLog, kLogLast };

  // Takes a token for format; nothing when format is not cached and insert
  // is false. *dropped gets the count of lines dropped before a blocked
  // format reopened.
  std::optional<Verdict> Take(std::string_view format, bool insert, int64_t* dropped) EXCLUDES(mu_) {
    platform::MutexLock lock(mu_);
    auto it = msgs_.find(format);
    if (it == msgs_.end() && !insert) return std::nullopt;
    LimitData& d = it != msgs_.end() ? Touch(it->second) : Insert(format);
    d.bucket.AdvanceTo(time_now_());
    if (d.n_blocked > 0 && d.bucket.remaining >= 2) {
      *dropped = d.n_blocked - 1;
      d.n_blocked = 0;
    }
    if (d.n_blocked != 0 || !d.bucket.Get()) {
      ++d.n_blocked;
      return Verdict::kDrop;
    }
    if (d.bucket.remaining == 0) {
      d.n_blocked = 1;
      return Verdict::kLogLast;
    }
    return Verdict::kLog;
  }

  LimitData& Touch(LimitData& d) REQUIRES(mu_) {
    lru_.splice(lru_.begin(), lru_, d.ele);
    return d;
  }

  LimitData& Insert(std::string_view format) REQUIRES(mu_) {
    std::string key(format);
    lru_.push_front(key);
    auto [it, _] = msgs_.emplace(key, LimitData{TokenBucket(interval_, burst_, time_now_()), 0, lru_.begin()});
    if (static_cast<int64_t>(lru_.size()) > max_cache_) {
      msgs_.erase(lru_.back());
      lru_.pop_back();
    }
    return it->second;
  }

  const Logf logf_;
  const Duration interval_;
  const int64_t burst_;
  const int64_t max_cache_;
  const TimeNow time_now_;
  platform::Mutex mu_;
  std::unordered_map<std::string, LimitData, FormatHash, std::equal_to<>> msgs_ GUARDED_BY(mu_);
  std::list<std::string> lru_ GUARDED_BY(mu_);  // most recently used first
};

class SlowLogger {
 public:
  SlowLogger(platform::Context ctx, Logf logf, Duration interval, int64_t burst, TimeNow time_now)
      : ctx_(std::move(ctx)),
        logf_(std::move(logf)),
        interval_(interval),
        time_now_(std::move(time_now)),
        bucket_(interval, burst, time_now_()) {}

  void Log(std::string_view format, Args args) EXCLUDES(mu_) {
    if (ctx_.Err()) return;
    platform::MutexLock lock(mu_);
    bucket_.AdvanceTo(time_now_());
    if (bucket_.Get()) {
      logf_.Call(format, args);
      return;
    }
    auto [timer, fired] = vdtime::StdClock().NewTimer(2 * interval_);
    std::optional<Time> at;
    platform::Select(platform::OnRecv(fired, [&](std::optional<Time> t) { at = t; }),
                     platform::OnEvent(ctx_.Done()));
    timer->Stop();
    if (!at) return;  // ctx ended first
    bucket_.AdvanceTo(*at);
    if (bucket_.Get()) {
      logf_.Call(format, args);
    } else {
      // The bucket reads the host's clock, whose jumps are not ours to stop
      // the process for.
      platform::log::PeerBug(platform::log::kStandardLogf, "logger.slow.noToken",
                             "error rate-limiting in SlowLoggerWithClock");
    }
  }

 private:
  const platform::Context ctx_;
  const Logf logf_;
  const Duration interval_;
  const TimeNow time_now_;
  platform::Mutex mu_;
  TokenBucket bucket_ GUARDED_BY(mu_);
};

class ChangeLogger {
 public:
  ChangeLogger(Logf logf, Duration max_interval, TimeNow time_now)
      : logf_(std::move(logf)), max_interval_(max_interval), time_now_(std::move(time_now)), last_(time_now_()) {}

  void Log(std::string_view format, Args args) EXCLUDES(mu_) {
    std::string line = Logf::Format(format, args);
    {
      platform::MutexLock lock(mu_);
      const Time now = time_now_();
      if (line == prev_ && now.Sub(last_) < max_interval_) return;
      prev_ = std::move(line);
      last_ = now;
    }
    logf_.Call(format, args);
  }

 private:
  const Logf logf_;
  const Duration max_interval_;
  const TimeNow time_now_;
  platform::Mutex mu_;
  std::string prev_ GUARDED_BY(mu_);
  Time last_ GUARDED_BY(mu_);
};

}  // namespace

Logf RateLimitedFn(Logf logf, Duration interval, int64_t burst, int64_t max_cache) {
  return RateLimitedFnWithClock(std::move(logf), interval, burst, max_cache, [] { return Time::Now(); });
}

Logf RateLimitedFnWithClock(Logf logf, Duration interval, int64_t burst, int64_t max_cache, TimeNow time_now) {
  if (envknob::String("VD_DEBUG_LOG_RATE") == "all") return logf;
  auto limiter = std::make_shared<RateLimiter>(std::move(logf), interval, burst, max_cache, std::move(time_now));
  return Logf([limiter](std::string_view format, Args args) { limiter->Log(format, args); });
}

Logf SlowLoggerWithClock(platform::Context ctx, Logf logf, Duration interval, int64_t burst, TimeNow time_now) {
  auto s = std::make_shared<SlowLogger>(std::move(ctx), std::move(logf), interval, burst, std::move(time_now));
  return Logf([s](std::string_view format, Args args) { s->Log(format, args); });
}

Logf LogOnChange(Logf logf, Duration max_interval, TimeNow time_now) {
  auto c = std::make_shared<ChangeLogger>(std::move(logf), max_interval, std::move(time_now));
  return Logf([c](std::string_view format, Args args) { c->Log(format, args); });
}

}  // namespace vd::logger
