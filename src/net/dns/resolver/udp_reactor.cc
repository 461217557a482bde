#include "net/dns/resolver/udp_reactor.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <pthread.h>

#include <cerrno>

#include "platform/error/error.h"
#include "platform/net/errors.h"

namespace vd::dns::resolver {

namespace {
// Events taken by one wait: a burst of answers is read in one pass.
constexpr int kEvents = 64;
// The epoll data of the inbox's eventfd; entries' ids start at 1.
constexpr uint64_t kInboxID = 0;
// The reactor whose pass runs on this thread, if any.
thread_local udpReactor* in_pass = nullptr;

// The entry blocks this thread allocates from: taken from an inbox as the
// thread adds, or freed on this thread off the reactors.
struct spareBlocks {
  std::vector<void*> blocks;
  ~spareBlocks() {
    for (void* p : blocks) ::operator delete(p);
  }
};
thread_local spareBlocks spare_blocks;

void FreeBlocks(std::vector<void*>& blocks) {
  for (void* p : blocks) ::operator delete(p);
  blocks.clear();
}
}  // namespace

void* AllocateEntryBlock(size_t n) {
  if (n > kEntryBlock) return ::operator new(n);
  std::vector<void*>& spare = spare_blocks.blocks;
  if (spare.empty()) return ::operator new(kEntryBlock);
  void* p = spare.back();
  spare.pop_back();
  return p;
}

void FreeEntryBlock(void* p, size_t n) {
  if (n > kEntryBlock) return ::operator delete(p);
  std::vector<void*>& to = in_pass != nullptr ? in_pass->freed_ : spare_blocks.blocks;
  if (to.size() >= kSpareEntryBlocks) return ::operator delete(p);
  to.push_back(p);
}

class udpReactor::inbox {
 public:
  inbox(platform::net::SysCalls& sys, int efd) : sys_(sys), efd_(efd) {}
  ~inbox() {
    (void)sys_.Close(efd_);
    FreeBlocks(spare_);
  }
  int fd() const { return efd_; }

  // What came since the last Take, for the reactor thread.
  struct Mail {
    std::vector<std::pair<uint64_t, std::unique_ptr<reactorEntry>>> added;
    std::vector<uint64_t> posted;
    std::vector<const platform::Event*> ended;  // contexts watched
    bool tick = false;
    bool stop = false;
  };

  bool Add(uint64_t id, std::unique_ptr<reactorEntry>& e) {
    bool wake = false;
    {
      platform::MutexLock lock(mu_);
      if (mail_.stop) return false;
      mail_.added.emplace_back(id, std::move(e));
      wake = Pending();
      // The blocks the reactor freed, for this thread's next entries.
      if (spare_blocks.blocks.empty()) std::swap(spare_blocks.blocks, spare_);
    }
    if (wake) Wake();
    return true;
  }
  void Post(uint64_t id) {
    bool wake = false;
    {
      platform::MutexLock lock(mu_);
      mail_.posted.push_back(id);
      wake = Pending();
    }
    if (wake) Wake();
  }
  void Ended(const platform::Event* ctx) {
    bool wake = false;
    {
      platform::MutexLock lock(mu_);
      mail_.ended.push_back(ctx);
      wake = Pending();
    }
    if (wake) Wake();
  }
  void Tick() {
    bool wake = false;
    {
      platform::MutexLock lock(mu_);
      mail_.tick = true;
      wake = Pending();
    }
    if (wake) Wake();
  }
  // Mail waits to be taken (its wake-up written, or on its way).
  bool Queued() {
    platform::MutexLock lock(mu_);
    return pending_;
  }
  void Stop() {
    {
      platform::MutexLock lock(mu_);
      mail_.stop = true;
      pending_ = true;
    }
    Wake();
  }
  // Swaps the mail into m (whose vectors come back empty, keeping their
  // room), and leaves the reactor's freed entry blocks for the callers
  // when those have taken the last ones.
  void Take(Mail& m, std::vector<void*>& freed) {
    uint64_t n = 0;
    (void)sys_.Read(efd_, &n, sizeof n);  // empty (EAGAIN) when nothing came
    m.added.clear();
    m.posted.clear();
    m.ended.clear();
    platform::MutexLock lock(mu_);
    if (spare_.empty()) std::swap(spare_, freed);
    std::swap(m, mail_);
    mail_.stop = m.stop;  // stays: Add refuses from now on
    mail_.tick = false;
    pending_ = false;
  }

 private:
  // Marks a wake-up as written; true when one must be (none was pending).
  bool Pending() REQUIRES(mu_) {
    if (pending_) return false;
    pending_ = true;
    return true;
  }
  void Wake() {
    const uint64_t one = 1;
    (void)sys_.Write(efd_, &one, sizeof one);
  }
  platform::net::SysCalls& sys_;
  const int efd_;
  platform::Mutex mu_;
  // A wake-up was written and not yet taken: later mail needs none.
  bool pending_ GUARDED_BY(mu_) = false;
  Mail mail_ GUARDED_BY(mu_);
  std::vector<void*> spare_ GUARDED_BY(mu_);  // entry blocks for the callers
};

platform::Result<std::unique_ptr<udpReactor>> udpReactor::Start(const platform::Clock& clock,
                                                                platform::net::SysCalls& sys) {
  const platform::net::SysResult ep = sys.EpollCreate(EPOLL_CLOEXEC);
  if (!ep.ok()) return platform::net::NewSyscallError("epoll_create1", ep.err);
  const int epfd = static_cast<int>(ep.rc);
  const platform::net::SysResult ef = sys.EventFd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (!ef.ok()) {
    (void)sys.Close(epfd);
    return platform::net::NewSyscallError("eventfd", ef.err);
  }
  auto in = std::make_shared<inbox>(sys, static_cast<int>(ef.rc));  // closes the eventfd
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kInboxID;
  if (const platform::net::SysResult r = sys.EpollCtl(epfd, EPOLL_CTL_ADD, in->fd(), &ev); !r.ok()) {
    (void)sys.Close(epfd);
    return platform::net::NewSyscallError("epoll_ctl", r.err);
  }
  std::unique_ptr<udpReactor> r(new udpReactor(clock, sys, epfd, std::move(in)));
  r->thread_ = std::thread([p = r.get()] { p->Run(); });
  return r;
}

udpReactor::udpReactor(const platform::Clock& clock, platform::net::SysCalls& sys, int epfd,
                       std::shared_ptr<inbox> in)
    : clock_(clock), sys_(sys), epfd_(epfd), inbox_(std::move(in)) {}

udpReactor::~udpReactor() {
  Close();
  (void)sys_.Close(epfd_);
  FreeBlocks(freed_);
}

bool udpReactor::Add(uint64_t id, std::unique_ptr<reactorEntry>& e) {
  // Counted first, so that a test never sees the count miss an entry the
  // reactor holds.
  held_.fetch_add(1);
  if (inbox_->Add(id, e)) return true;
  held_.fetch_sub(1);
  return false;
}

void udpReactor::Post(const std::shared_ptr<inbox>& in, uint64_t id) { in->Post(id); }

void udpReactor::Adopt(uint64_t id, std::unique_ptr<reactorEntry> e) {
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = id;
  if (!sys_.EpollCtl(epfd_, EPOLL_CTL_ADD, e->fd(), &ev).ok()) {
    // The system will not watch it: it ends as at Close.
    e->Closing();
    e.reset();
    held_.fetch_sub(1);
    return;
  }
  const platform::Context& ctx = e->context();
  const platform::Event* key = &ctx.Done();
  auto [w, fresh] = watched_.try_emplace(key);
  if (fresh) {
    w->second.ctx = ctx;
    // Runs at once (on a task) when the context has already ended.
    w->second.stop = platform::AfterFunc(ctx, [in = inbox_, key] { in->Ended(key); });
  }
  ++w->second.entries;
  const std::optional<platform::Time> wake = e->nextWake();
  Held& h = entries_[id];
  h.e = std::move(e);
  h.ctx = key;
  if (wake) Schedule(id, h, wake);
}

void udpReactor::Schedule(uint64_t id, Held& h, std::optional<platform::Time> t) {
  if (h.due) wakes_.erase(*h.due);
  h.due.reset();
  if (t) h.due = *wakes_.insert(Due{*t, id}).first;
}

void udpReactor::Arm() {
  if (wakes_.empty()) return;
  const platform::Time at = wakes_.begin()->at;
  if (armed_ && !at.Before(*armed_)) return;
  if (timer_) timer_->Stop();
  armed_ = at;
  timer_ = clock_.AfterFunc(at.Sub(clock_.Now()), [in = inbox_] { in->Tick(); });
}

void udpReactor::Handle(uint64_t id, Event what, platform::Time now) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  reactorEntry& e = *it->second.e;
  bool done = false;
  switch (what) {
    case Event::kReadable:
      done = e.Readable();
      break;
    case Event::kPosted:
      done = e.Posted();
      break;
    case Event::kWake:
      done = e.Wake(now);
      break;
  }
  if (done) return Drop(it);
  Schedule(id, it->second, e.nextWake());
}

void udpReactor::Drop(std::unordered_map<uint64_t, Held>::iterator it) {
  Held& h = it->second;
  if (h.due) wakes_.erase(*h.due);
  if (auto w = watched_.find(h.ctx); w != watched_.end() && --w->second.entries == 0) {
    // A callback already on its way finds no entry of this context (or
    // those of a later one under the same key, which Posted leaves be).
    (void)w->second.stop();
    watched_.erase(w);
  }
  // Destroyed once the pass's deferred work has run: closing its socket
  // costs more than the rest of its end, and the answers of the pass (and
  // the room they free) need not wait for it.
  retired_.push_back(std::move(h.e));
  entries_.erase(it);
}

void udpReactor::EndPass() {
  std::vector<std::move_only_function<void()>> run;
  std::vector<std::unique_ptr<reactorEntry>> gone;
  for (;;) {
    while (!deferred_.empty()) {
      run.swap(deferred_);
      for (auto& f : run) f();
      run.clear();
    }
    if (retired_.empty()) return;
    gone.swap(retired_);
    for (auto& e : gone) {
      e.reset();  // may add, post and defer: the loop runs what it defers
      held_.fetch_sub(1);
    }
    gone.clear();
  }
}

bool DeferToPassEnd(std::move_only_function<void()>& f) {
  if (in_pass == nullptr) return false;
  in_pass->deferred_.push_back(std::move(f));
  return true;
}

void udpReactor::Run() {
  pthread_setname_np(pthread_self(), "vd-dnsfwd");  // apart from the tasks in profiles
  in_pass = this;
  epoll_event evs[kEvents];
  inbox::Mail mail;
  std::vector<uint64_t> ended;
  // New entries first: a post may be for one of them.
  auto take = [&] {
    inbox_->Take(mail, freed_);
    for (auto& [id, e] : mail.added) Adopt(id, std::move(e));
  };
  for (;;) {
    // Mail that came during the last pass is taken before the wait, which
    // then does not block: its new entries are watched by the wait that
    // finds their answers (mostly in already), not one pass later.
    bool took = inbox_->Queued();
    if (took) take();
    platform::net::SysResult w = sys_.EpollWait(epfd_, evs, kEvents, took ? 0 : -1);
    if (!w.ok()) {
      if (w.err == EINTR) {
        if (!took) continue;
        w = {};  // what was taken is handled below
      } else {
        break;  // not reached with a valid descriptor: end as Close would
      }
    }
    const int n = static_cast<int>(w.rc);
    // Mail since (or with) the wake-up: taken at the next pass, which finds
    // it queued, unless nothing was taken in this one.
    bool wake = false;
    for (int i = 0; i < n && !wake; ++i) wake = evs[i].data.u64 == kInboxID;
    if (wake && !took) {
      took = true;
      take();
    }
    for (int i = 0; i < n; ++i) {
      if (evs[i].data.u64 != kInboxID) Handle(evs[i].data.u64, Event::kReadable, {});
    }
    if (took) {
      for (uint64_t id : mail.posted) Handle(id, Event::kPosted, {});
      if (!mail.ended.empty()) {
        ended.clear();
        for (const auto& [id, h] : entries_) {
          for (const platform::Event* key : mail.ended) {
            if (h.ctx == key) ended.push_back(id);
          }
        }
        for (uint64_t id : ended) Handle(id, Event::kPosted, {});
      }
    }
    if (took && mail.tick) {
      armed_.reset();  // fired
      timer_.reset();
      const platform::Time now = clock_.Now();
      std::vector<uint64_t> due;
      for (auto it = wakes_.begin(); it != wakes_.end() && !now.Before(it->at); ++it) due.push_back(it->id);
      for (uint64_t id : due) Handle(id, Event::kWake, now);
    }
    Arm();
    EndPass();
    if (took && mail.stop) break;
  }
  if (timer_) timer_->Stop();
  timer_.reset();
  // Refused from now on (so already after Close); what came before is
  // ended unwatched.
  inbox_->Stop();
  inbox_->Take(mail, freed_);
  for (auto& [id, e] : mail.added) {
    e->Closing();
    e.reset();
    held_.fetch_sub(1);
  }
  std::unordered_map<uint64_t, Held> left;
  left.swap(entries_);
  wakes_.clear();
  for (auto& [key, w] : watched_) (void)w.stop();
  watched_.clear();
  for (auto& [id, h] : left) h.e->Closing();
  for (auto& [id, h] : left) {
    h.e.reset();
    held_.fetch_sub(1);
  }
  EndPass();
  in_pass = nullptr;
}

void udpReactor::Close() {
  inbox_->Stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace vd::dns::resolver
