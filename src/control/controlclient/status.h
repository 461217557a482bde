// How the control client reports to the node backend: Status records for
// login progress, login URLs, network maps and poll failures, and the
// updaters through which a map poll hands over full network maps or, where
// the receiver supports them, incremental updates.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/error/error.h"
#include "platform/json/json.h"
#include "types/netmap/netmap.h"
#include "types/netmap/nodemut.h"
#include "types/persist/persist.h"
#include "veldcfg/filter.h"
#include "veldcfg/hostinfo.h"
#include "wgengine/filter/filtertype/filtertype.h"

namespace vd::controlclient {

class Client;

// One report of the control client.
struct Status {
  // The error the reporting routine ran into, if any.
  platform::Error Err;
  // A login URL the user must visit; empty otherwise.
  std::string URL;
  // Logged in, and no login is pending.
  bool LoggedIn = false;
  // The map poll is established: a full network map arrived on it.
  bool InMapPoll = false;
  // A new full network map, when this status carries one.
  std::shared_ptr<const netmap::NetworkMap> NetMap;
  // The persisted login state at the time of the status; present only with
  // NetMap.
  persist::PersistView Persist;

  // Same error value, URL and flags, and deeply equal persisted states and
  // network maps. Either may be null (two nulls are equal).
  static bool Equal(const Status* a, const Status* b);
};

// The receiver of a control client's statuses (the node backend). Calls come
// one at a time, in order, from one task of the client's and never while the
// client holds its lock, so the observer may call back into the client.
class Observer {
 public:
  virtual ~Observer() = default;
  // c is the client that sends (the backend ignores clients it replaced).
  virtual void SetControlClientStatus(Client* c, const Status& s) = 0;
};

// Where a map poll delivers complete network maps.
class NetmapUpdater {
 public:
  virtual ~NetmapUpdater() = default;
  virtual void UpdateFullNetmap(std::shared_ptr<const netmap::NetworkMap> nm) = 0;
};

// Optional interfaces of an updater (and of an observer): each returns
// whether the update was applied; false makes the poll build a full map.
class NetmapDeltaUpdater {
 public:
  virtual ~NetmapDeltaUpdater() = default;
  virtual bool UpdateNetmapDelta(const std::vector<netmap::NodeMutationPtr>& muts) = 0;
};
class PacketFilterUpdater {
 public:
  virtual ~PacketFilterUpdater() = default;
  // The concatenated rules of every named filter list and their compiled
  // form, shared read-only.
  virtual bool UpdatePacketFilter(std::shared_ptr<const platform::json::List<veldcfg::FilterRule>> rules,
                                  std::shared_ptr<const std::vector<filtertype::Match>> parsed) = 0;
};
class UserProfileUpdater {
 public:
  virtual ~UserProfileUpdater() = default;
  virtual bool UpdateUserProfiles(const std::map<veldcfg::UserID, veldcfg::UserProfileView>& profiles) = 0;
};

}  // namespace vd::controlclient
