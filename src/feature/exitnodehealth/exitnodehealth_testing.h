// What the exit-node health tests share: an extension host whose
// preferences and peers the test sets, an exit node's record and
// preferences that select one.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "ipn/ipnext/ipnext.h"
#include "ipn/prefs.h"
#include "platform/sync/mutex.h"
#include "types/key/disco.h"
#include "types/key/node.h"
#include "veldcfg/node.h"

namespace vd::feature::exitnodehealth {

namespace net = platform::net;

// A host whose preferences and peers the test sets.
class FakeHost final : public ipnext::Host,
                       public ipnext::ProfileServices,
                       public ipnext::ExtensionServices,
                       public ipnext::NodeBackend {
 public:
  ipnauth::AuditLogFunc AuditLogger() override { return nullptr; }
  void AuthReconfigAsync() override {}
  ipnext::ExtensionServices& Extensions() override { return *this; }
  ipnext::Hooks& Hooks() override { return hooks; }
  // The one object plays every role, so an extension that asks for profiles, peers or hooks gets
  // back to the same lists and the same mutex.
  ipnext::NodeBackend* NodeBackend() override { return this; }
  ipnext::ProfileServices& Profiles() override { return *this; }
  void SendNotifyAsync(ipn::Notify) override {}

  ipn::PrefsView CurrentPrefs() override {
    platform::MutexLock lock(mu);
    return prefs;
  }
  // Takes no lock itself, because CurrentPrefs locks mu and a second lock here would be nested.
  // The profile half is an empty view.
  std::pair<ipn::LoginProfileView, ipn::PrefsView> CurrentProfileState() override { return {{}, CurrentPrefs()}; }
  void SwitchToBestProfileAsync(const std::string&) override {}

  ipnext::Extension* FindExtensionByName(const std::string&) override { return nullptr; }
  bool FindMatchingExtension(const std::function<bool(ipnext::Extension&)>&) override { return false; }

  // The predicate is never called: base comes back as given, whatever SetPeers stored.
  std::vector<veldcfg::NodeView> AppendMatchingPeers(std::vector<veldcfg::NodeView> base,
                                                     const std::function<bool(const veldcfg::NodeView&)>&) override {
    return base;
  }
  bool CollectServices() override { return false; }
  std::shared_ptr<const veldcfg::DERPMap> DERPMap() override { return nullptr; }
  std::pair<veldcfg::NodeID, bool> NodeByAddr(const net::Addr&) override { return {}; }
  // Finds nothing even for a stored peer; the peer list is reached through PeerByStableID and
  // Peers.
  std::pair<veldcfg::NodeView, bool> NodeByID(veldcfg::NodeID) override { return {}; }
  std::string PeerAPIBase(const veldcfg::NodeView&) override { return ""; }
  // A linear scan in which the first of two peers with the same StableID wins; a miss gives an
  // empty view and false.
  std::pair<veldcfg::NodeView, bool> PeerByStableID(const veldcfg::StableNodeID& id) override {
    platform::MutexLock lock(mu);
    for (const veldcfg::NodeView& p : peers) {
      if (p.get()->StableID == id) return {p, true};
    }
    return {};
  }
  veldcfg::PeerCapMap PeerCaps(const net::Addr&) override { return {}; }
  bool PeerHasCap(const veldcfg::NodeView&, const veldcfg::PeerCapability&) override { return false; }
  bool PeerHasPeerAPI(const veldcfg::NodeView&) override { return false; }
  // Returns a copy made under mu, so a caller can walk it while SetPeers replaces the list.
  std::vector<veldcfg::NodeView> Peers() override {
    platform::MutexLock lock(mu);
    return peers;
  }
  veldcfg::NodeView Self() override { return {}; }

  // Replaces the preferences but fires no hook; a test that wants the extension to notice must
  // then call one from hooks, such as OnPeerUpdate.
  void SetPrefs(ipn::Prefs p) {
    platform::MutexLock lock(mu);
    prefs = platform::json::NewView(std::move(p));
  }
  // Replaces the whole list rather than adding to it, and like SetPrefs fires no hook. The nodes
  // arrive by value, so moving them into views leaves the caller's own nodes intact.
  void SetPeers(std::vector<veldcfg::Node> nodes) {
    platform::MutexLock lock(mu);
    peers.clear();
    for (veldcfg::Node& n : nodes) peers.push_back(platform::json::NewView(std::move(n)));
  }

  ipnext::Hooks hooks;
  platform::Mutex mu;
  ipn::PrefsView prefs GUARDED_BY(mu);
  std::vector<veldcfg::NodeView> peers GUARDED_BY(mu);
};

// An exit node offering the routes given (both default routes unless told).
inline veldcfg::Node ExitNode(std::string id, std::string name, std::vector<std::string> routes = {"0.0.0.0/0", "::/0"}) {
  veldcfg::Node n;
  n.StableID = veldcfg::StableNodeID(std::move(id));
  n.ComputedName = std::move(name);
  // Both keys are new on each call, so two nodes made with the same id still differ. A test that
  // needs one peer in two places must copy the node instead of calling again.
  n.Key = key::NewNode().Public();
  n.DiscoKey = key::NewDisco().Public();
  n.AllowedIPs = platform::json::List<net::Prefix>::Empty();
  // The node's own address goes in before the routes: the defaults give three prefixes, and an
  // empty routes list leaves just this one.
  n.AllowedIPs.push_back(net::MustParsePrefix("100.64.0.9/32"));
  for (const std::string& r : routes) n.AllowedIPs.push_back(net::MustParsePrefix(r));
  return n;
}

inline ipn::Prefs PrefsFor(std::string exit_id, bool want_running = true, std::string exit_ip = "") {
  ipn::Prefs p = ipn::NewPrefs();
  p.WantRunning = want_running;
  p.ExitNodeID = veldcfg::StableNodeID(std::move(exit_id));
  // An empty string is skipped because it is no address to parse; ExitNodeIP then stays as
  // NewPrefs left it.
  if (!exit_ip.empty()) p.ExitNodeIP = net::MustParseAddr(exit_ip);
  return p;
}

}  // namespace vd::feature::exitnodehealth
