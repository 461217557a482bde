#include "platform/stackdump/stackdump.h"

#include <errno.h>
#include <execinfo.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/demangle/demangle.h"
#include "platform/error/error.h"
#include "platform/fmt/fmt.h"
#include "platform/sync/mutex.h"

namespace vd::platform::stackdump {
namespace {

constexpr int kMaxFrames = 64;
constexpr size_t kNameSize = 32;

// Guards the registry's slot list and each slot's users; held only briefly.
// One for the process, so that a slot's members can name it; it is
// constant-initialised and has nothing to destroy, as threads leave during
// exit.
constinit Mutex slots_mu;

// One registered thread. The dumper writes request; the thread's signal
// handler answers by writing the frames and then answered (release), and the
// dumper reads the frames once it sees answered equal to its request.
struct Slot {
  pthread_t thread;
  pid_t tid;
  char name[kNameSize];
  std::atomic<uint64_t> request{0};
  std::atomic<uint64_t> answered{0};
  int frame_count = 0;
  void* frames[kMaxFrames];
  // Dumps holding this slot: the thread leaves only when none does, so a
  // thread signalled stays alive.
  int users GUARDED_BY(slots_mu) = 0;
};

// The calling thread's slot; read by the signal handler, so a plain
// constant-initialised thread-local (no lazy initialisation in the handler)
// in the initial-exec model (reading it never allocates).
__attribute__((tls_model("initial-exec"))) thread_local std::atomic<Slot*> this_slot{nullptr};

struct Registry {
  // One dump at a time. Held while the dump waits for answers; never taken
  // by registration, so threads start and end during a dump.
  Mutex dump_mu;
  uint64_t seq GUARDED_BY(dump_mu) = 0;
  CondVar released;  // a dump let go of its slots (waited on with slots_mu)
  std::vector<Slot*> slots GUARDED_BY(slots_mu);
};

Registry& GetRegistry() {
  static Registry* r = new Registry;  // never freed: threads leave during exit
  return *r;
}

// Posted by each handler that answered. Never destroyed, so a late answer to
// a dump that gave up still posts to valid memory (the next dump drains it).
sem_t answers;

int DumpSignal() { return SIGRTMIN + 4; }

void Handler(int, siginfo_t*, void*) {
  const int saved_errno = errno;
  Slot* s = this_slot.load(std::memory_order_acquire);
  if (s != nullptr) {
    const uint64_t req = s->request.load(std::memory_order_acquire);
    if (req != s->answered.load(std::memory_order_relaxed)) {
      s->frame_count = backtrace(s->frames, kMaxFrames);
      s->answered.store(req, std::memory_order_release);
      sem_post(&answers);
    }
  }
  errno = saved_errno;
}

void Install() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The first backtrace loads the unwinder (which allocates): do it here,
    // never in the handler.
    void* warm[2];
    backtrace(warm, 2);
    if (sem_init(&answers, 0, 0) != 0) Fatal("stackdump: sem_init failed");
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = &Handler;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    if (sigaction(DumpSignal(), &sa, nullptr) != 0) Fatal("stackdump: sigaction failed");
  });
}

std::string ThreadName() {
  char name[kNameSize] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// "path(mangled+0x1f) [0x...]" becomes "demangled+0x1f (path)"; a frame
// without a symbol keeps "path(+0x1f)".
std::string Symbol(const char* raw) {
  std::string_view s(raw);
  if (auto bracket = s.rfind(" ["); bracket != std::string_view::npos) s = s.substr(0, bracket);
  const size_t open = s.find('(');
  const size_t plus = s.find('+', open == std::string_view::npos ? 0 : open);
  const size_t close = s.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::string(s);
  const size_t name_end = plus != std::string_view::npos && plus < close ? plus : close;
  const std::string mangled(s.substr(open + 1, name_end - open - 1));
  if (mangled.empty()) return std::string(s);
  std::string out = Demangle(mangled.c_str());
  out.append(s.substr(name_end, close - name_end));  // "+0x1f", if any
  out.append(" (").append(s.substr(0, open)).append(")");
  return out;
}

void AppendFrames(std::string& out, void* const* frames, int n) {
  char** syms = backtrace_symbols(frames, n);
  for (int i = 0; i < n; ++i) {
    out += Sprintf("  #%d %p %s\n", i, frames[i], syms != nullptr ? Symbol(syms[i]) : std::string("?"));
  }
  std::free(syms);
}

struct Captured {
  pid_t tid;
  std::string name;
  bool answered;
  std::vector<void*> frames;
};

timespec MonotonicAfter(Duration d) {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const int64_t ns = static_cast<int64_t>(ts.tv_nsec) + std::max<int64_t>(d.Nanoseconds(), 0);
  ts.tv_sec += static_cast<time_t>(ns / 1000000000);
  ts.tv_nsec = static_cast<long>(ns % 1000000000);
  return ts;
}

}  // namespace

ThreadRegistration::ThreadRegistration(std::string_view name) : owner_(false) {
  if (this_slot.load(std::memory_order_relaxed) != nullptr) return;
  Install();
  auto* s = new Slot;
  s->thread = pthread_self();
  s->tid = gettid();
  const size_t n = std::min(name.size(), kNameSize - 1);
  std::memcpy(s->name, name.data(), n);
  s->name[n] = '\0';
  Registry& r = GetRegistry();
  MutexLock lock(slots_mu);
  r.slots.push_back(s);
  this_slot.store(s, std::memory_order_release);
  owner_ = true;
}

ThreadRegistration::~ThreadRegistration() {
  if (!owner_) return;
  Slot* s = this_slot.load(std::memory_order_relaxed);
  {
    Registry& r = GetRegistry();
    MutexLock lock(slots_mu);
    r.slots.erase(std::find(r.slots.begin(), r.slots.end(), s));
    // A dump that signalled this thread may still read the slot (and this
    // thread answers while it waits here).
    r.released.Wait(slots_mu, [&]() REQUIRES(slots_mu) { return s->users == 0; });
    this_slot.store(nullptr, std::memory_order_release);
  }
  // A late signal now finds no slot; one that came before has finished (it
  // ran on this thread).
  delete s;
}

std::string DumpCurrentThread() {
  void* frames[kMaxFrames];
  const int n = backtrace(frames, kMaxFrames);
  Slot* self = this_slot.load(std::memory_order_relaxed);
  std::string out = Sprintf("thread %d %q (current):\n", static_cast<int>(gettid()),
                            self != nullptr ? std::string(self->name) : ThreadName());
  AppendFrames(out, frames, n);
  return out;
}

std::string DumpThreads(Duration timeout) {
  Install();
  std::string out = DumpCurrentThread();
  std::vector<Captured> captured;
  Registry& r = GetRegistry();
  {
    MutexLock dump_lock(r.dump_mu);
    const uint64_t seq = ++r.seq;
    while (sem_trywait(&answers) == 0) {
    }  // answers that came too late for an earlier dump
    Slot* self = this_slot.load(std::memory_order_relaxed);
    std::vector<Slot*> held;
    {
      MutexLock lock(slots_mu);
      for (Slot* s : r.slots) {
        if (s == self) continue;
        ++s->users;
        held.push_back(s);
      }
    }
    std::vector<Slot*> asked;
    for (Slot* s : held) {
      s->request.store(seq, std::memory_order_release);
      if (pthread_kill(s->thread, DumpSignal()) == 0) asked.push_back(s);
    }
    const timespec deadline = MonotonicAfter(timeout);
    for (;;) {
      const bool all = std::all_of(asked.begin(), asked.end(), [seq](Slot* s) {
        return s->answered.load(std::memory_order_acquire) == seq;
      });
      if (all) break;
      if (sem_clockwait(&answers, CLOCK_MONOTONIC, &deadline) != 0 && errno == ETIMEDOUT) break;
    }
    for (Slot* s : held) {
      Captured c{s->tid, s->name, s->answered.load(std::memory_order_acquire) == seq, {}};
      if (c.answered) c.frames.assign(s->frames, s->frames + s->frame_count);
      captured.push_back(std::move(c));
    }
    MutexLock lock(slots_mu);
    for (Slot* s : held) --s->users;
    r.released.SignalAll();
  }
  for (const Captured& c : captured) {
    out += Sprintf("\nthread %d %q:\n", static_cast<int>(c.tid), c.name);
    if (!c.answered) {
      out += "  (no answer)\n";
      continue;
    }
    AppendFrames(out, c.frames.data(), static_cast<int>(c.frames.size()));
  }
  return out;
}

size_t RegisteredThreads() {
  Registry& r = GetRegistry();
  MutexLock lock(slots_mu);
  return r.slots.size();
}

}  // namespace vd::platform::stackdump
