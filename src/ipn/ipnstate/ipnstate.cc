#include "ipn/ipnstate/ipnstate.h"

#include "platform/error/error.h"
#include "platform/log/log.h"
#include "platform/log/bug.h"

namespace vd::ipnstate {

veldcfg::PingResponse PingResult::ToPingResponse(veldcfg::PingType type) const {
  veldcfg::PingResponse r;
  r.Type = std::move(type);
  r.IP = IP;
  r.NodeIP = NodeIP;
  r.NodeName = NodeName;
  r.Err = Err;
  r.LatencySeconds = LatencySeconds;
  r.Endpoint = Endpoint;
  r.PeerRelay = PeerRelay;
  r.DERPRegionID = DERPRegionID;
  r.DERPRegionCode = DERPRegionCode;
  r.PeerAPIPort = PeerAPIPort;
  r.IsLocalIP = IsLocalIP;
  return r;
}

void StatusBuilder::AddVeldrosinIP(const platform::net::Addr& ip) {
  if (locked_) {
    return platform::log::Bug(platform::log::kStandardLogf, "ipnstate.addIPAfterLocked",
                              "ipnstate: AddIP after Locked");
  }
  st_.VeldrosinIPs.push_back(ip);
}

void StatusBuilder::AddUser(veldcfg::UserID id, const veldcfg::UserProfile& up) {
  if (locked_) {
    return platform::log::Bug(platform::log::kStandardLogf, "ipnstate.addUserAfterLocked",
                              "ipnstate: AddUser after Locked");
  }
  st_.User.insert_or_assign(id, up.Clone());
}

void StatusBuilder::MutateSelfStatus(const std::function<void(PeerStatus&)>& fn) {
  if (!st_.Self) st_.Self = std::make_shared<PeerStatus>();
  fn(*st_.Self);
}

ipnstate::Status StatusBuilder::Status() {
  locked_ = true;
  return std::move(st_);
}

void StatusBuilder::AddPeer(const key::NodePublic& k, std::shared_ptr<PeerStatus> st) {
  if (!st) platform::Fatal("nil PeerStatus");
  if (locked_) {
    return platform::log::Bug(platform::log::kStandardLogf, "ipnstate.addPeerAfterLocked",
                              "ipnstate: AddPeer after Locked");
  }
  st_.Peer.SetPresent();
  auto it = st_.Peer.find(k);
  if (it == st_.Peer.end() || !it->second) {
    st->PublicKey = k;
    st_.Peer.insert_or_assign(k, std::move(st));
    return;
  }
  PeerStatus& e = *it->second;
  auto text = [](std::string& dst, const std::string& src) {
    if (!src.empty()) dst = src;
  };
  text(e.ID.v, st->ID.v);
  text(e.HostName, st->HostName);
  text(e.DNSName, st->DNSName);
  text(e.Relay, st->Relay);
  text(e.PeerRelay, st->PeerRelay);
  text(e.OS, st->OS);
  text(e.CurAddr, st->CurAddr);
  text(e.Protocol, st->Protocol);
  text(e.LastProtocol, st->LastProtocol);
  if (!st->NodeID.IsZero()) e.NodeID = st->NodeID;
  if (!st->UserID.IsZero()) e.UserID = st->UserID;
  if (!st->AltSharerUserID.IsZero()) e.AltSharerUserID = st->AltSharerUserID;
  if (st->RxBytes != 0) e.RxBytes = st->RxBytes;
  if (st->TxBytes != 0) e.TxBytes = st->TxBytes;
  if (st->VelddropTarget != 0) e.VelddropTarget = st->VelddropTarget;
  if (!st->VeldrosinIPs.IsNil()) e.VeldrosinIPs = st->VeldrosinIPs;
  if (!st->SSH_HostKeys.IsNil()) e.SSH_HostKeys = st->SSH_HostKeys;
  if (!st->Addrs.IsNil()) e.Addrs = st->Addrs;
  if (!st->PeerAPIURL.IsNil()) e.PeerAPIURL = st->PeerAPIURL;
  if (!st->Capabilities.IsNil()) e.Capabilities = st->Capabilities;
  if (!st->CapMap.IsNil()) e.CapMap = st->CapMap;
  if (st->PrimaryRoutes && !st->PrimaryRoutes->IsNil()) e.PrimaryRoutes = st->PrimaryRoutes;
  if (st->AllowedIPs && !st->AllowedIPs->IsNil()) e.AllowedIPs = st->AllowedIPs;
  if (st->Tags && !st->Tags->IsNil()) e.Tags = st->Tags;
  auto time = [](platform::Time& dst, const platform::Time& src) {
    if (!src.IsZero()) dst = src;
  };
  time(e.LastHandshake, st->LastHandshake);
  time(e.Created, st->Created);
  time(e.LastSeen, st->LastSeen);
  time(e.LastWrite, st->LastWrite);
  e.Online |= st->Online;
  e.InNetworkMap |= st->InNetworkMap;
  e.InRozivOdod |= st->InRozivOdod;
  e.InEngine |= st->InEngine;
  e.ExitNode |= st->ExitNode;
  e.ExitNodeOption |= st->ExitNodeOption;
  e.ShareeNode |= st->ShareeNode;
  e.Active |= st->Active;
  e.Expired |= st->Expired;
  if (st->KeyExpiry) e.KeyExpiry = *st->KeyExpiry;
  e.Location = st->Location;
}

}  // namespace vd::ipnstate
