// PxPGateway: a NAT-PMP and PCP gateway for the port mapper's tests, on one
// UDP socket. It answers the public-address, mapping and ANNOUNCE requests
// and the deletes, as the test scripts it: which protocols answer, result
// codes, epoch, granted lifetime, a wrong nonce, replies cut short, replies
// sent from another address, replies held back until the test lets them go
// (in any order). It records every request and keeps a table of the
// mappings it granted, so a test can see what the client asked and
// released. With a DNAT hook (NFTDNAT, in a namespace) each grant becomes
// a forwarding rule and each delete removes it.
//
//   vdtest::PxPGateway gw;
//   ASSERT_FALSE(gw.Start());                 // 127.0.0.1, a free port
//   cfg.TestPxPPort = gw.Addr().Port();
//   gw.SetPCP(false);                         // NAT-PMP only
//   EXPECT_TRUE(vdtest::WaitUntil([&] { return gw.Count(PxPGateway::kPMPDelete) == 1; }));
//
// Thread-safe; Close (also from the destructor) stops the reader and waits
// for it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/error/error.h"
#include "platform/net/conn.h"
#include "platform/sync/mutex.h"

namespace vd::vdtest {

using platform::Error;
using platform::net::Addr;
using platform::net::AddrPort;

class PxPGateway {
 public:
  enum Kind {
    kPMPPublicAddr,
    kPMPMap,
    kPMPDelete,
    kPCPAnnounce,
    kPCPMap,
    kPCPDelete,
    kOther,
  };
  struct Request {
    Kind kind = kOther;
    AddrPort from;
    std::vector<uint8_t> bytes;
  };
  // A mapping the gateway holds: who asked, for which port, and what it
  // gave.
  struct Grant {
    AddrPort internal;
    uint16_t external = 0;
    uint32_t lifetime = 0;
    bool pcp = false;
  };
  // Called (on the reader) for each new grant and each removal.
  struct DNATHooks {
    std::function<void(const Grant&)> add;
    std::function<void(const Grant&)> remove;
  };

  // Listens on addr; "127.0.0.1:0" picks a free loopback port.
  explicit PxPGateway(std::string addr = "127.0.0.1:0") : listen_(std::move(addr)) {}
  ~PxPGateway() { Close(); }
  PxPGateway(const PxPGateway&) = delete;
  PxPGateway& operator=(const PxPGateway&) = delete;

  Error Start();
  void Close();
  AddrPort Addr() const { return addr_; }

  // What it answers (both by default).
  void SetPMP(bool on) EXCLUDES(mu_);
  void SetPCP(bool on) EXCLUDES(mu_);
  void SetPMPResult(uint16_t code) EXCLUDES(mu_);       // public address and mapping answers
  void SetPCPAnnounceResult(uint8_t code) EXCLUDES(mu_);
  void SetPCPMapResult(uint8_t code) EXCLUDES(mu_);
  void SetEpoch(uint32_t seconds) EXCLUDES(mu_);         // 1000 by default
  void SetPublicAddr(platform::net::Addr ip) EXCLUDES(mu_);  // 203.0.113.1 by default
  // The lifetime granted; 0: the one asked for.
  void SetLifetime(uint32_t seconds) EXCLUDES(mu_);
  // PCP answers carry a nonce other than the request's.
  void SetWrongNonce(bool on) EXCLUDES(mu_);
  // Replies are cut to n bytes (0: whole).
  void SetTruncate(size_t n) EXCLUDES(mu_);
  // Replies leave from this address instead (a socket the gateway opens).
  Error SetReplySource(const AddrPort& from) EXCLUDES(mu_);
  // Held replies wait until FlushHeld; the requests are recorded at once.
  void SetHold(bool on) EXCLUDES(mu_);
  size_t HeldCount() EXCLUDES(mu_);
  // Sends the held replies, last first when reverse.
  void FlushHeld(bool reverse = false) EXCLUDES(mu_);
  void SetDNATHooks(DNATHooks hooks) EXCLUDES(mu_);
  // Requests of kind k are answered with these bytes instead.
  void SetReply(Kind k, std::vector<uint8_t> bytes) EXCLUDES(mu_);

  // Sends bytes to to from the gateway's own socket.
  Error Send(std::span<const uint8_t> bytes, const AddrPort& to);

  std::vector<Request> Requests() EXCLUDES(mu_);
  int Count(Kind k) EXCLUDES(mu_);
  std::vector<Grant> Grants() EXCLUDES(mu_);

 private:
  struct held {
    std::vector<uint8_t> bytes;
    AddrPort to;
  };
  void Serve();
  // The reply to one request, or none; updates the grants.
  std::optional<std::vector<uint8_t>> Answer(std::span<const uint8_t> req, const AddrPort& from, Kind* kind)
      REQUIRES(mu_);
  void Reply(std::vector<uint8_t> bytes, const AddrPort& to) REQUIRES(mu_);

  const std::string listen_;
  std::unique_ptr<platform::net::PacketConn> conn_;
  AddrPort addr_;
  std::thread reader_;

  platform::Mutex mu_;
  bool closed_ GUARDED_BY(mu_) = false;
  bool pmp_ GUARDED_BY(mu_) = true;
  bool pcp_ GUARDED_BY(mu_) = true;
  uint16_t pmpResult_ GUARDED_BY(mu_) = 0;
  uint8_t pcpAnnounceResult_ GUARDED_BY(mu_) = 0;
  uint8_t pcpMapResult_ GUARDED_BY(mu_) = 0;
  uint32_t epoch_ GUARDED_BY(mu_) = 1000;
  platform::net::Addr publicAddr_ GUARDED_BY(mu_);
  uint32_t lifetime_ GUARDED_BY(mu_) = 0;
  bool wrongNonce_ GUARDED_BY(mu_) = false;
  size_t truncate_ GUARDED_BY(mu_) = 0;
  std::unique_ptr<platform::net::PacketConn> replyFrom_ GUARDED_BY(mu_);
  bool hold_ GUARDED_BY(mu_) = false;
  std::vector<held> held_ GUARDED_BY(mu_);
  DNATHooks hooks_ GUARDED_BY(mu_);
  std::map<Kind, std::vector<uint8_t>> replies_ GUARDED_BY(mu_);
  std::vector<Request> requests_ GUARDED_BY(mu_);
  uint16_t nextPort_ GUARDED_BY(mu_) = 40000;
  // By internal address and port.
  std::map<AddrPort, Grant> grants_ GUARDED_BY(mu_);
};

// Hooks that keep one nftables DNAT element per grant in namespace ns: a
// datagram reaching wanIP at the grant's external port goes to its
// internal address and port. Installs the table "pxpgw" on first use.
PxPGateway::DNATHooks NFTDNAT(const std::string& ns, const std::string& wanIf);

}  // namespace vd::vdtest
