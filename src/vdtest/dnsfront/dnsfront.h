// FrontEnd: serves a DNS manager on 127.0.0.1 over UDP and TCP on one port,
// standing in for the userspace TCP/IP stack in tests and benchmarks: each
// UDP datagram is answered as Query answers it (family "udp") and its answer
// goes back to the sender; each TCP connection goes to HandleTCPConn.
//
// The UDP threads share one socket (no other socket, of this process or
// another, can share its port), with a receive buffer of 4 MiB: one thread
// at a time waits on it, and each answers in batches: one receive of up
// to 64 datagrams, the local names answered by the thread's own
// resolver::LocalAnswerer into buffers it keeps, the other names forwarded
// through the manager (inline, as the real path waits for them too), one
// send of every answer. Once warm, a batch of local answers allocates
// nothing and takes no lock per query. A query the manager refuses gets no
// answer, as on the real path.
//
// Close stops everything and waits for every thread and connection; the
// destructor closes too.
#pragma once

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "net/dns/manager.h"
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
  void ServeUDP();
  void ServeTCP() EXCLUDES(mu_);

  std::shared_ptr<dns::Manager> m_;
  std::unique_ptr<platform::net::UDPConn> udp_;  // shared by the UDP threads
  std::unique_ptr<platform::net::Listener> tcp_;
  uint16_t port_ = 0;
  std::atomic<int> tcp_accepted_{0};
  std::vector<std::thread> threads_;
  platform::WaitGroup conns_wg_;
  platform::Mutex mu_;
  bool closed_ GUARDED_BY(mu_) = false;
  std::vector<std::shared_ptr<platform::net::Conn>> conns_ GUARDED_BY(mu_);
};

}  // namespace vd::vdtest
