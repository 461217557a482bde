// udpReactor: one thread that waits for every registered entry at once: a
// non-blocking socket's datagrams (epoll), the times each entry asks to be
// woken at (its own ordered set, on the given clock, with one clock timer for the
// earliest), the end of each entry's context, and posts from other threads
// (Post). It serves the forwarder's asynchronous UDP attempts, so that an
// attempt in flight costs no task and no timer of its own.
//
// Everything but the inbox belongs to the reactor thread: Add hands an entry
// over through the inbox, and the thread watches its socket, keeps its wake
// and watches its context, so that no lock is shared with the callers per
// event. A context shared by many entries is watched once (one callback on
// the context for all of them, dropped with the last).
//
// Contract: an entry is only touched by the reactor thread once Add took it;
// each of its calls returns whether the entry is done, and a done entry is
// destroyed on the reactor thread (its destructor closes its socket and
// runs its completion, if it has not run yet) once the pass that ended it
// has run its deferred work: the socket's close, which costs more than the
// rest of a reply's handling, comes after what the pass sends. An entry whose socket the system will not watch is
// told Closing and destroyed, as at Close. Close (and the destructor) tell
// every entry still held Closing, destroy them all and join the thread; Add
// after Close refuses (returns false) and hands the entry back untouched.
// Add, Post and Close are thread-safe; Close must not be called from the
// reactor thread. A completion running on the reactor thread may defer work
// to the end of the thread's current pass (DeferToPassEnd).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/clock/clock.h"
#include "platform/context/context.h"
#include "platform/net/syscalls.h"
#include "platform/sync/mutex.h"
#include "platform/time/time.h"

namespace vd::dns::resolver {

class reactorEntry {
 public:
  virtual ~reactorEntry() = default;
  // The socket to wait on (non-blocking, owned by the entry).
  virtual int fd() const = 0;
  // The context whose end the entry hears of as a Posted call; it must not
  // change while the reactor holds the entry.
  virtual const platform::Context& context() const = 0;
  // The socket is readable.
  virtual bool Readable() = 0;
  // A time nextWake gave has come (or some later time).
  virtual bool Wake(platform::Time now) = 0;
  // Post(id) was called for this entry, or its context has ended (a call
  // with neither must do no harm).
  virtual bool Posted() = 0;
  // The reactor closes: the entry ends now.
  virtual void Closing() = 0;
  // When Wake is wanted next; none once nothing waits for a time.
  virtual std::optional<platform::Time> nextWake() const = 0;
};

class udpReactor {
 public:
  // Where posts, new entries and the clock timer reach the reactor: shared
  // with the callbacks that post, so that a late one finds it alive after
  // the reactor has gone (and then does nothing).
  class inbox;

  // Starts the thread; clock and sys (through which the reactor makes its
  // epoll and eventfd calls) must outlive the reactor.
  static platform::Result<std::unique_ptr<udpReactor>> Start(
      const platform::Clock& clock, platform::net::SysCalls& sys = platform::net::OsSysCalls());
  ~udpReactor();
  udpReactor(const udpReactor&) = delete;
  udpReactor& operator=(const udpReactor&) = delete;

  // A fresh id for an entry (never 0, never given twice), so that an entry
  // may be built knowing it.
  uint64_t NextID() { return next_id_.fetch_add(1) + 1; }
  // Takes e as entry id; the reactor thread then watches its socket and
  // keeps its nextWake. Refused after Close: e then stays with the caller.
  bool Add(uint64_t id, std::unique_ptr<reactorEntry>& e);
  // Wakes entry id with Posted soon (nothing when it is gone). The inbox
  // may be kept by callbacks that outlive the reactor.
  const std::shared_ptr<inbox>& Inbox() const { return inbox_; }
  static void Post(const std::shared_ptr<inbox>& in, uint64_t id);
  void Close();

  // Entries taken and not yet destroyed.
  size_t SizeForTest() const { return held_.load(); }

 private:
  struct Due {
    platform::Time at;
    uint64_t id;
    bool operator<(const Due& o) const { return at.Before(o.at) || (!o.at.Before(at) && id < o.id); }
  };
  // A context some held entries end with, watched once for all of them.
  struct Watch {
    platform::Context ctx;  // keeps the key (its Done event) alive
    size_t entries = 0;
    std::function<bool()> stop;
  };
  struct Held {
    std::unique_ptr<reactorEntry> e;
    std::optional<Due> due;      // its place in wakes_
    const platform::Event* ctx;  // its key in watched_
  };
  enum class Event { kReadable, kPosted, kWake };

  udpReactor(const platform::Clock& clock, platform::net::SysCalls& sys, int epfd, std::shared_ptr<inbox> in);
  void Run();
  // Watches a new entry's socket, wake and context.
  void Adopt(uint64_t id, std::unique_ptr<reactorEntry> e);
  // Runs one event of entry id (none when it is gone); destroys it when
  // done, else keeps its next wake.
  void Handle(uint64_t id, Event what, platform::Time now);
  // Removes entry id and keeps it for destruction at the pass's end.
  void Drop(std::unordered_map<uint64_t, Held>::iterator it);
  // Arms the clock timer for the earliest wake when none is armed as early.
  void Arm();
  // Replaces h's wake with t.
  void Schedule(uint64_t id, Held& h, std::optional<platform::Time> t);
  // Runs what completions deferred to the pass's end, and what those defer,
  // then destroys the entries that the pass ended (and so on, for what
  // their destructors defer).
  void EndPass();

  const platform::Clock& clock_;
  platform::net::SysCalls& sys_;
  const int epfd_;
  const std::shared_ptr<inbox> inbox_;
  std::atomic<uint64_t> next_id_{0};
  std::atomic<size_t> held_{0};
  std::thread thread_;

  // The reactor thread's own.
  std::unordered_map<uint64_t, Held> entries_;
  // The entries' next wakes, earliest first: an entry's leaves with it, so
  // the clock timer is armed for live entries only.
  std::set<Due> wakes_;
  std::unordered_map<const platform::Event*, Watch> watched_;
  std::optional<platform::Time> armed_;
  std::shared_ptr<platform::TimerController> timer_;
  std::vector<std::move_only_function<void()>> deferred_;
  std::vector<std::unique_ptr<reactorEntry>> retired_;  // done, destroyed by EndPass
  std::vector<void*> freed_;  // entry blocks freed here, for the inbox's next Take

  friend bool DeferToPassEnd(std::move_only_function<void()>& f);
  friend void FreeEntryBlock(void* p, size_t n);
};

// Memory for entries (an entry class's operator new and delete): a block
// freed on a reactor thread stays with that reactor, goes to its inbox at
// its next pass and from there to the thread that adds the next entry, so
// that an entry made on a caller's thread and destroyed on the reactor's is
// no cross-thread free for the allocator (its slow path, under a lock that
// the caller's allocations take too). Blocks hold kEntryBlock bytes; larger
// sizes go to the allocator. Bounded: a thread, a reactor and an inbox keep
// at most kSpareEntryBlocks each; the rest go back to the allocator.
inline constexpr size_t kEntryBlock = 768;
inline constexpr size_t kSpareEntryBlocks = 256;
void* AllocateEntryBlock(size_t n);
void FreeEntryBlock(void* p, size_t n);

// On a reactor thread (in a completion): keeps f to run once the current
// pass has handled every event, so that what many completions of one pass
// produce can leave together; returns true. Elsewhere returns false and
// leaves f untouched.
bool DeferToPassEnd(std::move_only_function<void()>& f);

}  // namespace vd::dns::resolver
