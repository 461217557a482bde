/*
 * Makes the decisions around one map poll from values passed in, and leaves sending, reading and
 * publishing to the caller. A request is built from a snapshot of the client's state, a refused
 * answer becomes an error, and each decoded message goes through OnMessage, which returns what the
 * caller has to do. Between messages the poll keeps a count, whether a map has come and the latest
 * browser URL, so messages have to be stepped in stream order.
 */
#include "control/controlclient/map_poll.h"

#include "control/controlclient/login.h"
#include "platform/fmt/fmt.h"
#include "platform/log/bug.h"
#include "platform/strings/strings.h"
#include "types/logger/json.h"

namespace vd::controlclient {

using platform::Error;
using veldcfg::MapResponse;

const Error ErrNodeRemoved = platform::NewError("node removed from veldnet");

platform::Result<mapRequestPlan> NewMapRequest(
    const mapRequestState& state, const std::function<platform::Result<key::MachinePrivate>()>& machineKey,
    bool streaming) {
  if (state.serverNoiseKey.IsZero()) return platform::NewError("control server is too old; no noise key");
  auto mk = machineKey();
  if (!mk.ok()) return platform::Errorf("getMachinePrivKey: %w", mk.error());
  if (mk->IsZero()) return platform::NewError("getMachinePrivKey returned zero key");
  // An invalid view gives a default key, so the zero check below covers both a missing record and
  // a blank key.
  const key::NodePrivate nodeKey = state.persist.valid() ? state.persist.get()->PrivateNodeKey : key::NodePrivate();
  if (nodeKey.IsZero()) return platform::NewError("privateNodeKey is zero");
  if (!state.hostinfo || state.hostinfo->BackendLogID.empty()) {
    return platform::NewError("hostinfo: BackendLogID missing");
  }

  mapRequestPlan plan;
  plan.nodeKey = nodeKey;
  plan.machineKey = mk->Public();
  veldcfg::MapRequest& request = plan.request;
  // The three lists grow together: index i is the same endpoint in each.
  for (const auto& e : state.endpoints) {
    request.Endpoints.push_back(e.Addr);
    request.EndpointTypes.push_back(e.Type);
    plan.endpointTexts.push_back(e.Addr.String());
  }
  request.Version = veldcfg::kCurrentCapabilityVersion;
  request.Compress = "zstd";
  request.KeepAlive = true;
  request.NodeKey = nodeKey.Public();
  request.DiscoKey = state.discoKey;
  request.Stream = streaming;
  request.Hostinfo = state.hostinfo;
  request.VKAHead = state.vkaHead;
  request.OmitPeers = !streaming;
  // The client's own flags stay as they are; the health flags go on a copy.
  std::vector<std::string> flags = state.debugFlags;
  if (state.routerUnhealthy) flags.push_back("warn-router-unhealthy");
  flags.insert(flags.end(), state.healthDebugFlags.begin(), state.healthDebugFlags.end());
  // With no flags the field stays unset rather than becoming an empty list.
  if (!flags.empty()) request.DebugFlags = platform::json::List<std::string>(std::move(flags));
  // The hardware attestation key of this system is always absent, so no
  // attestation goes with the request.
  return plan;
}

Error MapRefusal(int status, std::string_view retryAfter, std::string_view body, platform::Time now) {
  if (IsRateLimitedStatus(status, retryAfter)) {
    return platform::Errorf("initial fetch failed %d: %w", status, RateLimitFromAnswer(body, retryAfter, now));
  }
  // Trimming comes before the cut, so leading space uses up none of the 200 characters.
  Error err = platform::Errorf("initial fetch failed %d: %.200s", status, platform::strings::TrimSpace(body));
  // The backend tells a deleted node by this error.
  if (status == 404) err = platform::Errorf("%w: %w", ErrNodeRemoved, err);
  return err;
}

selfNodeUpdate SelfNodeUpdate(const persist::PersistView& current, const persist::Persist* startedWith,
                              const netmap::NetworkMap& nm) {
  selfNodeUpdate u;
  if (!nm.SelfNode.valid()) return u;
  const veldcfg::Node& self = *nm.SelfNode.get();
  // Set before the identity check below, so the expiry is reported even when the record was
  // replaced and persist stays absent.
  u.expiry = self.KeyExpiry;
  // Compared by identity: a record that is not the one this poll started
  // with was stored by a login or logout, which knows better.
  if (!current.valid() || current.get() != startedWith) return u;
  persist::Persist next = current.get()->Clone();
  next.NodeID = self.StableID;
  auto up = nm.UserProfiles.find(self.User);
  // When the map lacks the user's profile, the clone keeps the one already stored.
  if (up != nm.UserProfiles.end() && up->second.valid()) next.UserProfile = up->second.get()->Clone();
  u.persist = std::move(next);
  return u;
}

Error mapPoll::ReadFailed(Error readErr, Error ctxErr) { return ctxErr ? ctxErr : readErr; }

mapMessageStep mapPoll::OnMessage(const MapResponse& mr) {
  mapMessageStep step;
  // Keep-alives count too, so a request without streaming is finished after one message of either
  // kind.
  ++messages_;
  step.streamed = opts_.streaming;

  step.ping = mr.PingRequest;
  if (!mr.PopBrowserURL.empty() && mr.PopBrowserURL != lastPopBrowserURL_) {
    // Remembered even when the client cannot open it, so a repeat is not logged again either. Only
    // the latest URL is compared.
    lastPopBrowserURL_ = mr.PopBrowserURL;
    if (opts_.opensURLs) {
      opts_.logf("netmap: control says to open URL %v; opening...", mr.PopBrowserURL);
      step.openURL = mr.PopBrowserURL;
    } else {
      opts_.logf("netmap: control says to open URL %v; no popBrowser func", mr.PopBrowserURL);
    }
  }
  if (mr.ClientVersion && opts_.publishes) step.clientVersion = mr.ClientVersion;
  if (mr.ControlTime && !mr.ControlTime->IsZero()) {
    // Logged with or without an event bus; only the publishing below depends on one.
    logger::JSON(opts_.logf, 1, "controltime", mr.ControlTime->UTC());
    if (opts_.publishes) step.controlTime = ControlTime{opts_.clientID, *mr.ControlTime};
  }
  opts_.vlogf(mr.KeepAlive ? "netmap: got keep-alive" : "netmap: got new map");
  // An emulated machine drops the plan here, before either log line.
  if (mr.ControlDialPlan && !opts_.ignoresDialPlans) {
    if (opts_.storesDialPlans) {
      step.dialPlan = mr.ControlDialPlan;
      opts_.logf("netmap: got new dial plan from control");
    } else {
      platform::log::PeerBugLead(opts_.logf, "controlclient.dialPlanUnstored", "netmap: ",
                                 "new dial plan; nowhere to store it");
    }
  }
  // What is above applies to keep-alives as well. Returning here leaves sawMap_ alone, so a map
  // that follows only keep-alives is still the first.
  if (mr.KeepAlive) {
    step.keepAlive = true;
    return step;
  }

  // Gathered before the node check, so a first map that fails for lack of a node still carries
  // them.
  step.autoUpdates = autoUpdates(mr);
  if (sawMap_) {
    step.delta = true;
  } else if (!mr.Node) {
    opts_.logf("initial MapResponse lacked Node");
    step.err = platform::NewError("initial MapResponse lacked node");
    return step;
  }
  sawMap_ = true;
  return step;
}

std::vector<AutoUpdate> mapPoll::autoUpdates(const MapResponse& mr) const {
  std::vector<AutoUpdate> out;
  if (mr.Node) {
    if (auto it = mr.Node->CapMap.find("default-auto-update"); it != mr.Node->CapMap.end()) {
      for (const auto& v : it->second) {
        // The text is raw JSON: a string value keeps its quotes and so matches neither word.
        if (v.Text() == "true" || v.Text() == "false") {
          if (opts_.publishes) out.push_back(AutoUpdate{opts_.clientID, v.Text() == "true"});
        } else {
          platform::log::PeerBugLead(opts_.logf, "controlclient.autoUpdateCap", "netmap: ", "unknown %s in CapMap: %q",
                                     "default-auto-update", v.Text());
        }
      }
    }
  }
  // ok tells an absent field from a false one. This value goes after those of the CapMap, so a
  // subscriber sees it last.
  if (auto [v, ok] = mr.DeprecatedDefaultAutoUpdate.Get(); ok && opts_.publishes) {
    out.push_back(AutoUpdate{opts_.clientID, v});
  }
  return out;
}

}  // namespace vd::controlclient
