// The lookups the backend installs at construction in the engine, the
// dialer and the in-node resolver. Each reads the current node view once,
// through its atomic pointer, and never takes mu: the engine calls them
// from its own tasks, also while the backend holds mu around Reconfig.

#include "ipn/ipnlocal/local.h"
#include "ipn/ipnlocal/logauth.h"
#include "ipn/ipnlocal/node_backend.h"
#include "net/dns/manager.h"
#include "net/dns/resolver/resolver.h"
#include "net/vddial/vddial.h"
#include "types/logid/logid.h"
#include "wgengine/rozivodod/conn.h"

namespace vd::ipnlocal {

namespace {

// The capability that adds the flows the node carries as an exit node.
constexpr std::string_view kNodeAttrLogExitFlows = "log-exit-flows";

// The flow logger's source of node identities: every answer comes from the
// node view current at the call.
class netLogNodeSource final : public wgengine::NetLogSource {
 public:
  // Takes a function for the node view and not the view itself, so the source can outlive a change
  // of view. The cache is shared, so it lives as long as the source or a token function needs it.
  netLogNodeSource(std::function<std::shared_ptr<nodeBackend>()> node, logger::Logf logf,
                   std::shared_ptr<const logAuthCache> auth)
      : node_(std::move(node)), logf_(std::move(logf)), auth_(std::move(auth)) {}

  // Without a view, a map or a self node both halves are empty, so the function must be tested
  // before it is called.
  std::pair<std::string, std::function<std::string()>> LogUploadAuth() const override {
    auto nb = node_();
    // Holding the map here keeps the raw self pointer below valid, even if another map is
    // installed meanwhile.
    const std::shared_ptr<const netmap::NetworkMap> nm = nb ? nb->NetMap() : nullptr;
    const veldcfg::Node* self = nm ? nm->SelfNode.get() : nullptr;
    if (!self) return {};
    std::string id = logAuthID(self->ID);
    // Captures the cache and the ID but not this source, so the function may be kept. It reads the
    // cache at each call: a token stored later for nodeid:5 is found, but the function stays with
    // nodeid:5 when the self node becomes another.
    return {id, [auth = auth_, id] { return auth->loadToken(id); }};
  }

  // All or nothing: ok is set only when the capability is there and both IDs parse. Absent IDs are
  // an ordinary state and give an empty answer without a log line.
  LogIDs NetLogIDs() const override {
    auto nb = node_();
    const std::shared_ptr<const netmap::NetworkMap> nm = nb ? nb->NetMap() : nullptr;
    const veldcfg::Node* self = nm ? nm->SelfNode.get() : nullptr;
    if (!self || !self->CapMap.contains(veldcfg::NodeCapability(kNodeAttrDataPlaneAuditLogs)) ||
        self->DataPlaneAuditLogID.empty() || nm->DomainAuditLogID.empty()) {
      return {};
    }
    logid::PublicID node_id, domain_id;
    const platform::Error node_err = node_id.UnmarshalText(self->DataPlaneAuditLogID);
    if (node_err) logf_("[v1] netlog: unable to parse node audit log ID: %v", node_err);
    // Parsed even if the node ID has already failed, so that one call logs both errors.
    const platform::Error domain_err = domain_id.UnmarshalText(nm->DomainAuditLogID);
    if (domain_err) logf_("[v1] netlog: unable to parse domain audit log ID: %v", domain_err);
    if (node_err || domain_err) return {};
    // The parsed IDs are written out again and not copied from the map, which gives one spelling:
    // BB... in the map becomes bb... here.
    return {.NodeID = node_id.String(),
            .DomainID = domain_id.String(),
            .LogExitFlows = self->CapMap.contains(veldcfg::NodeCapability(kNodeAttrLogExitFlows)),
            .ok = true};
  }

  NodeInfo NodeByAddr(const platform::net::Addr& ip) const override {
    auto nb = node_();
    return nb ? nb->netLogNodeByAddr(ip) : NodeInfo{};
  }

  NodeInfo SelfNode() const override {
    auto nb = node_();
    const veldcfg::NodeView self = nb ? nb->Self() : veldcfg::NodeView();
    if (!self.valid()) return {};
    // found speaks for the node alone. The flag UserByID returns is dropped, so a reader checks
    // User.valid() before using the user.
    return {.Node = self, .User = nb->UserByID(self.User()).first, .found = true};
  }

 private:
  std::function<std::shared_ptr<nodeBackend>()> node_;
  logger::Logf logf_;
  std::shared_ptr<const logAuthCache> auth_;
};

// The in-node resolver's source of the network's host names.
class veldDNSHosts final : public dns::resolver::VeldDNSHosts {
 public:
  explicit veldDNSHosts(std::function<std::shared_ptr<nodeBackend>()> node) : node_(std::move(node)) {}
  // Without a node view this gives no addresses and false; the other lookups of this class answer
  // the same way, with an empty or false result.
  std::pair<std::vector<platform::net::Addr>, bool> LookupHost(const dnsname::FQDN& name) override {
    auto nb = node_();
    return nb ? nb->veldDNSHostAddrs(name) : std::pair<std::vector<platform::net::Addr>, bool>{};
  }
  std::pair<dnsname::FQDN, bool> LookupPTR(const platform::net::Addr& ip) override {
    auto nb = node_();
    return nb ? nb->veldDNSPTR(ip) : std::pair<dnsname::FQDN, bool>{};
  }
  bool SubdomainHost(const dnsname::FQDN& name) override {
    auto nb = node_();
    return nb && nb->veldDNSSubdomainHost(name);
  }

 private:
  std::function<std::shared_ptr<nodeBackend>()> node_;
};

}  // namespace

// Needs the backend to be owned by a shared_ptr already, as weak_from_this gives an empty pointer
// before that and every lookup would then find nothing. So it cannot be called from the
// constructor.
void LocalBackend::installEngineCallbacks() {
  // The engine, dialer and resolver keep the functions installed below. A strong reference in them
  // would keep the backend alive for as long as they are installed.
  std::weak_ptr<LocalBackend> weak = weak_from_this();
  // The current node view, or none once the backend is gone.
  auto node = [weak]() -> std::shared_ptr<nodeBackend> {
    auto b = weak.lock();
    return b ? b->currentNode() : nullptr;
  };
  e->SetPeerByIPPacketFunc([node](const platform::net::Addr& ip) {
    auto nb = node();
    return nb ? nb->lookupPeerByIP(ip) : std::pair<key::NodePublic, bool>{};
  });
  e->SetPeerConfigFunc([node](const key::NodePublic& k) {
    auto nb = node();
    return nb ? nb->PeerWGConfig(k) : std::pair<wgcfg::PeerConfig, bool>{};
  });
  e->SetPeerForIPFunc([node](const platform::net::Addr& ip) {
    auto nb = node();
    return nb ? nb->PeerForIP(ip) : std::pair<wgengine::PeerForIP, bool>{};
  });
  // This one reports an event to the backend itself instead of asking the node view; once the
  // backend is gone the event is dropped.
  e->SetPeerSessionStateFunc([weak](const key::NodePublic& k, const wgengine::PeerSessionInfo& info) {
    if (auto b = weak.lock()) b->onPeerWireGuardState(k, info);
  });
  e->SetNetLogSource(std::make_shared<netLogNodeSource>(node, logf, logAuth));
  if (conn) {
    // Held weakly for the same reason as the backend; when the connection is gone the message is
    // empty.
    std::weak_ptr<rozivodod::Conn> weak_conn = conn;
    e->SetPeerPriorityMessageOnEstablishmentFunc([weak_conn](const key::NodePublic& k) {
      auto c = weak_conn.lock();
      return c ? c->PriorityMessageForPeer(k) : std::vector<uint8_t>{};
    });
  }
  e->SetWGPeerLookup([node](const std::string& s) {
    auto nb = node();
    return nb ? nb->lookupPeerWireGuardString(s) : std::pair<std::string, bool>{};
  });

  dialer->SetResolveVeldDNS([node](const std::string& name, const std::string& network) {
    auto nb = node();
    return nb ? nb->resolveVeldDNS(name, network) : std::pair<platform::net::Addr, bool>{};
  });
  // The slot may be unset or hold a null pointer, so both are checked. Without a DNS manager only
  // the in-node resolver goes without host names; the dialer has its lookup from above.
  if (sys.DNSManager.IsSet() && sys.DNSManager.Get()) {
    sys.DNSManager.Get()->GetResolver()->SetVeldDNSHosts(std::make_shared<veldDNSHosts>(node));
  }
}

}  // namespace vd::ipnlocal
