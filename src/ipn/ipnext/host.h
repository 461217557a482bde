// What the backend offers an extension once it is initialised: the Host,
// the Hooks record through which extensions take part in backend decisions,
// read access to the current network map (NodeBackend) and to the current
// profile (ProfileServices, ProfileStore).
//
// Hooks are filled by extensions during their Init, before the backend
// starts, and only read afterwards, so reading them takes no lock. A hook
// runs on whichever backend task reaches it; the Locked hooks run with the
// backend's lock held and must not call back into the backend.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "control/controlclient/client.h"
#include "feature/feature.h"
#include "ipn/backend.h"
#include "ipn/ipnauth/ipnauth.h"
#include "ipn/ipnstate/ipnstate.h"
#include "ipn/prefs.h"
#include "ipn/profile.h"
#include "platform/net/addr.h"
#include "platform/net/prefix.h"
#include "types/dnstype/dnstype.h"
#include "types/netmap/netmap.h"
#include "util/syspolicy/setting/snapshot.h"
#include "veldcfg/capmap.h"
#include "veldcfg/derpmap.h"
#include "veldcfg/ids.h"
#include "veldcfg/node.h"
#include "wgengine/filter/filter.h"

namespace vd::ipnext {

class Extension;

// Read access to the current network map.
class NodeBackend {
 public:
  virtual ~NodeBackend() = default;
  // base extended by every peer for which pred holds, in node ID order.
  virtual std::vector<veldcfg::NodeView> AppendMatchingPeers(
      std::vector<veldcfg::NodeView> base, const std::function<bool(const veldcfg::NodeView&)>& pred) = 0;
  virtual bool CollectServices() = 0;
  virtual std::shared_ptr<const veldcfg::DERPMap> DERPMap() = 0;
  virtual std::pair<veldcfg::NodeID, bool> NodeByAddr(const platform::net::Addr& ip) = 0;
  virtual std::pair<veldcfg::NodeView, bool> NodeByID(veldcfg::NodeID id) = 0;
  virtual std::string PeerAPIBase(const veldcfg::NodeView& peer) = 0;
  virtual std::pair<veldcfg::NodeView, bool> PeerByStableID(const veldcfg::StableNodeID& id) = 0;
  virtual veldcfg::PeerCapMap PeerCaps(const platform::net::Addr& src) = 0;
  virtual bool PeerHasCap(const veldcfg::NodeView& peer, const veldcfg::PeerCapability& cap) = 0;
  virtual bool PeerHasPeerAPI(const veldcfg::NodeView& peer) = 0;
  virtual std::vector<veldcfg::NodeView> Peers() = 0;
  // Invalid without a network map.
  virtual veldcfg::NodeView Self() = 0;
};

// The current profile and its preferences (private keys removed).
class ProfileServices {
 public:
  virtual ~ProfileServices() = default;
  virtual ipn::PrefsView CurrentPrefs() = 0;
  virtual std::pair<ipn::LoginProfileView, ipn::PrefsView> CurrentProfileState() = 0;
  virtual void SwitchToBestProfileAsync(const std::string& reason) = 0;
};

// What a background profile resolver reads.
class ProfileStore {
 public:
  virtual ~ProfileStore() = default;
  virtual ipn::PrefsView CurrentPrefs() = 0;
  virtual ipn::LoginProfileView CurrentProfile() = 0;
  virtual ipn::WindowsUserID CurrentUserID() = 0;
  virtual ipn::LoginProfileView DefaultUserProfile(const ipn::WindowsUserID& uid) = 0;
};

class ExtensionServices {
 public:
  virtual ~ExtensionServices() = default;
  // Null when there is none of that name.
  virtual Extension* FindExtensionByName(const std::string& name) = 0;
  // Whether an extension satisfies target (which tests each candidate).
  virtual bool FindMatchingExtension(const std::function<bool(Extension&)>& target) = 0;
};

// One watcher of the backend's notifications.
class WatchSession {
 public:
  virtual ~WatchSession() = default;
  virtual std::shared_ptr<const syspolicy::setting::Snapshot> Policy() = 0;
};

using ProfileStateChangeCallback =
    std::function<void(const ipn::LoginProfileView& profile, const ipn::PrefsView& prefs, bool same_node)>;
using ProfileResolver = std::function<ipn::LoginProfileView(ProfileStore& store)>;
using AuditLogProvider = std::function<ipnauth::AuditLogFunc()>;
// Returns what to call when that client shuts down, or an empty function.
using NewControlClientCallback =
    std::function<std::function<void()>(controlclient::Client& cc, const ipn::LoginProfileView& profile)>;

struct FilterHooks {
  feature::Hooks<std::pair<bool, std::string>(packet::Parsed)> IngressAllowHooks;
  feature::Hooks<std::pair<bool, std::string>(packet::Parsed)> LinkLocalAllowHooks;
};

struct Hooks {
  feature::Hooks<void(ipn::State)> BackendStateChange;
  feature::Hooks<void(const ipn::LoginProfileView&, const ipn::PrefsView&, bool)> ProfileStateChange;
  feature::Hooks<ipn::LoginProfileView(ProfileStore&)> BackgroundProfileResolvers;
  feature::Hooks<ipnauth::AuditLogFunc()> AuditLoggers;
  feature::Hooks<std::function<void()>(controlclient::Client&, const ipn::LoginProfileView&)> NewControlClient;
  feature::Hooks<void(std::shared_ptr<const netmap::NetworkMap>)> OnNetMapToggle;
  feature::Hooks<void(bool)> NetworkConfiguredChange;
  feature::Hooks<void()> OnPeerUpdate;
  feature::Hooks<void(veldcfg::NodeView)> OnSelfChange;
  feature::Hooks<void(ipn::Notify&)> MutateNotifyLocked;
  feature::Hooks<void(WatchSession&, ipn::Notify&)> MutateNotifyForSessionLocked;
  feature::Hooks<void(ipnstate::PeerStatus&, veldcfg::NodeView, NodeBackend&)> SetPeerStatus;
  feature::Hook<bool()> ShouldUploadServices;
  FilterHooks Filter;
  feature::Hook<std::map<veldcfg::NodeID, std::vector<platform::net::Prefix>>(const std::vector<veldcfg::NodeID>&)>
      ExtraWireGuardAllowedIPs;
  feature::Hook<std::vector<platform::net::Prefix>()> ExtraRouterConfigRoutes;
  feature::Hook<std::map<std::string, std::vector<dnstype::Resolver>>()> ExtraDNSRoutes;
};

// What an extension's Init receives: the backend's extension host.
class Host {
 public:
  virtual ~Host() = default;
  virtual ipnauth::AuditLogFunc AuditLogger() = 0;
  virtual void AuthReconfigAsync() = 0;
  virtual ExtensionServices& Extensions() = 0;
  virtual ipnext::Hooks& Hooks() = 0;
  // Null when the backend has no current node view.
  virtual ipnext::NodeBackend* NodeBackend() = 0;
  virtual ProfileServices& Profiles() = 0;
  virtual void SendNotifyAsync(ipn::Notify n) = 0;
};

}  // namespace vd::ipnext
