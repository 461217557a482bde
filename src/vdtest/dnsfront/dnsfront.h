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
// The other names are handed off, so that the thread reads on, to the
// manager's ForwardAsync: the usual forward waits on the forwarder's reactor
// thread, not on a task, and its answer is sent from there; at most 240
// forwards are in flight (a thread that finds that many waits for room,
// and the queries behind wait in the socket's buffer). The forwarded
// answers that one pass of a reactor thread completes leave together, in
// sends of up to 64, at the end of the pass; an answer completed elsewhere
// leaves at once. The threads that send forwarded answers each keep to one
// of as many duplicates of the socket's descriptor as there are UDP
// threads, so that the reactor threads do not wait on one another's sends
// (a socket's sends are serialised per descriptor). Once warm, a batch of
// local answers allocates nothing and takes no lock per query. A query the
// manager refuses gets no answer, as on the real path.
//
// Close stops everything, ends the forwards in flight and waits for every
// thread, completion and connection; the destructor closes too.
#pragma once

#include <atomic>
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
  // Starts forwarding q, whose answer goes to from, once fewer than the
  // most are in flight.
  void HandOff(const platform::Context& ctx, std::span<const uint8_t> q, platform::net::AddrPort from)
      EXCLUDES(mu_);
  // n forwards are over.
  void Forwarded(int n) EXCLUDES(mu_);
  // A forward is over, answered with a (to go to `to`) or not: kept in the
  // thread's batch, which leaves at the end of the reactor's pass.
  void Done(platform::Result<std::vector<uint8_t>> a, platform::net::AddrPort to);
  // Sends the thread's batch and counts its forwards over.
  static void Flush();
  void ServeTCP() EXCLUDES(mu_);

  std::shared_ptr<dns::Manager> m_;
  std::unique_ptr<platform::net::UDPConn> udp_;  // shared by the UDP threads
  // The forwarded answers' senders: the same socket through descriptors of
  // their own, closed with udp_.
  std::vector<std::unique_ptr<platform::net::UDPConn>> writers_;
  std::unique_ptr<platform::net::Listener> tcp_;
  uint16_t port_ = 0;
  std::atomic<int> tcp_accepted_{0};
  std::vector<std::thread> threads_;
  platform::WaitGroup conns_wg_;
  // The forwards' context, cancelled by Close; each UDP thread forwards
  // under a child of its own, so that the threads do not share one lock to
  // join and leave it, query after query.
  platform::Context ctx_;
  platform::CancelFunc cancel_;
  platform::Mutex mu_;
  bool closed_ GUARDED_BY(mu_) = false;
  std::atomic<int> in_flight_{0};  // forwards started and not over
  std::atomic<int> waiters_{0};    // threads waiting on room_ (counted under mu_)
  std::atomic<bool> woken_{false};  // a waiter was signalled and has not run yet
  platform::CondVar room_;         // forwards are over, or Close began
  std::vector<std::shared_ptr<platform::net::Conn>> conns_ GUARDED_BY(mu_);

  // The forwards that ended on this thread and are not yet counted over,
  // all of one front end (its owner), with the answers to send for them.
  struct Batch {
    DNSFrontEnd* owner = nullptr;
    int ended = 0;
    bool deferred = false;  // a Flush waits for the pass's end
    std::vector<std::vector<uint8_t>> answers;
    std::vector<platform::net::AddrPort> to;
    std::vector<platform::net::Message> msgs;
  };
  static thread_local Batch batch_;
};

}  // namespace vd::vdtest
