// FrontEnd: serves a DNS manager on 127.0.0.1 over UDP and TCP on one port,
// standing in for the userspace TCP/IP stack in tests and benchmarks: each
// UDP datagram is answered as Query answers it (family "udp") and its answer
// goes back to the sender; each TCP connection goes to HandleTCPConn.
//
// The UDP threads share one socket (no other socket, of this process or
// another, can share its port), with a receive buffer of 4 MiB: one thread
// at a time waits on it, and each answers in batches: one receive of up
// to 64 datagrams, the local names answered by the thread's own
// resolver::LocalAnswerer into buffers it keeps, one send of every answer.
// The other names are handed off, so that the thread reads on, to tasks
// that forward them through the manager, one query at a time each, and
// send each answer when they have it: a new task starts when the idle ones
// cannot take every query waiting, up to 240, and at most 240 queries wait
// (a thread that finds the queue full waits for room). A task that is done
// takes the next query waiting; the reading thread wakes an idle task only
// when no wake is on its way, and a task that takes a query wakes the next
// while more queries wait than wakes are on their way, so the reading
// thread seldom pays for a wake-up and, under load, no query costs one. Forwarded answers
// are queued for sending: the task that finds no send under way sends what
// is queued, in batches of up to 64, while the others go back to their next
// query, so the tasks do not queue on the socket one answer each. Once
// warm, a batch of local answers
// allocates nothing and takes no lock per query. A query the manager
// refuses gets no answer, as on the real path.
//
// Close stops everything, ends the forwards in flight and waits for every
// thread, task and connection; the destructor closes too.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <span>
#include <thread>
#include <vector>

#include "net/dns/manager.h"
#include "platform/context/context.h"
#include "platform/net/conn.h"
#include "platform/net/udp.h"
#include "platform/sync/mutex.h"
#include "platform/task/task.h"

namespace vd::vdtest {

class DNSFrontEnd {
 public:
  static platform::Result<std::unique_ptr<DNSFrontEnd>> Start(std::shared_ptr<dns::Manager> m, int udp_threads = 2);
  ~DNSFrontEnd();

  uint16_t Port() const { return port_; }
  // TCP connections accepted so far.
  int TCPConnections() const { return tcp_accepted_.load(); }
  void Close() EXCLUDES(mu_);

 private:
  DNSFrontEnd() = default;
  void ServeUDP() EXCLUDES(mu_);
  // Queues q (copied) for a forwarding task, which sends its answer to from.
  void HandOff(std::span<const uint8_t> q, platform::net::AddrPort from) EXCLUDES(mu_);
  // One forwarding task: until Close, takes the next query and forwards it.
  void Forward() EXCLUDES(mu_);
  // When wanted and a task is idle: counts one idle task woken (the caller
  // signals queued_ after unlocking) and says so.
  bool WakeNextLocked(bool wanted) REQUIRES(mu_);
  // Queues a forwarded answer to `to` and, when no other task is sending,
  // sends every answer queued until none is left.
  void Answer(std::vector<uint8_t> a, platform::net::AddrPort to) EXCLUDES(out_mu_);
  void ServeTCP() EXCLUDES(mu_);

  std::shared_ptr<dns::Manager> m_;
  std::unique_ptr<platform::net::UDPConn> udp_;  // shared by the UDP threads
  std::unique_ptr<platform::net::Listener> tcp_;
  uint16_t port_ = 0;
  std::atomic<int> tcp_accepted_{0};
  std::vector<std::thread> threads_;
  platform::WaitGroup conns_wg_;
  platform::WaitGroup forwards_wg_;
  // The forwards' context, cancelled by Close.
  platform::Context ctx_;
  platform::CancelFunc cancel_;
  platform::Mutex mu_;
  bool closed_ GUARDED_BY(mu_) = false;
  struct Pending {
    std::vector<uint8_t> query;
    platform::net::AddrPort from;
  };
  std::deque<Pending> pending_ GUARDED_BY(mu_);
  int forwarders_ GUARDED_BY(mu_) = 0;       // forwarding tasks started
  int idle_forwarders_ GUARDED_BY(mu_) = 0;  // of those, waiting and not yet woken
  int wakeups_ GUARDED_BY(mu_) = 0;          // wakes sent that no task has taken yet
  platform::CondVar queued_;  // a query was queued, or Close began
  platform::CondVar room_;    // a query was taken, or Close began
  std::vector<std::shared_ptr<platform::net::Conn>> conns_ GUARDED_BY(mu_);

  // Forwarded answers waiting to be sent, and whether a task sends them.
  platform::Mutex out_mu_;
  struct Outgoing {
    std::vector<uint8_t> answer;
    platform::net::AddrPort to;
  };
  std::vector<Outgoing> outgoing_ GUARDED_BY(out_mu_);
  bool sending_ GUARDED_BY(out_mu_) = false;
};

}  // namespace vd::vdtest
