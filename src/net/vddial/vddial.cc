/*
 * Resolves user-supplied addresses and picks the path for each dial: the netstack hooks, the peer
 * dialer, or the system dialer, whose connections are tracked. Resolution tries an IP literal,
 * then the VeldDNS hook, then a resolver hook, the exit node's DNS over HTTPS or the platform's
 * resolver. Mutable settings live in a shared State, partly under one mutex and partly in
 * atomically swapped pointers that dials read without it. Network changes, from a monitor or an
 * event bus, close the tracked connections they affect. Work that may block or call back into the
 * State is kept outside the mutex or handed to a task.
 */
#include "net/vddial/vddial.h"

#include "net/vddial/dohconn.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <mutex>

#include "envknob/envknob.h"
#include "net/netns/netns.h"
#include "net/prefixtable/table.h"
#include "platform/fmt/fmt.h"
#include "platform/net/forwarding_conn.h"
#include "platform/net/resolver.h"
#include "platform/strings/strings.h"
#include "platform/sync/mutex.h"
#include "platform/task/task.h"
#include "syncs/atomic_value.h"
#include "util/clientmetric/clientmetric.h"

namespace vd::vddial {

namespace net = platform::net;
namespace http = platform::http;
using platform::Errorf;
using platform::MutexLock;

// resolveAddr returns this for a good host and port that it cannot turn into an address.
// userDialResolveAll compares against it: this error means go on to DNS, while another one, such
// as a bad port, is final.
const Error ErrUnresolved = platform::NewError("address well formed but not resolved");

namespace {

constexpr platform::Duration kRaceStagger = 300 * platform::Millisecond;

struct Metrics {
  clientmetric::Metric* linkchange_closes;
  clientmetric::Metric* no_default_route;
};
// The static is initialised on the first call, once even with concurrent callers, so the counters
// are registered a single time.
const Metrics& metrics() {
  static const Metrics m{clientmetric::NewCounter("vddial_linkchange_closes"),
                         clientmetric::NewCounter("vddial_changedelta_no_default_route")};
  return m;
}

bool PreferIPv6Knob() {
  static const auto knob = envknob::RegisterBool("VD_DEBUG_PREFER_IPV6_USERDIAL");
  return knob();
}

// Host and port, the port a decimal number of at most 16 bits.
Result<std::pair<std::string, uint16_t>> splitHostPort(const std::string& address) {
  auto hp = net::SplitHostPort(address);
  if (!hp) return hp.error();
  uint16_t port = 0;
  const std::string& p = hp->second;
  // Parsing into 16 bits does the range check: "65535" passes and "65536" fails with an
  // out-of-range code. "80x" parses as 80 but stops before the end, which the comparison with end
  // catches.
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
  if (p.empty() || ec != std::errc() || end != p.data() + p.size()) {
    return Errorf("invalid port in address %q", address);
  }
  return std::make_pair(hp->first, port);
}

// One trailing dot removed, then lower-cased.
std::string canonMapKey(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  return platform::strings::Lower(host);
}

bool IsTCP(const net::NetAddr& a) { return a.Network() == "tcp" && a.IPPort().IsValid(); }

// Whether a network change should close a tracked connection: its local and
// remote ends are TCP, the change is not the first snapshot, and the default
// interface or the proxy settings changed, there is no default route, or the
// connection's local address went away.
bool changeAffectsConn(const netmon::ChangeDelta& d, const net::Conn& c) {
  const net::NetAddr local = c.LocalAddr(), remote = c.RemoteAddr();
  if (!IsTCP(local) || !IsTCP(remote)) return false;
  // The first snapshot has nothing before it to differ from, so it closes nothing, even when it
  // shows no default route.
  if (d.IsInitialState) return false;
  return d.DefaultInterfaceChanged || d.HasPACOrProxyConfigChanged || d.DefaultRouteInterface.empty() ||
         d.InterfaceIPDisappeared(local.IPPort().Address());
}

// Where a route's addresses are reached. (Not bool: the table keeps its
// values in vectors.)
enum class Via : uint8_t { kOS, kVeldnet };
using RouteTable = prefixtable::Table<Via>;

}  // namespace

// Held by shared_ptr because callbacks and handed-out connections refer to it weakly and may
// outlive the Dialer. Fields marked with mu need the lock; the AtomicValues are read without it.
// The lazily made dialers and the client are each built under their once_flag and must be reached
// through the function that runs it.
struct Dialer::State : std::enable_shared_from_this<State> {
  logger::Logf logf;
  // Null means no table has been set, which differs from a table with no match: without one,
  // dialOneUser makes a plain dial. A table is replaced whole and not edited, so a dial keeps
  // using the one it loaded.
  syncs::AtomicValue<std::shared_ptr<const RouteTable>> routes;
  syncs::AtomicValue<std::shared_ptr<const ResolveVeldDNSFunc>> resolveVeldDNS;
  syncs::AtomicValue<std::shared_ptr<const UserDialResolverFunc>> userDialResolver;

  std::once_flag peer_dialer_once, netns_once, peer_client_once;
  net::Dialer peer_dialer;
  std::shared_ptr<netns::Dialer> netns_dialer;
  // Declared before peer_client, which holds a raw pointer to it, so the client is destroyed
  // first.
  std::unique_ptr<http::Transport> peer_transport;
  std::unique_ptr<http::Client> peer_client;

  platform::Mutex mu;
  bool closed GUARDED_BY(mu) = false;
  std::string tunName GUARDED_BY(mu);
  std::shared_ptr<netmon::Monitor> netMon GUARDED_BY(mu);
  std::function<void()> netMonUnregister GUARDED_BY(mu);
  std::string exitDNSDoHBase GUARDED_BY(mu);
  // Answers through the exit node's DNS over HTTPS; made with the first
  // base, flushed whenever the base changes.
  std::shared_ptr<dnscache::MessageCache> dnsCache GUARDED_BY(mu);
  // Counts up and is not reset, so a late Close of a connection already dropped from the map
  // cannot erase a newer one.
  uint64_t nextSysConnID GUARDED_BY(mu) = 0;
  std::map<uint64_t, std::shared_ptr<net::Conn>> activeSysConns GUARDED_BY(mu);
  std::shared_ptr<eventbus::Bus> bus GUARDED_BY(mu);
  std::shared_ptr<eventbus::Client> eventClient GUARDED_BY(mu);
  eventbus::SubscriberFunc<netmon::ChangeDelta> eventBusSubs GUARDED_BY(mu);

  // Runs as the monitor's callback or the bus subscriber's and takes mu itself. Code holding mu
  // must therefore not wait for either of them to finish.
  void linkChanged(const netmon::ChangeDelta& d) EXCLUDES(mu) {
    if (d.DefaultRouteInterface.empty()) metrics().no_default_route->Add(1);
    int closed_now = 0;
    {
      MutexLock lock(mu);
      for (auto it = activeSysConns.begin(); it != activeSysConns.end();) {
        // A copy of the pointer, not a reference into the map: the task below still needs the
        // connection after its entry is erased.
        std::shared_ptr<net::Conn> c = it->second;
        if (!changeAffectsConn(d, *c)) {
          ++it;
          continue;
        }
        logf("vddial: closing system connection %v->%v due to link change", c->LocalAddr(), c->RemoteAddr());
        // Closing may be slow and mu is held here, so it is handed to a task.
        platform::Go([c] { (void)c->Close(); });  // a close error changes nothing here
        it = activeSysConns.erase(it);
        closed_now++;
      }
    }
    // Counts network changes that closed something, not connections: a change that closes three
    // adds 1.
    if (closed_now > 0) metrics().linkchange_closes->Add(1);
  }

  // A callback that reaches this state while it lives.
  std::function<void(const netmon::ChangeDelta&)> ChangeFunc() {
    // The callback holds a weak pointer, so being registered does not keep the state alive. Once
    // the state is gone, a late call does nothing.
    return [weak = weak_from_this()](const netmon::ChangeDelta& d) {
      if (auto st = weak.lock()) st->linkChanged(d);
    };
  }
};

namespace {

// A system connection: tracked by the dialer until closed.
class sysConn final : public net::ForwardingConn<net::Conn, std::shared_ptr<net::Conn>> {
 public:
  sysConn(std::shared_ptr<net::Conn> c, uint64_t id, std::weak_ptr<Dialer::State> st)
      : ForwardingConn(std::move(c)), id_(id), st_(std::move(st)) {}
  ~sysConn() override { (void)Close(); }  // always succeeds

  // Forgets the connection, then closes it before returning (outside the
  // dialer's lock, so a slow close holds up no one else), so nothing written
  // after Close goes out. Always succeeds.
  Error Close() override {
    // With the state already gone there is no map to update and only the close remains. The lock
    // is declared after st, so the mutex is released before st can drop the last reference to it.
    if (std::shared_ptr<Dialer::State> st = st_.lock()) {
      MutexLock lock(st->mu);
      st->activeSysConns.erase(id_);
    }
    // A network change or the dialer's Close may have closed it already:
    // the second close's error says nothing.
    (void)inner().Close();
    return {};
  }

 private:
  const uint64_t id_;
  const std::weak_ptr<Dialer::State> st_;
};

}  // namespace

// Runs both one-time initialisations now, so the counters and the knob are registered before the
// first dial or network change needs them.
void Register() {
  (void)metrics();
  (void)PreferIPv6Knob();
}

Dialer::Dialer(logger::Logf logf) : st_(std::make_shared<State>()) { st_->logf = std::move(logf); }

Dialer::~Dialer() { (void)Close(); }  // always succeeds

void Dialer::SetTUNName(std::string name) {
  MutexLock lock(st_->mu);
  st_->tunName = std::move(name);
}

// Takes the mutex and releases it at once, so it returns only when the lock could be had and hangs
// while another holder keeps it.
void Dialer::ProbeLocks() { MutexLock lock(st_->mu); }

void Dialer::SetExitDNSDoH(std::string base) {
  MutexLock lock(st_->mu);
  // Setting the same base again must not cost the cached answers.
  if (base == st_->exitDNSDoHBase) return;
  st_->exitDNSDoHBase = std::move(base);
  // An empty base turns DNS over HTTPS off and leaves the cache as it is. No stale answer
  // survives, since the next non-empty base differs from "" and flushes it: from A to empty and
  // back to A starts with an empty cache.
  if (st_->exitDNSDoHBase.empty()) return;
  if (!st_->dnsCache) {
    st_->dnsCache = std::make_shared<dnscache::MessageCache>();
  } else {
    st_->dnsCache->Flush();
  }
}

std::shared_ptr<dnscache::MessageCache> Dialer::DNSCacheForTest() const {
  MutexLock lock(st_->mu);
  return st_->dnsCache;
}

std::string Dialer::ExitDNSDoH() const {
  MutexLock lock(st_->mu);
  return st_->exitDNSDoHBase;
}

void Dialer::SetRoutes(const std::vector<Prefix>& routes, const std::vector<Prefix>& local_routes) {
  if (routes.empty() && local_routes.empty()) {
    // Dials now skip route lookup and go out as plain, untracked connections.
    st_->routes.Store(nullptr);
    return;
  }
  RouteTable::Builder b;
  for (const Prefix& p : routes) b.Insert(p, Via::kVeldnet);
  for (const Prefix& p : local_routes) b.Insert(p, Via::kOS);
  auto table = std::make_shared<const RouteTable>(b.Build());
  st_->logf("vddial: routes now has %d prefixes", table->Size());
  // Stored once it is complete, so a concurrent dial sees either the old table or the new one.
  st_->routes.Store(std::move(table));
}

void Dialer::SetNetMon(std::shared_ptr<netmon::Monitor> mon) {
  std::shared_ptr<eventbus::Client> stop;
  {
    MutexLock lock(st_->mu);
    if (mon == st_->netMon) return;
    // Run on a task because mu is held: if unregistering waited for a running callback, and that
    // callback waited for mu in linkChanged, neither could go on. The exchange empties the field,
    // so the function is not run twice.
    if (st_->netMonUnregister) platform::Go(std::exchange(st_->netMonUnregister, nullptr));
    st_->netMon = mon;
    // The bus watcher stops: changes now come from the monitor.
    stop = std::exchange(st_->eventClient, nullptr);
    if (mon) {
      auto cb = st_->ChangeFunc();
      st_->netMonUnregister =
          mon->RegisterChangeCallback([cb](const std::shared_ptr<const netmon::ChangeDelta>& d) { cb(*d); });
    }
  }
  // Closed outside the lock: closing waits for a running callback, which
  // takes the lock.
  if (stop) stop->Close();
}

std::shared_ptr<netmon::Monitor> Dialer::NetMon() {
  MutexLock lock(st_->mu);
  return st_->netMon;
}

void Dialer::SetBus(std::shared_ptr<eventbus::Bus> bus) {
  std::function<void()> unregister;
  {
    MutexLock lock(st_->mu);
    // Also lets a null bus through while none is set. After a bus has been set, a different one,
    // null included, is fatal.
    if (bus == st_->bus) return;
    if (st_->bus) platform::Fatal("different eventbus has already been set");
    // The bus takes over from the monitor's callback, so one change is not handled through both.
    // The monitor itself stays in netMon, where SystemDial still needs it.
    unregister = std::exchange(st_->netMonUnregister, nullptr);
    st_->bus = bus;
    st_->eventClient = bus->Client("vddial.Dialer");
    st_->eventBusSubs = eventbus::SubscribeFunc<netmon::ChangeDelta>(*st_->eventClient, st_->ChangeFunc());
  }
  // Called after mu is released, for the same reason that SetNetMon uses a task.
  if (unregister) unregister();
}

platform::net::SocketControl Dialer::PeerDialControlFunc() const { return nullptr; }

void Dialer::SetResolveVeldDNS(ResolveVeldDNSFunc f) {
  // An empty function is stored as a null pointer, so resolveAddr need only test the pointer
  // before calling through it.
  st_->resolveVeldDNS.Store(f ? std::make_shared<const ResolveVeldDNSFunc>(std::move(f)) : nullptr);
}

void Dialer::SetUserDialResolver(UserDialResolverFunc f) {
  st_->userDialResolver.Store(f ? std::make_shared<const UserDialResolverFunc>(std::move(f)) : nullptr);
}

Result<ConnPtr> Dialer::SystemDial(const Context& ctx, const std::string& network, const std::string& address) {
  std::shared_ptr<netmon::Monitor> mon;
  {
    MutexLock lock(st_->mu);
    // A sysDial hook makes the monitor unnecessary, because the netns dialer is then not built.
    if (!st_->netMon && !sysDial) return platform::NewError("SystemDial requires a netmon.Monitor; call SetNetMon first");
    if (st_->closed) return net::ErrClosed;
    mon = st_->netMon;
  }
  // Only a starting value; both branches below overwrite it.
  Result<ConnPtr> c = platform::NewError("unreached");
  if (sysDial) {
    c = sysDial(ctx, network, address);
  } else {
    // Built once, with the monitor that the first dial to get here has read; later dials reuse it.
    std::call_once(st_->netns_once, [&] {
      net::Dialer d;
      d.keep_alive = 30 * platform::Second;
      st_->netns_dialer = netns::FromDialer(st_->logf, mon, d);
    });
    c = st_->netns_dialer->DialContext(ctx, network, address);
  }
  if (!c) return c.error();
  // Shared between the map, through which Close and linkChanged can close it, and the sysConn
  // given to the caller.
  std::shared_ptr<net::Conn> shared(std::move(*c));
  uint64_t id;
  {
    MutexLock lock(st_->mu);
    // A dial that finishes after Close is not handed out.
    if (st_->closed) {
      (void)shared->Close();  // the closed error is the one to report
      return net::ErrClosed;
    }
    // The closed check and the insertion happen under one hold of mu, so Close either finds this
    // connection in the map or has already made the check above fail.
    id = st_->nextSysConnID++;
    st_->activeSysConns.emplace(id, shared);
  }
  return ConnPtr(std::make_unique<sysConn>(std::move(shared), id, st_));
}

Result<AddrPort> Dialer::resolveAddr(const std::string& network, const std::string& address) {
  auto hp = splitHostPort(address);
  if (!hp) return hp.error();
  // An IP literal is used as it is, without asking the hook. Otherwise "Svc.Example.:80" reaches
  // the hook as "svc.example", and a name it does not know ends as ErrUnresolved.
  if (auto ip = net::ParseAddr(hp->first)) return AddrPort(*ip, hp->second);
  if (std::shared_ptr<const ResolveVeldDNSFunc> f = st_->resolveVeldDNS.Load()) {
    auto [ip, found] = (*f)(canonMapKey(hp->first), network);
    if (found) return AddrPort(ip, hp->second);
  }
  return ErrUnresolved;
}

// A successful result holds at least one address, which UserDial and UserDialPlan rely on when
// they call front(). A new way of resolving must turn an empty answer into an error, as the
// existing ones do.
Result<std::vector<AddrPort>> Dialer::userDialResolveAll(const Context& ctx, const std::string& network,
                                                         const std::string& address) {
  std::string doh;
  std::shared_ptr<dnscache::MessageCache> cache;
  {
    // The base and the cache are copied together and the lock is dropped before resolving, which
    // may take a network round trip.
    MutexLock lock(st_->mu);
    doh = st_->exitDNSDoHBase;
    cache = st_->dnsCache;
  }
  Result<AddrPort> first = resolveAddr(network, address);
  if (first) return std::vector<AddrPort>{*first};
  if (!platform::Is(first.error(), ErrUnresolved)) return first.error();

  auto hp = splitHostPort(address);
  if (!hp) return hp.error();
  const auto& [host, port] = *hp;
  std::vector<AddrPort> out;
  // A resolver hook takes precedence over the exit node's DNS, even when a base is set.
  if (std::shared_ptr<const UserDialResolverFunc> r = st_->userDialResolver.Load()) {
    Result<std::vector<AddrPort>> got = (*r)(ctx, network, host, port);
    if (!got) return got.error();
    out = std::move(*got);
  } else {
    if (!doh.empty()) {
      // The platform's resolver takes no connection hook: our own stub
      // asks through connections to the exit node's DNS over HTTPS.
      http::Client* hc = &PeerAPIHTTPClient();
      // The lambda captures by reference, which works because lookupViaDoH calls it before
      // returning. Each query gets its own dohConn, while the cache is shared by them all.
      Result<std::vector<Addr>> ips = lookupViaDoH(ctx, network, host, [&] {
        return std::unique_ptr<net::Conn>(std::make_unique<dohConn>(ctx, doh, hc, cache));
      });
      if (!ips) return ips.error();
      for (const Addr& a : *ips) out.emplace_back(a.Unmap(), port);
      if (out.empty()) return Errorf("DNS lookup returned no results for %q", host);
      return out;
    }
    // The last character of the network picks the family: "tcp4" gives "ip4", "udp6" gives "ip6".
    // An empty network must not reach back(), so it falls through to "ip".
    const char last = network.empty() ? '\0' : network.back();
    Result<std::vector<Addr>> ips =
        net::DefaultResolver()->LookupIP(ctx, last == '4' ? "ip4" : last == '6' ? "ip6" : "ip", host);
    if (!ips) return ips.error();
    for (const Addr& a : *ips) out.emplace_back(a.Unmap(), port);
  }
  if (out.empty()) return Errorf("DNS lookup returned no results for %q", host);
  if (PreferIPv6Knob()) {
    // Stable, so the resolver's order is kept within each family: v4a, v6a, v4b, v6b becomes v6a,
    // v6b, v4a, v4b.
    std::stable_partition(out.begin(), out.end(), [](const AddrPort& a) { return a.Address().Is6(); });
  }
  return out;
}

const net::Dialer& Dialer::peerDialer() {
  std::call_once(st_->peer_dialer_once, [this] {
    st_->peer_dialer.timeout = 30 * platform::Second;
    st_->peer_dialer.keep_alive = 30 * platform::Second;
    st_->peer_dialer.control = PeerDialControlFunc();
  });
  return st_->peer_dialer;
}

Result<ConnPtr> Dialer::dialOneUser(const Context& ctx, const std::string& network, const AddrPort& addr) {
  if (UseNetstackForIP && UseNetstackForIP(addr.Address())) {
    // Both hooks must be set, whichever protocol is being dialled.
    if (!NetstackDialTCP || !NetstackDialUDP) return platform::NewError("Dialer not initialized correctly");
    return network.starts_with("udp") ? NetstackDialUDP(ctx, addr) : NetstackDialTCP(ctx, addr);
  }
  std::shared_ptr<const RouteTable> routes = st_->routes.Load();
  if (!routes) return net::Dial(ctx, network, addr.String());
  // Null when no prefix matches, which is treated like a kOS route: the dial goes through
  // SystemDial and is tracked.
  const Via* via = routes->Lookup(addr.Address());
  if (via && *via == Via::kVeldnet) return peerDialer().Dial(ctx, network, addr.String());
  return SystemDial(ctx, network, addr.String());
}

Result<ConnPtr> Dialer::UserDial(const Context& ctx, const std::string& network, const std::string& address) {
  Result<std::vector<AddrPort>> addrs = userDialResolveAll(ctx, network, address);
  if (!addrs) return addrs.error();
  // A UDP dial involves no handshake, so a race could not tell which address answers; the first
  // one is taken.
  if (addrs->size() == 1 || network.starts_with("udp")) return dialOneUser(ctx, network, addrs->front());
  return netx::RaceDial(
      ctx, *addrs,
      [this](const Context& c, const std::string&, const std::string& a) -> Result<ConnPtr> {
        Result<AddrPort> ap = net::ParseAddrPort(a);
        if (!ap) return ap.error();
        // The address is already resolved and settles the family, so plain "tcp" is enough. The
        // dial uses c, the context the race passes in, rather than the caller's.
        return dialOneUser(c, "tcp", *ap);
      },
      kRaceStagger);
}

// Resolves as UserDial does but opens no connection to the target. The flag is true when
// dialOneUser would use netstack or a kVeldnet route, so the two must be changed together. It
// describes the first address alone, while a race in UserDial may be won by another.
Result<std::pair<AddrPort, bool>> Dialer::UserDialPlan(const Context& ctx, const std::string& network,
                                                       const std::string& address) {
  Result<std::vector<AddrPort>> addrs = userDialResolveAll(ctx, network, address);
  if (!addrs) return addrs.error();
  const AddrPort first = addrs->front();
  bool via = false;
  if (UseNetstackForIP && UseNetstackForIP(first.Address())) {
    via = true;
  } else if (std::shared_ptr<const RouteTable> routes = st_->routes.Load()) {
    const Via* v = routes->Lookup(first.Address());
    via = v && *v == Via::kVeldnet;
  }
  return std::make_pair(first, via);
}

Result<ConnPtr> Dialer::dialPeerAPI(const Context& ctx, const std::string& network, const std::string& address) {
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    return Errorf("peerAPI dial requires tcp; %q not supported", network);
  }
  // Requiring a literal address keeps name lookup out of this path. DNS over HTTPS itself dials
  // through here, so resolving a name could lead back to the same lookup.
  Result<AddrPort> ap = net::ParseAddrPort(address);
  if (!ap) return Errorf("peerAPI dial requires ip:port, not name resolution: %w", ap.error());
  if (UseNetstackForIP && UseNetstackForIP(ap->Address())) {
    if (!NetstackDialTCP) return platform::NewError("Dialer not initialized correctly");
    return NetstackDialTCP(ctx, *ap);
  }
  return peerDialer().Dial(ctx, network, address);
}

http::Client& Dialer::PeerAPIHTTPClient() {
  std::call_once(st_->peer_client_once, [this] {
    auto t = std::make_unique<http::Transport>();
    // No proxy function is set, so requests go straight to the peer through dialPeerAPI.
    t->proxy = nullptr;
    // Captures the Dialer itself and not the state, so the client must not be used once the Dialer
    // is destroyed.
    t->dial = [this](const Context& ctx, const std::string& network, const std::string& address) {
      return dialPeerAPI(ctx, network, address);
    };
    st_->peer_transport = std::move(t);
    st_->peer_client = std::make_unique<http::Client>(st_->peer_transport.get());
  });
  return *st_->peer_client;
}

Error Dialer::Close() {
  std::shared_ptr<eventbus::Client> client;
  std::function<void()> unregister;
  std::map<uint64_t, std::shared_ptr<net::Conn>> conns;
  {
    MutexLock lock(st_->mu);
    // The watcher is taken out under the lock but closed after it, since closing waits for a
    // running callback and that callback needs mu.
    client = std::exchange(st_->eventClient, nullptr);
  }
  if (client) client->Close();
  {
    MutexLock lock(st_->mu);
    // Set under the same lock that empties the map, so a dial still under way is either closed
    // here or refused by SystemDial. A second Close, such as the destructor's, finds these fields
    // already empty.
    st_->closed = true;
    unregister = std::exchange(st_->netMonUnregister, nullptr);
    // A sysConn closed later finds no entry to erase and closes its connection a second time,
    // ignoring the error.
    conns.swap(st_->activeSysConns);
  }
  // Outside the lock, as any close may take a while.
  for (auto& [id, c] : conns) (void)c->Close();  // the dialer is closing; nothing to report
  if (unregister) unregister();
  (void)PeerAPIHTTPClient();  // made here when it does not exist yet, so its transport is there to close
  st_->peer_transport->CloseIdleConnections();
  return {};
}

}  // namespace vd::vddial
