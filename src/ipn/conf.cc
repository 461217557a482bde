#include "ipn/conf.h"

#include <vector>

#include "platform/fmt/fmt.h"

namespace vd::ipn {

namespace {

// An optional boolean counts as given when its text is not empty (an
// explicit null, "unset", too); it is true only for "true".
bool supplied(const opt::Bool& b) { return !b.str().empty(); }
bool truth(const opt::Bool& b) { return b.str() == "true"; }

}  // namespace

platform::Result<MaskedPrefs> ConfigVAlpha::ToPrefs(const ConfigVAlpha* c) {
  MaskedPrefs mp;
  if (!c) return mp;
  mp.WantRunningSet = true;
  mp.Prefs.WantRunning = c->Enabled.str() != "false";
  if (c->ServerURL) {
    mp.ControlURLSet = true;
    mp.Prefs.ControlURL = *c->ServerURL;
  }
  // The key itself is no preference: the backend reads it from the file.
  if (c->AuthKey && !c->AuthKey->empty()) {
    mp.LoggedOutSet = true;
    mp.Prefs.LoggedOut = false;
  }
  if (c->OperatorUser) {
    mp.OperatorUserSet = true;
    mp.Prefs.OperatorUser = *c->OperatorUser;
  }
  if (c->Hostname) {
    mp.HostnameSet = true;
    mp.Prefs.Hostname = *c->Hostname;
  }
  if (supplied(c->AcceptDNS)) {
    mp.CorpDNSSet = true;
    mp.Prefs.CorpDNS = truth(c->AcceptDNS);
  }
  if (supplied(c->AcceptRoutes)) {
    mp.RouteAllSet = true;
    mp.Prefs.RouteAll = truth(c->AcceptRoutes);
  }
  if (c->ExitNode) {
    // An address names the node by IP; anything else (an empty text too,
    // which clears the choice) is a stable node ID.
    if (auto ip = platform::net::ParseAddr(*c->ExitNode); ip.ok()) {
      mp.ExitNodeIPSet = true;
      mp.Prefs.ExitNodeIP = *ip;
    } else {
      mp.ExitNodeIDSet = true;
      mp.Prefs.ExitNodeID = veldcfg::StableNodeID(*c->ExitNode);
    }
  }
  if (supplied(c->AllowLANWhileUsingExitNode)) {
    mp.ExitNodeAllowLANAccessSet = true;
    mp.Prefs.ExitNodeAllowLANAccess = truth(c->AllowLANWhileUsingExitNode);
  }
  if (!c->AdvertiseRoutes.IsNil()) {
    std::vector<platform::Error> errs;
    for (const platform::net::Prefix& r : c->AdvertiseRoutes) {
      if (r != r.Masked()) {
        errs.push_back(platform::Errorf("route %s has non-address bits set; expected %s", r, r.Masked()));
      }
    }
    if (!errs.empty()) return platform::Join(std::move(errs));
    mp.AdvertiseRoutesSet = true;
    mp.Prefs.AdvertiseRoutes = c->AdvertiseRoutes;
  }
  if (truth(c->AdvertiseExitNode)) {
    mp.AdvertiseRoutesSet = true;
    // Appended as they are: routes already listed are not deduplicated.
    mp.Prefs.AdvertiseRoutes.push_back(platform::net::MustParsePrefix("0.0.0.0/0"));
    mp.Prefs.AdvertiseRoutes.push_back(platform::net::MustParsePrefix("::/0"));
  }
  if (supplied(c->DisableSNAT)) {
    mp.NoSNATSet = true;
    mp.Prefs.NoSNAT = truth(c->DisableSNAT);
  }
  if (supplied(c->NoStatefulFiltering)) {
    mp.NoStatefulFilteringSet = true;
    mp.Prefs.NoStatefulFiltering = c->NoStatefulFiltering;
  }
  if (c->NetfilterMode) {
    auto mode = preftype::ParseNetfilterMode(*c->NetfilterMode);
    if (!mode.ok()) return mode.error();
    mp.NetfilterModeSet = true;
    mp.Prefs.NetfilterMode = *mode;
  }
  if (supplied(c->PostureChecking)) {
    mp.PostureCheckingSet = true;
    mp.Prefs.PostureChecking = truth(c->PostureChecking);
  }
  if (supplied(c->RunSSHServer)) {
    mp.RunSSHSet = true;
    mp.Prefs.RunSSH = truth(c->RunSSHServer);
  }
  if (supplied(c->RunWebClient)) {
    mp.RunWebClientSet = true;
    mp.Prefs.RunWebClient = truth(c->RunWebClient);
  }
  if (supplied(c->ShieldsUp)) {
    mp.ShieldsUpSet = true;
    mp.Prefs.ShieldsUp = truth(c->ShieldsUp);
  }
  if (supplied(c->RemoteConfig)) {
    mp.RemoteConfigSet = true;
    mp.Prefs.RemoteConfig = truth(c->RemoteConfig);
  }
  if (c->AutoUpdate) {
    mp.Prefs.AutoUpdate.Check = c->AutoUpdate->Check;
    mp.Prefs.AutoUpdate.Apply = c->AutoUpdate->Apply;
    mp.AutoUpdateSet.CheckSet = true;
    mp.AutoUpdateSet.ApplySet = true;
  }
  if (c->AppConnector) {
    mp.AppConnectorSet = true;
    mp.Prefs.AppConnector.Advertise = c->AppConnector->Advertise;
  }
  // Always set: an absent list clears the node's services, an absent relay
  // port switches the relay server off and clears its endpoints.
  mp.AdvertiseServicesSet = true;
  mp.Prefs.AdvertiseServices = c->AdvertiseServices;
  mp.RelayServerPortSet = true;
  mp.Prefs.RelayServerPort = c->RelayServerPort;
  mp.RelayServerStaticEndpointsSet = true;
  mp.Prefs.RelayServerStaticEndpoints = c->RelayServerStaticEndpoints;
  return mp;
}

}  // namespace vd::ipn
