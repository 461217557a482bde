#include "platform/netstack/core.h"

#include <sys/random.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <lwip/def.h>
#include <lwip/init.h>
#include <lwip/ip_addr.h>
#include <lwip/netif.h>
#include <lwip/priv/tcp_priv.h>
#include <lwip/tcp.h>
#include <lwip/timeouts.h>
#include <lwip/udp.h>

#include "platform/checksum/checksum.h"
#include "platform/netstack/state.h"
#include "platform/sync/spin.h"
#include "platform/syncpoint/syncpoint.h"

namespace vd::platform::netstack {
namespace {

uint32_t ReadMicroseconds() {
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// The microsecond clock as the current job sees it (Core::ClockMoved).
// Per thread, so that only the core thread's loop ever keeps a value: every
// other thread leaves on false and reads the clock at each call.
struct JobClock {
  bool on = false;     // the thread is the core thread
  bool valid = false;  // us was read during the current job
  uint32_t us = 0;
};
thread_local JobClock job_clock;

}  // namespace

void Core::ClockMoved() { job_clock.valid = false; }

Core& Core::Get() {
  // Never destroyed: the engine's state is process-wide and its thread may
  // still be waiting when static destructors run.
  static Core* core = [] {
    auto* made = new Core();
    // At exit, the work queued so far finishes before static destructors run:
    // a connection closed just before exit must not copy an error value that
    // is already destroyed. The handler runs before those destructors because
    // it is registered after the statics were made.
    std::atexit([] { Get().Run([] {}); });
    return made;
  }();
  return *core;
}

Core::Core() {
  std::thread t([this] { Loop(); });
  id_.store(t.get_id(), std::memory_order_relaxed);
  t.detach();
}

void Core::Post(Job fn) {
  bool first;
  {
    MutexLock l(mu_);
    jobs_.push_back(std::move(fn));
    first = jobs_.size() == 1;
    has_jobs_.store(true, std::memory_order_release);
  }
  // After the lock (the core lives as long as the process): the woken core
  // thread takes the jobs without waiting for this thread to let go.
  if (first) cv_.Signal();
}

void Core::Run(const Job& fn) {
  if (OnCoreThread()) {
    fn();
    return;
  }
  struct Done {
    Mutex mu;
    CondVar cv;
    bool done GUARDED_BY(mu) = false;
  };
  auto d = std::make_shared<Done>();
  Post([d, &fn] {
    fn();
    MutexLock l(d->mu);
    d->done = true;
    d->cv.SignalAll();
  });
  // fn is queued behind the jobs before it; its caller has not waited yet.
  SyncPoint("netstack::Core::Run queued");
  MutexLock l(d->mu);
  d->cv.Wait(d->mu, [&]() REQUIRES(d->mu) { return d->done; });
}

void Core::MarkOutput(std::shared_ptr<StackState> s) { dirty_.push_back(std::move(s)); }

void Core::FlushOutputs() {
  // A stack's Output may be called while it queues more (it runs no engine
  // code), so the list is swapped out first.
  while (!dirty_.empty()) {
    std::vector<std::shared_ptr<StackState>> d;
    d.swap(dirty_);
    for (auto& s : d) s->FlushOutput();
  }
}

void Core::Loop() {
  while (id_.load(std::memory_order_relaxed) != std::this_thread::get_id()) std::this_thread::yield();
  lwip_init();
  job_clock.on = true;
  std::vector<Job> batch;
  auto timers_run = std::chrono::steady_clock::now();
  for (;;) {
    u32_t sleep_ms = sys_timeouts_sleeptime();
    // A busy flow's next batch (from a receive task, or a writer's data)
    // usually comes within microseconds: a short busy-poll takes it without
    // a sleep and a wake-up.
    if (sleep_ms != 0) (void)SpinFor(kJobSpin, [this] { return has_jobs_.load(std::memory_order_acquire); });
    {
      MutexLock l(mu_);
      if (jobs_.empty()) {
        if (sleep_ms == SYS_TIMEOUTS_SLEEPTIME_INFINITE) {
          cv_.Wait(mu_, [&]() REQUIRES(mu_) { return !jobs_.empty(); });
        } else if (sleep_ms > 0) {
          cv_.WaitUntil(mu_, std::chrono::steady_clock::now() + std::chrono::milliseconds(sleep_ms),
                        [&]() REQUIRES(mu_) { return !jobs_.empty(); });
        }
      }
      batch.swap(jobs_);
      has_jobs_.store(false, std::memory_order_relaxed);
    }
    for (auto& job : batch) {
      ClockMoved();
      job();
      FlushOutputs();
    }
    batch.clear();
    // What arrived while the batch ran (acknowledgements among it) goes
    // first: a loss timer must not expire for an acknowledgement that is
    // already here. Under a steady stream of jobs the timers still run
    // within kTimersLate.
    const auto now = std::chrono::steady_clock::now();
    if (now - timers_run < kTimersLate && JobsPending()) continue;
    timers_run = now;
    ClockMoved();
    sys_check_timeouts();
    FlushOutputs();
  }
}

bool Core::JobsPending() {
  MutexLock l(mu_);
  return !jobs_.empty();
}

void ToEngine(const net::Addr& a, void* out) {
  auto* ip = static_cast<ip_addr_t*>(out);
  if (a.Is4()) {
    auto b = a.As4();
    uint32_t v;
    std::memcpy(&v, b.data(), 4);
    ip_addr_set_ip4_u32_val(*ip, v);
    IP_SET_TYPE_VAL(*ip, IPADDR_TYPE_V4);
  } else {
    auto b = a.As16();
    uint32_t w[4];
    std::memcpy(w, b.data(), 16);
    IP_ADDR6(ip, w[0], w[1], w[2], w[3]);
    ip6_addr_clear_zone(ip_2_ip6(ip));
  }
}

net::Addr FromEngine(const void* in) {
  const auto* ip = static_cast<const ip_addr_t*>(in);
  if (IP_IS_V4(ip)) {
    std::array<uint8_t, 4> b;
    uint32_t v = ip4_addr_get_u32(ip_2_ip4(ip));
    std::memcpy(b.data(), &v, 4);
    return net::Addr::From4(b);
  }
  std::array<uint8_t, 16> b;
  std::memcpy(b.data(), ip_2_ip6(ip)->addr, 16);
  return net::Addr::From16(b);
}

EngineObjects CountEngineObjects() {
  EngineObjects o;
  Core::Get().Run([&] {
    for (tcp_pcb* p = tcp_active_pcbs; p; p = p->next) o.TCPControlBlocks++;
    for (tcp_pcb* p = tcp_tw_pcbs; p; p = p->next) o.TCPControlBlocks++;
    for (tcp_pcb_listen* p = tcp_listen_pcbs.listen_pcbs; p; p = p->next) o.TCPControlBlocks++;
    for (udp_pcb* p = udp_pcbs; p; p = p->next) o.UDPControlBlocks++;
    struct netif* n;
    NETIF_FOREACH(n) o.Interfaces++;
  });
  return o;
}

}  // namespace vd::platform::netstack

using vd::platform::netstack::Core;

extern "C" {

u32_t sys_now(void) {
  return static_cast<u32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count());
}

uint32_t vd_netstack_now_us(void) {
  auto& c = vd::platform::netstack::job_clock;
  if (c.valid) return c.us;
  const uint32_t us = vd::platform::netstack::ReadMicroseconds();
  if (c.on) {
    c.us = us;
    c.valid = true;
  }
  return us;
}

void vd_netstack_platform_assert(const char* message, const char* file, int line) {
  std::fprintf(stderr, "netstack: engine assertion failed at %s:%d: %s\n", file, line, message);
  std::abort();
}

uint32_t vd_netstack_random(void) {
  uint32_t v = 0;
  while (getrandom(&v, sizeof v, 0) != static_cast<ssize_t>(sizeof v)) {
  }
  return v;
}

uint16_t vd_netstack_chksum(const void* data, int len) {
  // The platform's sum is of big-endian words; the stack wants them as the
  // host loads them (the same sum, byte-swapped on a little-endian host).
  auto b = std::span(static_cast<const uint8_t*>(data), static_cast<size_t>(len));
  return lwip_htons(vd::platform::checksum::Checksum(b, 0));
}

uint16_t vd_netstack_chksum_copy(void* dst, const void* src, uint16_t len) {
  auto from = std::span(static_cast<const uint8_t*>(src), len);
  return lwip_htons(vd::platform::checksum::CopyAndChecksum(std::span(static_cast<uint8_t*>(dst), len), from, 0));
}

void vd_netstack_assert_core(void) {
  if (!Core::Get().OnCoreThread()) vd_netstack_platform_assert("engine called off the core thread", __FILE__, __LINE__);
}

// Packets leave through the netif that holds their source address, whichever
// stack it belongs to; without a source the engine's own rules apply.
struct netif* vd_netstack_route4(const ip4_addr_t* src, const ip4_addr_t* /*dest*/) {
  if (src == nullptr || ip4_addr_isany(src)) return nullptr;
  struct netif* n;
  NETIF_FOREACH(n) {
    if (ip4_addr_cmp(netif_ip4_addr(n), src)) return n;
  }
  return nullptr;
}

struct netif* vd_netstack_route6(const ip6_addr_t* src, const ip6_addr_t* /*dest*/) {
  if (src == nullptr || ip6_addr_isany(src)) return nullptr;
  struct netif* n;
  NETIF_FOREACH(n) {
    for (int i = 0; i < LWIP_IPV6_NUM_ADDRESSES; i++) {
      if (ip6_addr_isvalid(netif_ip6_addr_state(n, i)) && ip6_addr_cmp_zoneless(src, netif_ip6_addr(n, i))) return n;
    }
  }
  return nullptr;
}

}  // extern "C"
