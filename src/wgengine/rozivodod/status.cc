// The transport's reporting face: status, the ping command, the time since
// a peer was last heard.
#include "wgengine/rozivodod/transport.h"

namespace vd::rozivodod {

void Transport::UpdateStatus(ipnstate::StatusBuilder& sb) {
  platform::MutexLock l(mu_);
  std::string relay;
  if (derpMap_) {
    if (auto it = derpMap_->Regions.find(myDerp_); it != derpMap_->Regions.end() && it->second) {
      relay = it->second->RegionCode;
    }
  }
  sb.MutateSelfStatus([&](ipnstate::PeerStatus& ss) REQUIRES(mu_) {
    ss.Addrs = {};
    for (const veldcfg::Endpoint& e : lastEndpoints_) ss.Addrs.push_back(e.Addr.String());
    if (!relay.empty()) ss.Relay = relay;
  });
  if (!sb.WantPeers) return;
  peerMap_.forEachEndpoint([&](const endpointPtr& ep) {
    auto ps = std::make_shared<ipnstate::PeerStatus>();
    ps->InRozivOdod = true;
    ep->populatePeerStatus(*ps);
    sb.AddPeer(ep->publicKey, std::move(ps));
  });
}

void Transport::Ping(veldcfg::NodeView peer, ipnstate::PingResult res, int size,
                     std::function<void(const ipnstate::PingResult&)> cb) {
  platform::MutexLock l(mu_);
  if (privateKey_.IsZero()) {
    res.Err = "local veldrosind stopped";
    cb(res);
    return;
  }
  const veldcfg::Node& n = *peer.get();
  if (!n.Addresses.empty()) res.NodeIP = n.Addresses.begin()->Address().String();
  res.NodeName = n.Name.substr(0, n.Name.find('.'));
  if (res.NodeName.empty() && n.Hostinfo.valid()) res.NodeName = n.Hostinfo.get()->Hostname;
  const endpointPtr ep = peerMap_.endpointForNodeKey(n.Key);
  if (!ep) {
    res.Err = "unknown peer";
    cb(res);
    return;
  }
  ep->discoPing(std::move(res), size, std::move(cb));
}

Result<std::vector<EndpointChange>> Transport::GetEndpointChanges(veldcfg::NodeView n) {
  endpointPtr ep;
  {
    platform::MutexLock l(mu_);
    if (privateKey_.IsZero()) return platform::NewError("veldrosind stopped");
    ep = peerMap_.endpointForNodeKey(n.get()->Key);
  }
  if (!ep) return platform::NewError("unknown peer");
  return ep->changes();
}

std::string Transport::LastRecvActivityOfNodeKey(const key::NodePublic& k) {
  platform::MutexLock l(mu_);
  const endpointPtr ep = peerMap_.endpointForNodeKey(k);
  if (!ep) return "never";
  const mono::Time t = ep->lastRecvWG.Load();
  if (t.IsZero()) return "never";
  return mono::Now().Sub(t).Round(platform::Second).String();
}

}  // namespace vd::rozivodod
