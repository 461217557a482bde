// Client keeps one DERP connection to one relay region and makes it look
// always available: every send and receive first makes sure a live
// connection exists, dialing the region's nodes, upgrading HTTP to DERP and
// running the handshake when needed. A failed connect, send or read leaves
// the client without a live connection; the next RecvDetail or Connect
// builds a new one, with the next connection generation. Pacing retries is
// the owner's job, and Send leaves it to the owner: it dials only while no
// failure is outstanding (before the first connect, or after a connect that
// succeeded). Once a failure has dropped the connection, Send and SendBatch
// fail at once with ErrReconnectPending, without dialing, until RecvDetail
// or Connect has connected again; so an owner whose reader backs off between
// failed reads paces every dial of the region, its sends' included.
//
// The owner (the peer transport) reads with RecvDetail on one task and
// writes with Send on another; a ReceivedPacket's Data is valid until that
// reader's next RecvDetail. Ping, SendPing, SendPong, NotePreferred and
// Close may be called from any task. The exported fields are set before the
// first use and not changed afterwards.
//
// Lock: mu_ is held for a whole connect (dial, TLS and handshake, at most
// 10 s); everything else that takes it waits meanwhile, so concurrent
// callers share one dial. Calls into the DERP client are made without it.
// Close cancels the client's own context before taking mu_, which cuts a
// running connect short.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "derp/client.h"
#include "derp/messages.h"
#include "health/health.h"
#include "net/netmon/monitor.h"
#include "platform/chan/chan.h"
#include "platform/context/context.h"
#include "platform/http/url.h"
#include "platform/net/conn.h"
#include "platform/sync/mutex.h"
#include "platform/task/task.h"
#include "platform/tls/tls.h"
#include "syncs/atomic_value.h"
#include "types/key/derp.h"
#include "types/key/node.h"
#include "types/logger/logger.h"
#include "vdtime/clock.h"
#include "veldcfg/derpmap.h"

namespace vd::dnscache {
class Resolver;
}
namespace vd::netns {
class Dialer;
}

namespace vd::derphttp {

using platform::Context;
using platform::Error;
using platform::Result;
namespace net = platform::net;

// Every operation of a closed client fails with this: "derphttp.Client closed".
extern const Error ErrClientClosed;
// A send without a live connection after a failure, which waits for the
// owner's next RecvDetail or Connect to dial: "derphttp.Client.Send: waiting
// for a reconnect" (followed by the failure).
extern const Error ErrReconnectPending;

// Says whether IPv6 is the family to try first; supplied by the owner.
class AddressFamilySelector {
 public:
  virtual ~AddressFamilySelector() = default;
  virtual bool PreferIPv6() const = 0;
};

// What readers see without the lock.
struct ConnectedState {
  bool Connected = false;
  bool Connecting = false;
  bool Closed = false;
  net::AddrPort LocalAddr;  // invalid until a connection reports one
};

using RegionFunc = std::function<std::shared_ptr<const veldcfg::DERPRegion>()>;
using DialFunc = std::function<Result<std::unique_ptr<net::Conn>>(const Context& ctx, const std::string& network,
                                                                  const std::string& address)>;

struct RecvDetailResult {
  std::optional<derp::ReceivedMessage> msg;  // set unless err is
  int64_t connGen = 0;                       // the connection that delivered it
  Error err;
};

// A relay node reached over TLS for the network probe.
struct RegionTLSConn {
  std::unique_ptr<platform::tls::Conn> tls;  // owns tcp; closing it closes both
  net::Conn* tcp = nullptr;
  std::shared_ptr<const veldcfg::DERPNode> node;
};

class Client {
 public:
  // A client of the region that region() names at each connect; it
  // connects on first use. A missing monitor stops the process ("nil netMon").
  static std::unique_ptr<Client> NewRegionClient(const key::NodePrivate& priv, logger::Logf logf,
                                                 std::shared_ptr<netmon::Monitor> netMon, RegionFunc region);
  // A client that only serves DialRegionTLS for the network probe.
  static std::unique_ptr<Client> NewNetcheckClient(logger::Logf logf, std::shared_ptr<netmon::Monitor> netMon);
  ~Client();  // closes, and waits for the client's tasks
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Base TLS settings; their root pool is added to the verification.
  std::optional<platform::tls::Config> TLSConfig;
  health::Tracker HealthTracker;
  std::shared_ptr<dnscache::Resolver> DNSCache;  // kept; dialing a region does not consult it
  key::DERPMesh MeshKey;
  bool IsProber = false;
  std::string AppName;
  bool WatchConnectionChanges = false;
  // The context of the connects that Send and RecvDetail start; must not be
  // empty when set. Unset: a context that never ends.
  std::function<Context()> BaseContext;

  void SetAddressFamilySelector(std::shared_ptr<const AddressFamilySelector> sel);

  // Makes sure a live connection exists.
  Error Connect(const Context& ctx) EXCLUDES(mu_);
  // Connects when needed and no failure is outstanding (ErrReconnectPending
  // otherwise), then sends. A failure drops the live connection. A packet
  // the relay's rate limit refuses counts as sent.
  Error Send(const key::NodePublic& dst, std::span<const uint8_t> pkt) EXCLUDES(mu_);
  // The same for a batch of packets to one peer, flushed once.
  Error SendBatch(const key::NodePublic& dst, std::span<const std::span<const uint8_t>> pkts) EXCLUDES(mu_);
  // Connects when needed, then reads the next message. Pongs that answer
  // this client's own pings are consumed here.
  RecvDetailResult RecvDetail() EXCLUDES(mu_);
  // Sends a ping with fresh random data and waits for its pong, at most 5 s.
  Error Ping(const Context& ctx) EXCLUDES(mu_);
  // These never connect: "client not connected" / "not connected" without a
  // live connection.
  Error SendPing(const std::array<uint8_t, 8>& data) EXCLUDES(mu_);
  Error SendPong(const std::array<uint8_t, 8>& data) EXCLUDES(mu_);
  // Tells the relay whether this region is the home region, now and after
  // every future connect.
  void NotePreferred(bool v) EXCLUDES(mu_);
  // What the next connects announce as CanAckPings.
  void SetCanAckPings(bool v) EXCLUDES(mu_);
  Result<net::AddrPort> LocalAddr() const;
  // The relay key of the latest successful connect (zero before one).
  key::NodePublic ServerPublicKey() EXCLUDES(mu_);
  ConnectedState State() const { return atomicState_.Load(); }
  // Ends the client for good; a second Close fails with ErrClientClosed.
  Error Close() EXCLUDES(mu_);
  // "<derphttp_client.Client [short key] url=<nil>>".
  std::string String() EXCLUDES(mu_);

  // The TLS connection to the first node of region that answers, for the
  // network probe.
  Result<RegionTLSConn> DialRegionTLS(const Context& ctx, const veldcfg::DERPRegion& region);

  // Test seams: the clock of the IPv4 delay, and the TCP dial function in
  // place of the node's socket dialer.
  void SetClockForTest(std::shared_ptr<const vdtime::Clock> clock) { clock_.clock = std::move(clock); }
  void SetDialerForTest(DialFunc dial) { test_dial_ = std::move(dial); }

  // The TCP connection to a region and the node that answered (dial.cc).
  struct Dialed {
    std::unique_ptr<net::Conn> conn;
    std::shared_ptr<const veldcfg::DERPNode> node;
  };

 private:
  Client(logger::Logf logf, std::shared_ptr<netmon::Monitor> netMon);

  struct Connected {
    std::shared_ptr<derp::Client> client;
    int64_t gen = 0;
  };
  // may_dial false: without a live connection, a failure outstanding fails
  // with ErrReconnectPending instead of dialing (the sends' connect).
  Result<Connected> connect(const Context& ctx, const char* label, bool may_dial = true) EXCLUDES(mu_);
  Result<Connected> connectLocked(const Context& ctx, const char* label) REQUIRES(mu_);
  void closeForReconnect(const std::shared_ptr<derp::Client>& broken, const Error& why) EXCLUDES(mu_);
  Result<Connected> sendConnect() EXCLUDES(mu_);
  bool isClosed() EXCLUDES(mu_);
  Context newContext() const;
  bool handledPong(const std::array<uint8_t, 8>& data) EXCLUDES(mu_);
  // Runs f on a task that Close and the destructor wait for.
  void Go(platform::Task f);

  // dial.cc
  Result<Dialed> dialRegion(const Context& ctx, const veldcfg::DERPRegion& region);
  Result<std::unique_ptr<net::Conn>> dialNode(const Context& ctx, const veldcfg::DERPNode& node);
  Result<std::unique_ptr<net::Conn>> dialNodeUsingProxy(const Context& ctx, const veldcfg::DERPNode& node,
                                                        const platform::http::URL& proxy);
  DialFunc dialContext();
  std::unique_ptr<platform::tls::Conn> tlsClient(std::unique_ptr<net::Conn> conn, const veldcfg::DERPNode& node);

  key::NodePrivate privateKey_;
  const logger::Logf logf_;
  const std::shared_ptr<netmon::Monitor> netMon_;
  RegionFunc getRegion_;
  Context ctx_;
  platform::CancelFunc cancelCtx_;
  syncs::AtomicValue<std::shared_ptr<const AddressFamilySelector>> addrFamSelAtomic_;
  syncs::AtomicValue<ConnectedState> atomicState_;
  vdtime::DefaultClock clock_;
  // The node's socket dialer (keep-alive 30 s, bound off the tunnel), made
  // once; test_dial_ replaces it in tests.
  const std::shared_ptr<netns::Dialer> dialer_;
  DialFunc test_dial_;
  platform::WaitGroup tasks_;

  platform::Mutex mu_;
  bool preferred_ GUARDED_BY(mu_) = false;
  bool canAckPings_ GUARDED_BY(mu_) = false;
  bool closed_ GUARDED_BY(mu_) = false;
  // The live connection: its TCP stream (owning the whole stack above it)
  // and its DERP client, both set or both unset.
  std::shared_ptr<net::Conn> netConn_ GUARDED_BY(mu_);
  std::shared_ptr<derp::Client> client_ GUARDED_BY(mu_);
  int64_t connGen_ GUARDED_BY(mu_) = 0;
  // What dropped the last connection or failed the last connect; cleared by
  // a connect that succeeds. While set, sends do not dial.
  Error lastFailure_ GUARDED_BY(mu_);
  key::NodePublic serverPubKey_ GUARDED_BY(mu_);
  std::optional<platform::tls::ConnectionState> tlsState_ GUARDED_BY(mu_);
  std::map<std::array<uint8_t, 8>, platform::Chan<bool>> pingOut_ GUARDED_BY(mu_);

  // The reader's: the DERP client whose buffer the last returned message
  // may view, kept alive until the next RecvDetail.
  std::shared_ptr<derp::Client> lastRead_;
};

// Registers VD_DEBUG_USE_DERP_HTTP; the program's start calls it.
void RegisterKnobs();
// Whether relay connections use TLS (the knob is not set).
bool useHTTPS();

}  // namespace vd::derphttp
