// What the port mapper's tests and benchmarks share: a peer that reaches the
// client's internals, and a harness of a client on a fake clock whose
// gateway is a NAT-PMP/PCP fixture and a scripted UPnP device on loopback.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "net/netmon/monitor.h"
#include "net/portmapper/portmapper.h"
#include "platform/sync/mutex.h"
#include "util/eventbus/eventbus.h"
#include "vdtest/clock/fake_clock.h"
#include "vdtest/loglines/loglines.h"
#include "vdtest/pxpgateway/pxpgateway.h"
#include "vdtest/upnpresponder/upnpresponder.h"

namespace vd::portmapper {

class ClientTestPeer {
 public:
  static Result<Client::created> createOrGetMapping(Client& c, const Context& ctx) {
    return c.createOrGetMapping(ctx);
  }
  // One creation on the caller's thread, as the creation task runs it.
  static void createMapping(Client& c) {
    {
      platform::MutexLock l(c.mu_);
      c.runningCreate_ = true;
    }
    c.createMapping();
  }
  static bool runningCreate(Client& c) {
    platform::MutexLock l(c.mu_);
    return c.runningCreate_;
  }
  // Stores m as the current mapping, as if made with the gateway gw and the
  // own address self (so that the next lookup changes nothing).
  static void setMapping(Client& c, std::shared_ptr<const mapping> m, Addr gw, Addr self) {
    platform::MutexLock l(c.mu_);
    c.lastGW_ = gw;
    c.lastMyIP_ = self;
    c.mapping_ = std::move(m);
  }
  static std::shared_ptr<const mapping> currentMapping(Client& c) {
    platform::MutexLock l(c.mu_);
    return c.mapping_;
  }
  static std::vector<uPnPDiscoResponse> uPnPMetas(Client& c) {
    platform::MutexLock l(c.mu_);
    return c.uPnPMetas_;
  }
  static void setMetas(Client& c, std::vector<uPnPDiscoResponse> metas) {
    platform::MutexLock l(c.mu_);
    c.uPnPMetas_ = std::move(metas);
  }
  static Time lastProbe(Client& c) {
    platform::MutexLock l(c.mu_);
    return c.lastProbe_;
  }
  static uint16_t localPort(Client& c) {
    platform::MutexLock l(c.mu_);
    return c.localPort_;
  }
  static void waitReleases(Client& c) { c.releases_.Wait(); }
  static std::pair<AddrPort, bool> getUPnPPortMapping(Client& c, const Context& ctx, const Addr& gw,
                                                      const AddrPort& internal, uint16_t prevPort) {
    return c.getUPnPPortMapping(ctx, gw, internal, prevPort);
  }
};

// A client whose gateway is 127.0.0.1: gw (NAT-PMP and PCP) and upnp (SSDP,
// which answers no search until the test asks for replies), time on clock.
// Mapping events land in events().
class harness {
 public:
  harness();
  ~harness();

  std::shared_ptr<Client> newClient(DebugKnobs debug = DebugKnobs(), uint16_t localPort = 41641,
                                    platform::net::SysCalls* sys = nullptr);
  std::vector<portmappertype::Mapping> events() EXCLUDES(mu_);
  // Runs a probe on a thread of its own until the client has read
  // pxpReplies datagrams from the gateway's port 5351 and upnpReplies
  // discovery replies (and, with searches, until its SSDP search, the last
  // thing it sends, reached the responder), then moves the fake clock past
  // its 250 ms wait.
  std::pair<ProbeResult, Error> probe(Client& c, int pxpReplies, int upnpReplies, bool searches = true);
  // After this returns, the fixture has read every datagram sent to it
  // before the call.
  void syncGateway();

  std::shared_ptr<eventbus::Bus> bus = eventbus::New();
  // Starts at the real time: the HTTP client turns a context's deadline
  // into its sockets' deadlines, which run on real time.
  std::shared_ptr<vdtest::FakeClock> clock = std::make_shared<vdtest::FakeClock>(Time::Now());
  vdtest::LogLines log;
  vdtest::PxPGateway gw;
  vdtest::UPnPResponder upnp;
  const Addr loopback = platform::net::MustParseAddr("127.0.0.1");

 private:
  std::shared_ptr<eventbus::Client> sub_;
  platform::Mutex mu_;
  std::vector<portmappertype::Mapping> events_ GUARDED_BY(mu_);
  std::vector<std::shared_ptr<Client>> clients_;
};

}  // namespace vd::portmapper
