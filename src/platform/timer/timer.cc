// Real timers: one process-wide timer thread over a binary heap.
//
// Each timer is an Entry owned by shared_ptr; the heap holds a reference
// while the timer is pending, so a timer fires even when its controller was
// dropped. The thread sleeps until the earliest deadline. A due AfterFunc
// entry is popped under the lock and its function is posted to the task pool
// after the lock is released; a due channel entry (NewTimer, NewTicker) sends
// with TrySend under the lock, which never blocks, so Stop and Reset, which
// take the same lock, can also drain a stale value consistently.
#include "platform/timer/timer.h"

#include <chrono>
#include <cstddef>
#include <thread>
#include <type_traits>

#include <pthread.h>
#include <vector>

#include "platform/error/error.h"
#include "platform/stackdump/stackdump.h"
#include "platform/sync/mutex.h"

namespace vd::platform::timer {
namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

constexpr size_t kNotPending = static_cast<size_t>(-1);

SteadyTime SteadyAfter(Duration d) {
  auto now = std::chrono::steady_clock::now();
  if (d <= Duration(0)) return now;
  return now + std::chrono::nanoseconds(d.Nanoseconds());
}

class TimerThread;

// The timer thread's lock, which also guards every entry's place in its
// heap. One for the process, so that the entries' members can name it; it is
// constant-initialised and has nothing to destroy, so a timer call late in
// process exit still finds it.
constinit Mutex timer_mu;
static_assert(std::is_trivially_destructible_v<Mutex>);

class Entry {
 public:
  virtual ~Entry() = default;
  // Runs on the timer thread with its lock held, when the entry is due (it
  // is already out of the heap). Returns work to post to the task pool
  // after the lock is released, or nothing.
  virtual bool FireLocked(TimerThread& tt) REQUIRES(timer_mu) = 0;
  virtual void RunPosted() {}

  SteadyTime when GUARDED_BY(timer_mu) = SteadyTime();
  size_t heap_index GUARDED_BY(timer_mu) = kNotPending;
};

class TimerThread {
 public:
  // The one timer thread. Its object is never freed, so a timer call made
  // late in process exit still finds valid memory; the thread itself is
  // stopped and joined at exit (before the task pool, which was set up
  // first), and timers pending then never fire.
  static TimerThread& Get() {
    static TimerThread* tt = new TimerThread;
    static struct Stopper {
      ~Stopper() { tt->StopAndJoin(); }
    } stopper;
    return *tt;
  }

  void StopAndJoin() EXCLUDES(timer_mu) {
    std::thread t;
    {
      MutexLock lock(timer_mu);
      stop_ = true;
      cv_.Signal();
      t = std::move(thread_);
    }
    if (t.joinable()) t.join();
  }

  void AddLocked(std::shared_ptr<Entry> e, SteadyTime when) REQUIRES(timer_mu) {
    Entry* added = e.get();
    e->when = when;
    e->heap_index = heap_.size();
    heap_.push_back(std::move(e));
    Up(heap_.size() - 1);
    if (stop_) return;
    // Wake the thread only when it sleeps past the new deadline (it may sleep
    // to an older, since-stopped deadline: it then just looks again).
    if (added->when < sleeping_until_) cv_.Signal();
    if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
  }

  // True when e was pending (and is no longer).
  bool RemoveLocked(Entry* e) REQUIRES(timer_mu) {
    size_t i = e->heap_index;
    if (i == kNotPending) return false;
    e->heap_index = kNotPending;
    size_t last = heap_.size() - 1;
    if (i != last) {
      heap_[i] = std::move(heap_[last]);
      heap_[i]->heap_index = i;
      heap_.pop_back();
      Down(i);
      Up(i);
    } else {
      heap_.pop_back();
    }
    return true;
  }

 private:
  TimerThread() { TaskPool::Default(); }

  void Run() {
    pthread_setname_np(pthread_self(), "vd-timer");
    stackdump::ThreadRegistration registration("vd-timer");  // appears in stack dumps
    std::vector<std::shared_ptr<Entry>> posted;
    MutexLock lock(timer_mu);
    while (!stop_) {
      if (heap_.empty()) {
        sleeping_until_ = SteadyTime::max();
        cv_.Wait(timer_mu);
        sleeping_until_ = SteadyTime::min();
        continue;
      }
      auto now = std::chrono::steady_clock::now();
      if (heap_[0]->when > now) {
        sleeping_until_ = heap_[0]->when;
        cv_.WaitUntil(timer_mu, sleeping_until_);
        sleeping_until_ = SteadyTime::min();
        continue;
      }
      while (!heap_.empty() && heap_[0]->when <= now) {
        std::shared_ptr<Entry> e = heap_[0];
        RemoveLocked(e.get());
        if (e->FireLocked(*this)) posted.push_back(std::move(e));
      }
      if (!posted.empty()) {
        timer_mu.Unlock();
        for (auto& e : posted) Go([e = std::move(e)] { e->RunPosted(); });
        posted.clear();
        timer_mu.Lock();
      }
    }
  }

  bool Less(size_t a, size_t b) REQUIRES(timer_mu) { return heap_[a]->when < heap_[b]->when; }
  void Swap(size_t a, size_t b) REQUIRES(timer_mu) {
    std::swap(heap_[a], heap_[b]);
    heap_[a]->heap_index = a;
    heap_[b]->heap_index = b;
  }
  void Up(size_t i) REQUIRES(timer_mu) {
    while (i > 0 && Less(i, (i - 1) / 2)) {
      Swap(i, (i - 1) / 2);
      i = (i - 1) / 2;
    }
  }
  void Down(size_t i) REQUIRES(timer_mu) {
    for (;;) {
      size_t l = 2 * i + 1, r = l + 1, m = i;
      if (l < heap_.size() && Less(l, m)) m = l;
      if (r < heap_.size() && Less(r, m)) m = r;
      if (m == i) return;
      Swap(i, m);
      i = m;
    }
  }

  CondVar cv_;
  std::vector<std::shared_ptr<Entry>> heap_ GUARDED_BY(timer_mu);
  bool stop_ GUARDED_BY(timer_mu) = false;
  std::thread thread_ GUARDED_BY(timer_mu);
  // The deadline the thread sleeps to: max while it sleeps with nothing
  // pending, min while it is awake (it looks at the heap before sleeping).
  SteadyTime sleeping_until_ GUARDED_BY(timer_mu) = SteadyTime::min();
};

class FuncTimer final : public Entry, public TimerController, public std::enable_shared_from_this<FuncTimer> {
 public:
  explicit FuncTimer(TimerFunc f) : f_(std::move(f)) {}
  bool FireLocked(TimerThread&) override REQUIRES(timer_mu) { return true; }
  void RunPosted() override { f_(); }

  bool Reset(Duration d) override {
    TimerThread& tt = TimerThread::Get();
    MutexLock lock(timer_mu);
    bool was = tt.RemoveLocked(this);
    tt.AddLocked(shared_from_this(), SteadyAfter(d));
    return was;
  }
  bool Stop() override {
    TimerThread& tt = TimerThread::Get();
    MutexLock lock(timer_mu);
    return tt.RemoveLocked(this);
  }

 private:
  TimerFunc f_;
};

// NewTimer (period zero) and NewTicker.
class ChanTimer final : public Entry, public TimerController, public std::enable_shared_from_this<ChanTimer> {
 public:
  ChanTimer(Chan<Time> c, Duration period) : c_(std::move(c)), period_(period) {}

  bool FireLocked(TimerThread& tt) override REQUIRES(timer_mu) {
    c_.TrySend(Time::Now());
    if (period_ > Duration(0)) {
      // The next tick on the ticker's schedule; a tick already missed
      // entirely is skipped rather than sent late in a burst.
      SteadyTime next = when + std::chrono::nanoseconds(period_.Nanoseconds());
      auto now = std::chrono::steady_clock::now();
      if (next <= now) next = now + std::chrono::nanoseconds(period_.Nanoseconds());
      tt.AddLocked(shared_from_this(), next);
    }
    return false;
  }

  // TimerController.
  bool Reset(Duration d) override {
    TimerThread& tt = TimerThread::Get();
    MutexLock lock(timer_mu);
    bool was = tt.RemoveLocked(this);
    c_.TryRecv();
    tt.AddLocked(shared_from_this(), SteadyAfter(d));
    return was;
  }
  bool Stop() override {
    TimerThread& tt = TimerThread::Get();
    MutexLock lock(timer_mu);
    c_.TryRecv();
    return tt.RemoveLocked(this);
  }

 private:
  friend class StdTicker;
  Chan<Time> c_;
  Duration period_ GUARDED_BY(timer_mu);  // zero for a one-shot timer
};

// The ticker's controller view (TickerController's methods return nothing).
class StdTicker final : public TickerController {
 public:
  explicit StdTicker(std::shared_ptr<ChanTimer> t) : t_(std::move(t)) {}
  void Reset(Duration d) override {
    if (d <= Duration(0)) Fatal("non-positive interval for ticker Reset");
    TimerThread& tt = TimerThread::Get();
    MutexLock lock(timer_mu);
    tt.RemoveLocked(t_.get());
    t_->period_ = d;
    tt.AddLocked(t_, SteadyAfter(d));
  }
  void Stop() override {
    TimerThread& tt = TimerThread::Get();
    MutexLock lock(timer_mu);
    tt.RemoveLocked(t_.get());
  }

 private:
  std::shared_ptr<ChanTimer> t_;
};

}  // namespace

std::shared_ptr<TimerController> AfterFunc(Duration d, TimerFunc f) {
  auto t = std::make_shared<FuncTimer>(std::move(f));
  TimerThread& tt = TimerThread::Get();
  MutexLock lock(timer_mu);
  tt.AddLocked(t, SteadyAfter(d));
  return t;
}

std::pair<std::shared_ptr<TimerController>, Chan<Time>> NewTimer(Duration d) {
  Chan<Time> c(1);
  auto t = std::make_shared<ChanTimer>(c, Duration(0));
  TimerThread& tt = TimerThread::Get();
  MutexLock lock(timer_mu);
  tt.AddLocked(t, SteadyAfter(d));
  return {t, c};
}

std::pair<std::shared_ptr<TickerController>, Chan<Time>> NewTicker(Duration d) {
  if (d <= Duration(0)) Fatal("non-positive interval for NewTicker");
  Chan<Time> c(1);
  auto t = std::make_shared<ChanTimer>(c, d);
  TimerThread& tt = TimerThread::Get();
  MutexLock lock(timer_mu);
  tt.AddLocked(t, SteadyAfter(d));
  return {std::make_shared<StdTicker>(t), c};
}

}  // namespace vd::platform::timer
