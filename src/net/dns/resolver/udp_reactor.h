// udpReactor: one thread that waits for every registered entry at once: a
// non-blocking socket's datagrams (epoll), the times each entry asks to be
// woken at (its own ordered set, on the given clock, with one clock timer for the
// earliest), and posts from other threads (Post). It serves the forwarder's
// asynchronous UDP attempts, so that an attempt in flight costs no task and
// no timer of its own.
//
// Contract: an entry is only touched by the reactor thread once Add took it;
// each of its calls returns whether the entry is done, and a done entry is
// destroyed on the reactor thread (its destructor closes its socket and
// runs its completion). Close (and the destructor) tell every entry still
// held Closing, destroy them all and join the thread; Add after Close
// refuses (returns false) and hands the entry back untouched. Add, Post and
// Close are thread-safe; Close must not be called from the reactor thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/clock/clock.h"
#include "platform/sync/mutex.h"
#include "platform/time/time.h"

namespace vd::dns::resolver {

class reactorEntry {
 public:
  virtual ~reactorEntry() = default;
  // The socket to wait on (non-blocking, owned by the entry).
  virtual int fd() const = 0;
  // The socket is readable.
  virtual bool Readable() = 0;
  // A time nextWake gave has come (or some later time).
  virtual bool Wake(platform::Time now) = 0;
  // Post(id) was called for this entry.
  virtual bool Posted() = 0;
  // The reactor closes: the entry ends now.
  virtual void Closing() = 0;
  // When Wake is wanted next; none once nothing waits for a time.
  virtual std::optional<platform::Time> nextWake() const = 0;
};

class udpReactor {
 public:
  // Where posts and the clock timer wake the reactor: shared with the
  // callbacks that post, so that a late one finds it alive after the
  // reactor has gone (and then does nothing).
  class inbox;

  // Starts the thread; clock must outlive the reactor.
  static platform::Result<std::unique_ptr<udpReactor>> Start(const platform::Clock& clock);
  ~udpReactor();
  udpReactor(const udpReactor&) = delete;
  udpReactor& operator=(const udpReactor&) = delete;

  // A fresh id for an entry (never 0, never given twice), so that an entry
  // may be built knowing it.
  uint64_t NextID() { return next_id_.fetch_add(1) + 1; }
  // Takes e as entry id: its socket is watched and its nextWake kept. When
  // refused (after Close, or when the system refuses to watch the socket)
  // e stays with the caller.
  bool Add(uint64_t id, std::unique_ptr<reactorEntry>& e) EXCLUDES(mu_);
  // Wakes entry id with Posted soon (nothing when it is gone). The inbox
  // may be kept by callbacks that outlive the reactor.
  const std::shared_ptr<inbox>& Inbox() const { return inbox_; }
  static void Post(const std::shared_ptr<inbox>& in, uint64_t id);
  void Close() EXCLUDES(mu_);

  size_t SizeForTest() const EXCLUDES(mu_);

 private:
  struct Due {
    platform::Time at;
    uint64_t id;
    bool operator<(const Due& o) const { return at.Before(o.at) || (!o.at.Before(at) && id < o.id); }
  };
  struct Held {
    std::unique_ptr<reactorEntry> e;
    std::optional<Due> due;  // its place in wakes_
  };

  udpReactor(const platform::Clock& clock, int epfd, std::shared_ptr<inbox> in);
  void Run() EXCLUDES(mu_);
  enum class Event { kReadable, kPosted, kWake };
  // Runs one event of entry id (none when it is gone); destroys it when
  // done, else keeps its next wake after a kWake.
  void Handle(uint64_t id, Event what, platform::Time now) EXCLUDES(mu_);
  // Arms the clock timer for the earliest wake when none is armed as early.
  void ArmLocked(platform::Time now) REQUIRES(mu_);
  // Replaces h's wake with t.
  void ScheduleLocked(uint64_t id, Held& h, std::optional<platform::Time> t) REQUIRES(mu_);

  const platform::Clock& clock_;
  const int epfd_;
  const std::shared_ptr<inbox> inbox_;
  std::atomic<uint64_t> next_id_{0};
  std::thread thread_;

  mutable platform::Mutex mu_;
  bool closed_ GUARDED_BY(mu_) = false;
  std::unordered_map<uint64_t, Held> entries_ GUARDED_BY(mu_);
  // The entries' next wakes, earliest first: an entry's leaves with it, so
  // the clock timer is armed for live entries only.
  std::set<Due> wakes_ GUARDED_BY(mu_);
  std::optional<platform::Time> armed_ GUARDED_BY(mu_);
  std::shared_ptr<platform::TimerController> timer_ GUARDED_BY(mu_);
};

}  // namespace vd::dns::resolver
