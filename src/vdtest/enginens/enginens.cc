/*
 * Builds two real userspace engines on one machine, each in its own network namespace, and joins
 * them with a virtual link. The order is CannotRun, Start, Connect, then the test's traffic, then
 * Stop: Start makes namespaces, link, addresses and engines, and Connect hands each node the
 * other's record and waits until both answer disco pings. Self and Record read keys and the port
 * from the live transport, so they need an engine that is already built. The destructor stops the
 * engines and deletes the namespaces that were created, also after a Start that failed halfway.
 */
#include "vdtest/enginens/enginens.h"

#include <unistd.h>

#include <unordered_map>

#include "control/controlknobs/controlknobs.h"
#include "health/health.h"
#include "net/netmon/monitor.h"
#include "net/prefixtable/ipset.h"
#include "platform/fmt/fmt.h"
#include "platform/net/dial.h"
#include "platform/sync/mutex.h"
#include "util/usermetric/usermetric.h"
#include "vdtest/netns/topology.h"
#include "vdtest/wait/wait_until.h"
#include "vdtest/wgtun/linux_tun.h"
#include "wgengine/filter/match.h"
#include "wgengine/netstack/impl.h"
#include "wgengine/wgcfg/config.h"

namespace vd::vdtest {

using platform::Error;
using platform::NewError;
using platform::Sprintf;
using platform::net::Addr;
using platform::net::Prefix;

// An empty result means that namespaces can be made; otherwise the text is the reason, fit for a
// skip message.
std::string CannotMakeNamespaces() {
  if (geteuid() != 0) return "needs root to create network namespaces";
  if (FindTool("ip").empty()) return "ip is not installed (scripts/deps test)";
  return "";
}

std::shared_ptr<const filter::Filter> AcceptAllFilter() {
  veldcfg::FilterRule r;
  r.SrcIPs = {"*"};
  // The rule takes any source, any destination and ports 0 to 65535; the set below tells the
  // filter which destinations are local, here the IPv4 and IPv6 ranges that node addresses come
  // from.
  r.DstPorts = {{"*", std::nullopt, {0, 65535}}};
  prefixtable::IPSetBuilder b;
  b.AddPrefix(platform::net::MustParsePrefix("100.64.0.0/10"));
  b.AddPrefix(platform::net::MustParsePrefix("fd7a:115c:a1e0::/48"));
  const prefixtable::IPSet local = *b.Build();
  return filter::Filter::New(*filter::MatchesFromFilterRules({r}).matches, nullptr, &local, nullptr, nullptr,
                             logger::Logf());
}

// ---- one node

veldcfg::NodeView EngineNode::Self() const {
  auto n = std::make_shared<veldcfg::Node>();
  n->ID = veldcfg::NodeID(ip.As4()[3]);
  n->StableID = veldcfg::StableNodeID(Sprintf("n%s", ns));
  n->Key = nodeKey.Public();
  n->DiscoKey = transport().DiscoPublicKey();
  n->Name = Sprintf("%s.example.", ns);
  n->ComputedName = ns;
  n->Addresses = platform::json::List<Prefix>({platform::net::PrefixFrom(ip, 32)});
  n->AllowedIPs = n->Addresses;
  return veldcfg::NodeView(std::move(n));
}

// What the other node is told: Self plus the underlay address and bound port where this transport
// can be reached. Self leaves the endpoint out.
veldcfg::NodeView EngineNode::Record() const {
  auto n = std::make_shared<veldcfg::Node>(*Self().get());
  n->Endpoints = {platform::net::AddrPort(underlay, transport().LocalPort())};
  return veldcfg::NodeView(std::move(n));
}

void EngineNode::SetPeers(std::vector<veldcfg::NodeView> peers) {
  // Has to precede the move into list below, which empties peers.
  transport().setNetworkMapInternal(Self(), peers, false);

  // The lookups below run on the device's and the wrapper's threads: they
  // read one immutable list.
  auto list = std::make_shared<const std::vector<veldcfg::NodeView>>(std::move(peers));
  engine->SetPeerConfigFunc([list](const key::NodePublic& k) -> std::pair<wgcfg::PeerConfig, bool> {
    for (const veldcfg::NodeView& p : *list) {
      if (p.get()->Key != k) continue;
      wgcfg::PeerConfig pc;
      // The returned configuration carries only the allowed prefixes; a false second value means
      // that the key is unknown.
      for (const Prefix& a : p.get()->AllowedIPs) pc.AllowedIPs.push_back(a);
      return {pc, true};
    }
    return {wgcfg::PeerConfig{}, false};
  });
  engine->SetPeerByIPPacketFunc([list](const Addr& dst) -> std::pair<key::NodePublic, bool> {
    for (const veldcfg::NodeView& p : *list) {
      for (const Prefix& a : p.get()->AllowedIPs) {
        // The first peer in list order wins, not the longest prefix, so overlapping AllowedIPs
        // would make the order of peers matter.
        if (a.Contains(dst)) return {p.get()->Key, true};
      }
    }
    return {key::NodePublic(), false};
  });
  engine->SetPeerForIPFunc([list](const Addr& ip) -> std::pair<wgengine::PeerForIP, bool> {
    for (const veldcfg::NodeView& p : *list) {
      // Matches the node's own Addresses rather than AllowedIPs, so an address merely routed
      // through a peer is not found here.
      for (const Prefix& a : p.get()->Addresses) {
        if (a.Contains(ip)) return {wgengine::PeerForIP{p, false, a}, true};
      }
    }
    return {wgengine::PeerForIP{}, false};
  });
  // The transport outlives the device, which the engine closes first.
  engine->SetPeerPriorityMessageOnEstablishmentFunc(
      [t = &transport()](const key::NodePublic& k) { return t->PriorityMessageForPeer(k); });
}

std::optional<ipnstate::PingResult> EngineNode::Ping(const Addr& to, const std::string& kind,
                                                    platform::Duration limit) const {
  struct slot {
    platform::Mutex mu;
    std::optional<ipnstate::PingResult> r GUARDED_BY(mu);
  };
  // The callback may come after a time-out: it keeps its own slot alive.
  auto s = std::make_shared<slot>();
  engine->Ping(to, kind, 0, [s](const ipnstate::PingResult& r) {
    platform::MutexLock l(s->mu);
    // Keeps the first result; later calls of the callback change nothing.
    if (!s->r) s->r = r;
  });
  std::optional<ipnstate::PingResult> got;
  (void)WaitUntil(  // a time-out leaves got empty
      [&] {
        platform::MutexLock l(s->mu);
        got = s->r;
        return got.has_value();
      },
      limit);
  return got;
}

ToolResult EngineNode::Exec(std::vector<std::string> argv, platform::Duration timeout) const {
  argv.insert(argv.begin(), {"ip", "netns", "exec", ns});
  return RunTool(argv, "", timeout);
}

// ---- the pair

EngineNamespaces::EngineNamespaces(Options o) : opts_(std::move(o)) {
  // The process ID keeps test processes running side by side apart. With tag "en" and pid 4242 the
  // namespaces are ena4242 and enb4242, the link ends en4242a and en4242b, and the TUN en4242t.
  // Linux allows interface names 15 characters, so with a seven-digit pid and the final letter the
  // tag may have 7 at most.
  const int pid = getpid();
  a.ns = Sprintf("%sa%d", opts_.tag, pid);
  b.ns = Sprintf("%sb%d", opts_.tag, pid);
  a.link = Sprintf("%s%da", opts_.tag, pid);
  b.link = Sprintf("%s%db", opts_.tag, pid);
  a.underlay = Addr::From4({10, static_cast<uint8_t>(opts_.net), 0, 1});
  b.underlay = Addr::From4({10, static_cast<uint8_t>(opts_.net), 0, 2});
  a.ip = Addr::From4({100, 64, 0, 1});
  b.ip = Addr::From4({100, 64, 0, 2});
  if (opts_.linuxTUN) {
    a.tunName = Sprintf("%s%dt", opts_.tag, pid);
    b.tunName = a.tunName;  // each in its own namespace
  }
}

EngineNamespaces::~EngineNamespaces() {
  // Engines go first, while the namespaces that hold their sockets and devices still have names.
  Stop();
  for (const std::string& ns : made_) (void)RunTool({"ip", "netns", "del", ns});  // gone either way
}

std::string EngineNamespaces::CannotRun() const {
  if (std::string why = CannotMakeNamespaces(); !why.empty()) return why;
  if (opts_.linuxTUN && access("/dev/net/tun", R_OK | W_OK) != 0) return "no /dev/net/tun";
  if (opts_.roundTrip > platform::Duration{}) return DelayedLink::CannotRun();
  return "";
}

namespace {

Error run(const std::vector<std::string>& argv, const std::string& input = "") {
  ToolResult r = RunTool(argv, input, 20 * platform::Second);
  if (r.exit_code == 0) return {};
  std::string cmd;
  for (const std::string& x : argv) cmd += x + " ";
  // Each argument was added with a space after it, so the text reads like "ip netns add ena4242
  // exited 1: " followed by the tool's output.
  return NewError(Sprintf("%sexited %d: %s%s", cmd, r.exit_code, r.out, r.err));
}

}  // namespace

Error EngineNamespaces::Start() {
  // Both namespaces must exist before the link, whose two ends are placed straight into them.
  for (EngineNode* n : {&a, &b}) {
    if (Error err = run({"ip", "netns", "add", n->ns})) return err;
    // Noted right after creation, so the destructor also removes it when a later step fails.
    made_.push_back(n->ns);
    if (Error err = run({"ip", "-n", n->ns, "link", "set", "lo", "up"})) return err;
  }
  if (opts_.roundTrip > platform::Duration{}) {
    delayed_ = std::make_unique<DelayedLink>();
    if (std::string e = delayed_->Start(a.ns, a.link, b.ns, b.link, opts_.roundTrip); !e.empty()) return NewError(e);
  } else if (Error err = run({"ip", "link", "add", a.link, "netns", a.ns, "type", "veth", "peer", "name", b.link,
                              "netns", b.ns})) {
    return err;
  }
  for (EngineNode* n : {&a, &b}) {
    if (Error err = run({"ip", "-n", n->ns, "-batch", "-"},
                        Sprintf("addr add %v/24 dev %s\nlink set %s up\n", n->underlay, n->link, n->link))) {
      return err;
    }
  }
  // Engines come after the link is up and addressed, because each takes a static picture of its
  // namespace's interfaces when built.
  for (EngineNode* n : {&a, &b}) {
    if (Error err = build(*n)) return err;
  }
  return {};
}

Error EngineNamespaces::build(EngineNode& n) {
  n.nodeKey = key::NewNode();
  n.bus = eventbus::New();
  Error err;
  // The TUN, the interface snapshot and the engine must be made inside the namespace. The lambda
  // reports its own failures through err, while entered tells only whether RunInNamespace itself
  // failed; both are checked afterwards.
  Error entered = RunInNamespace(n.ns, [&] {
    wgengine::Config c;
    if (opts_.linuxTUN) {
      auto t = LinuxTUN::Create({.name = n.tunName, .queues = opts_.tunQueues});
      if (!t.ok()) {
        err = NewError(Sprintf("creating %s: %v", n.tunName, t.error()));
        return;
      }
      c.Tun = std::move(*t);
    }
    // The interfaces of this namespace, as they are now.
    c.NetMon = netmon::Monitor::NewStatic();
    c.HealthTracker = health::NewTracker(n.bus);
    c.Metrics = std::make_shared<usermetric::Registry>();
    c.ControlKnobs = std::make_shared<controlknobs::Knobs>();
    c.EventBus = n.bus;
    c.RespondToPing = opts_.respondToPing;
    // Every socket of the transport, whichever thread binds it, in this
    // namespace.
    c.TestOnlyPacketListener = [ns = n.ns](const std::string& network, const std::string& address)
        -> platform::Result<std::unique_ptr<platform::net::PacketConn>> {
      platform::Result<std::unique_ptr<platform::net::UDPConn>> r = NewError("not run");
      if (Error e = RunInNamespace(ns, [&] { r = platform::net::ListenConfig{}.ListenUDP(network, address); })) {
        return e;
      }
      if (!r.ok()) return r.error();
      return std::unique_ptr<platform::net::PacketConn>(std::move(r).value());
    };
    // Runs last, so a test can override any setting above; n.engine is not set yet at this point.
    if (opts_.configure) opts_.configure(n, c);
    auto e = wgengine::NewUserspaceEngine(n.log.Logf(), std::move(c));
    if (!e.ok()) {
      err = e.error();
      return;
    }
    n.engine = *e;
  });
  if (entered) return entered;
  if (err) return err;

  if (opts_.linuxTUN) {
    if (Error e = run({"ip", "-n", n.ns, "-batch", "-"},
                      Sprintf("addr add %v/24 dev %s\nlink set %s mtu %d up\n", n.ip, n.tunName, n.tunName,
                              opts_.tunMTU))) {
      return e;
    }
  }
  wgcfg::Config wg;
  wg.PrivateKey = n.nodeKey;
  wg.Addresses = {platform::net::PrefixFrom(n.ip, 32)};
  if (Error e = n.engine->Reconfig(wg, router::Config{}, dns::Config{})) return e;
  // Self asks the transport for its disco key, so this can only follow the assignment of n.engine.
  n.engine->SetSelfNode(n.Self());
  return {};
}

Error EngineNamespaces::Connect() {
  a.SetPeers({b.Record()});
  b.SetPeers({a.Record()});
  for (EngineNode* n : {&a, &b}) {
    // Installed before the TUN starts, so the first packet read already meets a filter.
    n->engine->SetFilter(AcceptAllFilter());
    n->tun().Start();
  }
  // A pong tells the pinging transport its path; the first WireGuard
  // packets then go out at once instead of waiting for a handshake retry.
  for (auto [from, to] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    // Keeps the latest error seen, for the message below; it stays "no answer" if no ping got a
    // reply. Each try waits up to a second, within 10 seconds for each direction.
    std::string last = "no answer";
    const bool up = WaitUntil(
        [&, from = from, to = to] {
          auto r = from->Ping(to->ip, "disco", platform::Second);
          if (r) last = r->Err.empty() ? "" : r->Err;
          return r && r->Err.empty();
        },
        10 * platform::Second);
    // Names the pong's direction, which is the reverse of the ping's.
    if (!up) return NewError(Sprintf("no disco pong from %s to %s: %s", to->ns, from->ns, last));
  }
  return {};
}

void EngineNamespaces::Stop() {
  for (EngineNode* n : {&a, &b}) {
    // The pointers are null for a node that Start never got to. They are not cleared here, so
    // after an explicit Stop the destructor closes engine and bus a second time.
    if (n->engine) n->engine->Close();
    if (n->bus) n->bus->Close();
  }
}

// The arguments borrow the TUN, engine, mapper and DNS service as plain pointers: n, pm and dns
// must outlive the stack made from them, and n must have been built by Start.
netstack::CreateArgs StackArgs(EngineNode& n, proxymap::Mapper& pm, netstack::DNSService* dns) {
  static char held[2];
  netstack::CreateArgs args;
  args.Logf = n.log.Logf();
  args.Tundev = &n.tun();
  args.Engine = n.engine.get();
  args.MagicConn = reinterpret_cast<rozivodod::Conn*>(&held[0]);
  args.Dialer = reinterpret_cast<vddial::Dialer*>(&held[1]);
  args.DNS = dns;
  args.ProxyMapper = &pm;
  return args;
}

}  // namespace vd::vdtest
