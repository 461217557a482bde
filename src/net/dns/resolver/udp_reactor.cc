#include "net/dns/resolver/udp_reactor.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>

#include "platform/error/error.h"
#include "platform/net/errors.h"

namespace vd::dns::resolver {

namespace {
// Events taken by one wait: a burst of answers is read in one pass.
constexpr int kEvents = 64;
// The epoll data of the inbox's eventfd; entries' ids start at 1.
constexpr uint64_t kInboxID = 0;
}  // namespace

class udpReactor::inbox {
 public:
  explicit inbox(int efd) : efd_(efd) {}
  ~inbox() { (void)::close(efd_); }
  int fd() const { return efd_; }

  void Post(uint64_t id) {
    bool wake = false;
    {
      platform::MutexLock lock(mu_);
      wake = !pending_;
      pending_ = true;
      posted_.push_back(id);
    }
    if (wake) Wake();
  }
  void Tick() {
    {
      platform::MutexLock lock(mu_);
      tick_ = true;
      if (pending_) return;
      pending_ = true;
    }
    Wake();
  }
  void Stop() {
    {
      platform::MutexLock lock(mu_);
      stop_ = true;
      pending_ = true;
    }
    Wake();
  }
  // What came since the last Take: posted ids, a tick, a stop.
  void Take(std::vector<uint64_t>& posted, bool& tick, bool& stop) {
    uint64_t n = 0;
    (void)!::read(efd_, &n, sizeof n);  // empty (EAGAIN) when nothing came
    platform::MutexLock lock(mu_);
    posted.swap(posted_);
    posted_.clear();
    tick = tick_;
    stop = stop_;
    tick_ = false;
    pending_ = false;
  }

 private:
  void Wake() {
    const uint64_t one = 1;
    (void)!::write(efd_, &one, sizeof one);
  }
  const int efd_;
  platform::Mutex mu_;
  // A wake-up was written and not yet taken: later posts need none.
  bool pending_ GUARDED_BY(mu_) = false;
  bool tick_ GUARDED_BY(mu_) = false;
  bool stop_ GUARDED_BY(mu_) = false;
  std::vector<uint64_t> posted_ GUARDED_BY(mu_);
};

platform::Result<std::unique_ptr<udpReactor>> udpReactor::Start(const platform::Clock& clock) {
  const int epfd = ::epoll_create1(EPOLL_CLOEXEC);
  if (epfd < 0) return platform::net::NewSyscallError("epoll_create1", errno);
  const int efd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (efd < 0) {
    const int err = errno;
    (void)::close(epfd);
    return platform::net::NewSyscallError("eventfd", err);
  }
  auto in = std::make_shared<inbox>(efd);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kInboxID;
  if (::epoll_ctl(epfd, EPOLL_CTL_ADD, efd, &ev) != 0) {
    const int err = errno;
    (void)::close(epfd);
    return platform::net::NewSyscallError("epoll_ctl", err);
  }
  std::unique_ptr<udpReactor> r(new udpReactor(clock, epfd, std::move(in)));
  r->thread_ = std::thread([p = r.get()] { p->Run(); });
  return r;
}

udpReactor::udpReactor(const platform::Clock& clock, int epfd, std::shared_ptr<inbox> in)
    : clock_(clock), epfd_(epfd), inbox_(std::move(in)) {}

udpReactor::~udpReactor() {
  Close();
  (void)::close(epfd_);
}

bool udpReactor::Add(uint64_t id, std::unique_ptr<reactorEntry>& e) {
  const std::optional<platform::Time> wake = e->nextWake();
  platform::MutexLock lock(mu_);
  if (closed_) return false;
  // Watched under the lock, so that the entry is in the table before its
  // first event and Close cannot end it half added.
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = id;
  if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, e->fd(), &ev) != 0) return false;
  Held& h = entries_[id];
  h.e = std::move(e);
  if (wake) {
    ScheduleLocked(id, h, wake);
    ArmLocked(clock_.Now());
  }
  return true;
}

void udpReactor::ScheduleLocked(uint64_t id, Held& h, std::optional<platform::Time> t) {
  if (h.due) wakes_.erase(*h.due);
  h.due.reset();
  if (t) h.due = *wakes_.insert(Due{*t, id}).first;
}

void udpReactor::Post(const std::shared_ptr<inbox>& in, uint64_t id) { in->Post(id); }

void udpReactor::ArmLocked(platform::Time now) {
  if (closed_ || wakes_.empty()) return;
  const platform::Time at = wakes_.begin()->at;
  if (armed_ && !at.Before(*armed_)) return;
  if (timer_) timer_->Stop();
  armed_ = at;
  timer_ = clock_.AfterFunc(at.Sub(now), [in = inbox_] { in->Tick(); });
}

void udpReactor::Handle(uint64_t id, Event what, platform::Time now) {
  reactorEntry* e = nullptr;
  {
    platform::MutexLock lock(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    e = it->second.e.get();
  }
  // Only this thread calls an entry or removes one, so e stays valid
  // without the lock.
  bool done = false;
  switch (what) {
    case Event::kReadable:
      done = e->Readable();
      break;
    case Event::kPosted:
      done = e->Posted();
      break;
    case Event::kWake:
      done = e->Wake(now);
      break;
  }
  const std::optional<platform::Time> next = done ? std::nullopt : e->nextWake();
  std::unique_ptr<reactorEntry> gone;
  {
    platform::MutexLock lock(mu_);
    auto it = entries_.find(id);
    ScheduleLocked(id, it->second, next);
    if (done) {
      gone = std::move(it->second.e);
      entries_.erase(it);
    }
  }
  // Destroyed without the lock: its completion may call in again.
}

void udpReactor::Run() {
  pthread_setname_np(pthread_self(), "vd-dnsfwd");  // apart from the tasks in profiles
  epoll_event evs[kEvents];
  std::vector<uint64_t> posted;
  for (;;) {
    const int n = ::epoll_wait(epfd_, evs, kEvents, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;  // not reached with a valid descriptor: end as Close would
    }
    bool tick = false, stop = false;
    for (int i = 0; i < n; ++i) {
      if (evs[i].data.u64 == kInboxID) {
        inbox_->Take(posted, tick, stop);
        continue;
      }
      Handle(evs[i].data.u64, Event::kReadable, {});
    }
    for (uint64_t id : posted) Handle(id, Event::kPosted, {});
    posted.clear();
    if (tick) {
      const platform::Time now = clock_.Now();
      std::vector<uint64_t> due;
      {
        platform::MutexLock lock(mu_);
        armed_.reset();  // fired
        timer_.reset();
        for (auto it = wakes_.begin(); it != wakes_.end() && !now.Before(it->at); ++it) due.push_back(it->id);
      }
      for (uint64_t id : due) Handle(id, Event::kWake, now);
      platform::MutexLock lock(mu_);
      ArmLocked(now);
    }
    if (stop) break;
  }
  std::unordered_map<uint64_t, Held> left;
  {
    platform::MutexLock lock(mu_);
    left.swap(entries_);
    wakes_.clear();
  }
  for (auto& [id, h] : left) h.e->Closing();
  left.clear();
}

void udpReactor::Close() {
  {
    platform::MutexLock lock(mu_);
    if (closed_) return;
    closed_ = true;
    if (timer_) timer_->Stop();
    timer_.reset();
  }
  inbox_->Stop();
  if (thread_.joinable()) thread_.join();
}

size_t udpReactor::SizeForTest() const {
  platform::MutexLock lock(mu_);
  return entries_.size();
}

}  // namespace vd::dns::resolver
