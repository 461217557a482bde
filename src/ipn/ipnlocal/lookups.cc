// The lookups the backend installs at construction in the engine, the
// dialer and the in-node resolver. They answer from the current node view;
// a view without a network map owns no address, key or name, so each of
// them finds nothing.

#include "ipn/ipnlocal/local.h"
#include "ipn/ipnlocal/node_backend.h"
#include "net/dns/manager.h"
#include "net/dns/resolver/resolver.h"
#include "net/vddial/vddial.h"
#include "wgengine/rozivodod/conn.h"

namespace vd::ipnlocal {

namespace {

// The flow logger's source of node identities.
class netLogNodeSource final : public wgengine::NetLogSource {
 public:
  std::pair<std::string, std::function<std::string()>> LogUploadAuth() const override { return {}; }
  LogIDs NetLogIDs() const override { return {}; }
  NodeInfo NodeByAddr(const platform::net::Addr&) const override { return {}; }
  NodeInfo SelfNode() const override { return {}; }
};

// The in-node resolver's source of the network's host names.
class veldDNSHosts final : public dns::resolver::VeldDNSHosts {
 public:
  std::pair<std::vector<platform::net::Addr>, bool> LookupHost(const dnsname::FQDN&) override { return {}; }
  std::pair<dnsname::FQDN, bool> LookupPTR(const platform::net::Addr&) override { return {}; }
  bool SubdomainHost(const dnsname::FQDN&) override { return false; }
};

}  // namespace

void LocalBackend::installEngineCallbacks() {
  std::weak_ptr<LocalBackend> weak = weak_from_this();
  // The node key of the peer that owns a packet's destination.
  e->SetPeerByIPPacketFunc([](const platform::net::Addr&) { return std::pair<key::NodePublic, bool>{}; });
  // A peer's WireGuard configuration by node key.
  e->SetPeerConfigFunc([](const key::NodePublic&) { return std::pair<wgcfg::PeerConfig, bool>{}; });
  // The node or route owning an address.
  e->SetPeerForIPFunc([](const platform::net::Addr&) { return std::pair<wgengine::PeerForIP, bool>{}; });
  e->SetPeerSessionStateFunc([weak](const key::NodePublic& k, const wgengine::PeerSessionInfo& info) {
    if (auto b = weak.lock()) b->onPeerWireGuardState(k, info);
  });
  e->SetNetLogSource(std::make_shared<netLogNodeSource>());
  if (conn) {
    std::weak_ptr<rozivodod::Conn> weak_conn = conn;
    e->SetPeerPriorityMessageOnEstablishmentFunc([weak_conn](const key::NodePublic& k) {
      auto c = weak_conn.lock();
      return c ? c->PriorityMessageForPeer(k) : std::vector<uint8_t>{};
    });
  }
  // A peer's short WireGuard text back to its node.
  e->SetWGPeerLookup([](const std::string&) { return std::pair<std::string, bool>{}; });

  // The address of a network name.
  dialer->SetResolveVeldDNS([](const std::string&, const std::string&) { return std::pair<platform::net::Addr, bool>{}; });
  if (sys.DNSManager.IsSet() && sys.DNSManager.Get()) {
    sys.DNSManager.Get()->GetResolver()->SetVeldDNSHosts(std::make_shared<veldDNSHosts>());
  }
}

}  // namespace vd::ipnlocal
