// Pinger: ICMP echo requests to IPv4 and IPv6 hosts and the round-trip time
// of their replies.
//
// A Pinger keeps at most one socket per kind ("ip4:icmp", "ip6:icmp", or the
// datagram kinds "udp4", "udp6" when Unprivileged), opened on first need
// through the caller's ListenPacketer, each with one reader task that matches
// replies to outstanding requests by identifier, sequence number and
// payload. Sockets and readers live until Close (or until a socket fails),
// whatever becomes of the context of the Send that opened them, so
// overlapping Sends to one kind of host all get their replies.
//
// Send may be called from many tasks at once. Close fails the Sends still
// waiting with "use of closed network connection" (platform::net::ErrClosed)
// and waits for the readers; the destructor closes too.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/chan/chan.h"
#include "platform/context/context.h"
#include "platform/error/error.h"
#include "platform/net/addr.h"
#include "platform/net/conn.h"
#include "platform/net/dial.h"
#include "platform/sync/mutex.h"
#include "platform/task/task.h"
#include "platform/time/time.h"
#include "types/logger/logger.h"

namespace vd::ping {

using platform::Context;
using platform::Duration;
using platform::Error;
using platform::Result;
using platform::Time;
using platform::net::Addr;
using platform::net::PacketConn;

// Opens the pinger's sockets, so that the caller decides how they are bound.
class ListenPacketer {
 public:
  virtual ~ListenPacketer() = default;
  virtual Result<std::unique_ptr<PacketConn>> ListenPacket(const Context& ctx, std::string_view network,
                                                           std::string_view address) = 0;
};

// A ListenPacketer over a listen configuration (a plain one, or one whose
// socket hook binds by the network monitor's rules).
std::shared_ptr<ListenPacketer> FromListenConfig(platform::net::ListenConfig lc);

class Pinger {
 public:
  // A pinger with a random echo identifier; no socket is opened yet. The
  // context is not used. A null logf logs to the process's standard log.
  static std::unique_ptr<Pinger> New(const Context& ctx, logger::Logf logf, std::shared_ptr<ListenPacketer> lp);
  ~Pinger();
  Pinger(const Pinger&) = delete;
  Pinger& operator=(const Pinger&) = delete;

  // Set before the first Send. Unprivileged: datagram ICMP sockets (the
  // kernel sets the identifier, so replies are not matched by it).
  bool Unprivileged = false;
  // Log why replies were discarded.
  bool Verbose = false;

  // Sends one echo request with data as payload and waits for its reply or
  // the end of ctx: the time from sending to the reply, or the error of the
  // socket, of the write ("conn.WriteTo: got %v; want %v" when short) or of
  // the context.
  Result<Duration> Send(const Context& ctx, const Addr& dest, std::span<const uint8_t> data) EXCLUDES(mu_);

  // Closes the sockets, waits for the readers and fails the outstanding
  // Sends; the joined errors of closing the sockets.
  Error Close() EXCLUDES(mu_);

  // The echo identifier of every request (for tests and logs).
  uint16_t ID() const { return id_; }

 private:
  // A reply's arrival time, or closed when Close abandoned the request.
  struct Reply {
    Time t;
    bool closed = false;
  };
  struct Outstanding {
    platform::Chan<Reply> ch{1};
    std::vector<uint8_t> data;
  };

  Pinger(logger::Logf logf, std::shared_ptr<ListenPacketer> lp, uint16_t id);
  Result<std::shared_ptr<PacketConn>> GetConnLocked(const Context& ctx, const std::string& kind) REQUIRES(mu_);
  void Run(std::shared_ptr<PacketConn> conn, std::string kind) EXCLUDES(mu_);
  void HandleResponse(std::span<const uint8_t> b, Time t, const std::string& kind) EXCLUDES(mu_);
  template <class... A>
  void Vlogf(std::string_view format, const A&... args) const {
    if (Verbose) logf_(format, args...);
  }

  const logger::Logf logf_;
  const std::shared_ptr<ListenPacketer> lp_;
  const uint16_t id_;
  std::atomic<bool> closed_{false};
  platform::WaitGroup wg_;

  platform::Mutex mu_;
  std::map<std::string, std::shared_ptr<PacketConn>> conns_ GUARDED_BY(mu_);
  uint16_t seq_ GUARDED_BY(mu_) = 0;
  std::unordered_map<uint16_t, std::shared_ptr<Outstanding>> pings_ GUARDED_BY(mu_);
};

}  // namespace vd::ping
