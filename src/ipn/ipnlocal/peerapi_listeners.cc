// Peer API listeners kept in step with the self node's addresses: made
// after a reconfiguration that changed the engine, closed when they no
// longer match, when the node leaves Running and at shutdown. The port of
// each address is published whole, atomically, for readers outside mu.

#include "ipn/ipnlocal/local.h"
#include "ipn/ipnlocal/exitdns.h"
#include "ipn/ipnlocal/node_backend.h"
#include "net/netmon/interfaces.h"
#include "net/vdtun/wrapper.h"

namespace vd::ipnlocal {

namespace {

// The interface a listener's socket binds to: the node's own interface, or
// else the host interface named like the TUN device; 0 (any) when neither
// is found.
int peerAPIInterfaceIndex(vdd::System& sys) {
  if (platform::Result<int> own = netmon::VeldrosinInterfaceIndex(); own.ok() && *own != 0) return *own;
  const std::shared_ptr<vdtun::Wrapper> tun = sys.Tun.IsSet() ? sys.Tun.Get() : nullptr;
  if (!tun) return 0;
  platform::Result<std::string> name = tun->Name();
  if (!name.ok() || name->empty()) return 0;
  platform::Result<netmon::InterfaceList> ifs = netmon::GetInterfaceList();
  if (!ifs.ok()) return 0;
  for (const netmon::Interface& i : *ifs) {
    if (i.Iface && i.Name() == *name) return i.Iface->Index;
  }
  return 0;
}

}  // namespace

void LocalBackend::SetPeerAPIServerFactory(PeerAPIServerFactory f) {
  backendLock lock(mu);
  peerAPIServerFactory = std::move(f);
}

std::pair<uint16_t, bool> LocalBackend::GetPeerAPIPort(const platform::net::Addr& ip) const {
  std::shared_ptr<const std::map<platform::net::Addr, uint16_t>> ports = peerAPIPortsByAddr.Load();
  if (!ports) return {};
  auto it = ports->find(ip);
  if (it == ports->end()) return {};
  return {it->second, true};
}

void LocalBackend::initPeerAPIListener() {
  backendLock lock(mu);
  initPeerAPIListenerLocked();
}

void LocalBackend::initPeerAPIListenerLocked() {
  logf("[v1] initPeerAPIListener: entered");
  if (shutdownCalled) {
    logf("[v1] initPeerAPIListener: shutting down");
    return;
  }
  std::shared_ptr<const netmap::NetworkMap> nm = currentNode()->NetMap();
  if (!nm) {
    logf("[v1] initPeerAPIListener: no netmap");
    return;
  }
  const veldcfg::NodeView self = nm->SelfNode;
  const size_t n_addrs = self.valid() ? self.Addresses().size() : 0;
  if (n_addrs == peerAPIListeners.size()) {
    bool all_same = true;
    for (size_t i = 0; i < n_addrs && all_same; ++i) {
      all_same = peerAPIListeners[i]->ip == self.Addresses()[i].Address();
    }
    if (all_same) {
      logf("[v1] initPeerAPIListener: %d netmap addresses match existing listeners", n_addrs);
      return;
    }
  }
  closePeerAPIListenersLocked();
  if (n_addrs == 0) {
    logf("[v1] initPeerAPIListener: no addresses in netmap");
    return;
  }
  // Without a peer API server in this node there is nothing to listen with.
  if (!peerAPIServerFactory) return;
  std::shared_ptr<PeerAPIServer> ps = peerAPIServerFactory(sys.DNSManager.IsSet() && sys.DNSManager.Get());
  peerAPIServer = ps;

  const bool netstack_only = sys.IsNetstack();
  auto ports = std::make_shared<std::map<platform::net::Addr, uint16_t>>();
  for (size_t i = 0; i < n_addrs; ++i) {
    const platform::net::Addr ip = self.Addresses()[i].Address();
    auto pln = std::make_shared<peerAPIListener>();
    pln->ip = ip;
    pln->ps = ps;
    if (netstack_only && i > 0) {
      // Shares the first listener's port; connections come from the stack.
      if (peerAPIListeners.empty()) continue;
      pln->port = peerAPIListeners.front()->port;
    } else {
      platform::Result<std::unique_ptr<platform::net::Listener>> ln = ps->listen(ip, peerAPIInterfaceIndex(sys));
      if (!ln) {
        logf("[v1] possibly transient peerapi listen(%q) error, will try again on linkChange: %v", ip.String(),
             ln.error());
        continue;
      }
      pln->ln = std::move(*ln);
      pln->port = pln->ln->Addr().IPPort().Port();
    }
    pln->urlStr = peerAPIURL(ip, pln->port);
    logf("peerapi: serving on %s", pln->urlStr);
    taskTracker.Spawn([ps, pln] { ps->serve(pln); });
    peerAPIListeners.push_back(pln);
    (*ports)[ip] = pln->port;
  }
  peerAPIPortsByAddr.Store(std::move(ports));
  taskTracker.Spawn([self_b = shared_from_this()] { self_b->doSetHostinfoFilterServices(); });
}

void LocalBackend::closePeerAPIListenersLocked() {
  peerAPIServer = nullptr;
  for (const auto& pln : peerAPIListeners) {
    if (pln->ln) (void)pln->ln->Close();  // the accept loop ends with it; nothing else to do
  }
  peerAPIListeners.clear();
  peerAPIPortsByAddr.Store(nullptr);
}

}  // namespace vd::ipnlocal
