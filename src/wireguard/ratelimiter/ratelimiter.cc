#include "wireguard/ratelimiter/ratelimiter.h"

#include "platform/chan/select.h"
#include "platform/task/task.h"

namespace vd::ratelimiter {

using platform::MutexLock;
using platform::ReaderMutexLock;
using platform::WriterMutexLock;

Ratelimiter::~Ratelimiter() { Close(); }

void Ratelimiter::StopCleanerLocked() {
  if (stopReset_) stopReset_->Close();
  stopReset_.reset();
}

void Ratelimiter::Init() {
  std::shared_ptr<platform::Event> previous;
  platform::Chan<bool> stop_reset(1);
  auto done = std::make_shared<platform::Event>();
  {
    WriterMutexLock lock(mu_);
    StopCleanerLocked();
    previous = std::move(cleanerDone_);
    stopReset_ = stop_reset;
    cleanerDone_ = done;
    table_.clear();
  }
  if (previous) previous->Wait();

  platform::Go([this, stop_reset, done] {
    auto [made, ticks] = timeNow.NewTicker(GarbageCollectTime);
    std::shared_ptr<vdtime::TickerController> ticker = made;  // a plain variable, so the lambdas can capture it
    ticker->Stop();
    for (bool running = true; running;) {
      platform::Select(platform::OnRecv(stop_reset,
                                        [&](std::optional<bool> wake) {
                                          ticker->Stop();
                                          if (wake) {
                                            ticker->Reset(GarbageCollectTime);
                                          } else {
                                            running = false;
                                          }
                                        }),
                       platform::OnRecv(ticks, [&](std::optional<platform::Time>) {
                         if (cleanup()) ticker->Stop();
                       }));
    }
    ticker->Stop();
    done->Set();
  });
}

void Ratelimiter::Close() {
  std::shared_ptr<platform::Event> done;
  {
    WriterMutexLock lock(mu_);
    StopCleanerLocked();
    done = std::move(cleanerDone_);
  }
  if (done) done->Wait();
}

size_t Ratelimiter::Len() const {
  ReaderMutexLock lock(mu_);
  return table_.size();
}

bool Ratelimiter::cleanup() {
  WriterMutexLock lock(mu_);
  platform::Time now = timeNow.Now();
  for (auto it = table_.begin(); it != table_.end();) {
    Entry& e = *it->second;
    bool idle;
    {
      MutexLock entry_lock(e.mu);
      idle = now.Sub(e.lastTime) > GarbageCollectTime;
    }
    it = idle ? table_.erase(it) : std::next(it);
  }
  return table_.empty();
}

bool Ratelimiter::SpendLocked(Entry& e) {
  platform::Time now = timeNow.Now();
  e.tokens += now.Sub(e.lastTime).Nanoseconds();
  e.lastTime = now;
  if (e.tokens > MaxTokens) e.tokens = MaxTokens;
  if (e.tokens > PacketCost) {
    e.tokens -= PacketCost;
    return true;
  }
  return false;  // a credit of exactly one packet's cost is refused
}

bool Ratelimiter::Allow(const platform::net::Addr& ip) {
  {
    // Entries are removed only under the write lock, so the one found stays
    // valid while the read lock is held.
    ReaderMutexLock lock(mu_);
    auto it = table_.find(ip);
    if (it != table_.end()) {
      MutexLock entry_lock(it->second->mu);
      return SpendLocked(*it->second);
    }
  }
  auto fresh = std::make_unique<Entry>();
  {
    MutexLock entry_lock(fresh->mu);
    fresh->tokens = NewEntryTokens;
    fresh->lastTime = timeNow.Now();
  }
  WriterMutexLock lock(mu_);
  auto [it, inserted] = table_.try_emplace(ip, std::move(fresh));
  if (!inserted) {  // another worker added the address meanwhile
    MutexLock entry_lock(it->second->mu);
    return SpendLocked(*it->second);
  }
  if (table_.size() == 1 && stopReset_) {
    // The table was empty, so the cleaner's ticker is stopped: wake it. The
    // channel holds one wake-up, so this never waits (the cleaner may be
    // waiting for this very lock, with a stale tick, at this moment).
    bool woken = stopReset_->TrySend(true);
    (void)woken;  // false: a wake-up is already pending, which is enough
  }
  return true;
}

}  // namespace vd::ratelimiter
