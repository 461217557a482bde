// The decisions of one map request, without I/O: the request made from the
// client's state, the error of an answer other than 200, what the poll does
// with each message of the stream, and what a full map with the self node
// changes in the persisted state.
//
// Direct's sendMapRequest is the driver around them: it copies the state,
// encodes, calls, runs the watchdog and reads. What it does with a decoded
// message (open a URL, publish control's advice, store a dial plan, count
// it, hand it to the map session or end the poll) is what mapPoll's step
// says, in the step's order. Nothing here locks or blocks; a mapPoll
// belongs to the one task that reads its stream.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "platform/time/time.h"
#include "types/key/disco.h"
#include "types/key/machine.h"
#include "types/key/node.h"
#include "types/logger/logger.h"
#include "types/netmap/netmap.h"
#include "types/persist/persist.h"
#include "veldcfg/control.h"
#include "veldcfg/hostinfo.h"

namespace vd::controlclient {

// Control's default for automatic updates, and control's clock, as the
// Direct client publishes them on the event bus.
struct AutoUpdate {
  int64_t ClientID = 0;
  bool Value = false;
};
struct ControlTime {
  int64_t ClientID = 0;
  platform::Time Value;
};

// The node was deleted at control: "node removed from veldnet". A map poll
// answered 404 fails with an error that Is it.
extern const platform::Error ErrNodeRemoved;

// A poll that hears nothing for this long is cancelled: the watchdog runs
// from the request until its answer, and from the start of each read until
// its message is decoded.
inline constexpr platform::Duration kMapWatchdogTimeout = 120 * platform::Second;

// The client's state a map request is made from, copied at its start.
struct mapRequestState {
  persist::PersistView persist;
  key::MachinePublic serverNoiseKey;
  key::DiscoPublic discoKey;
  std::shared_ptr<veldcfg::Hostinfo> hostinfo;  // with the network information
  std::string vkaHead;
  std::vector<veldcfg::Endpoint> endpoints;
  std::vector<std::string> debugFlags;  // the client's own
  // The health tracker's view: an error for the router, and the map debug
  // flags of the unhealthy warnings, sorted.
  bool routerUnhealthy = false;
  std::vector<std::string> healthDebugFlags;
};

struct mapRequestPlan {
  veldcfg::MapRequest request;
  key::NodePrivate nodeKey;                 // the map session's
  key::MachinePublic machineKey;            // the machine key's public half
  std::vector<std::string> endpointTexts;   // for the log
};

// The request of a streaming poll or of a light update, or the error that
// stops it before it is sent, checked in this order: "control server is too
// old; no noise key"; the machine key (asked for only after that check):
// "getMachinePrivKey: %w", "getMachinePrivKey returned zero key";
// "privateNodeKey is zero"; "hostinfo: BackendLogID missing". The debug flags
// go on a list of the request's own: the client's, then
// "warn-router-unhealthy", then the health flags.
platform::Result<mapRequestPlan> NewMapRequest(
    const mapRequestState& state, const std::function<platform::Result<key::MachinePrivate>()>& machineKey,
    bool streaming);

// The error of a map answer other than 200, from its status, its Retry-After
// header and the text of its body (the caller reads at most 1 MiB): for 429,
// and for 503 with a Retry-After, "initial fetch failed %d: %w" around the
// rate limit; otherwise "initial fetch failed %d: %.200s" of the trimmed
// body, which for 404 sits behind ErrNodeRemoved ("%w: %w").
platform::Error MapRefusal(int status, std::string_view retryAfter, std::string_view body, platform::Time now);

// What a full map carrying the self node changes in the client's state.
struct selfNodeUpdate {
  // The persisted state with the self node's stable ID and, when the map
  // has the self node's user, that user's profile. Absent when the map has
  // no self node or the client's state is no longer the record the poll
  // started with (a login or logout replaced it meanwhile).
  std::optional<persist::Persist> persist;
  platform::Time expiry;  // the node key's; zero without a self node
};
selfNodeUpdate SelfNodeUpdate(const persist::PersistView& current, const persist::Persist* startedWith,
                              const netmap::NetworkMap& nm);

// The client's parts that decide what a message may ask of it; fixed for a
// poll.
struct mapPollOptions {
  bool streaming = true;
  int64_t clientID = 0;           // stamped on what is published
  bool opensURLs = false;         // the client has an open-URL function
  bool publishes = false;         // the client has an event bus
  bool storesDialPlans = false;   // the client has a dial planner
  bool ignoresDialPlans = false;  // an emulated machine has no use for them
  logger::Logf logf;
  logger::Logf vlogf;
};

// What the driver does with one decoded message, in this order. Every
// member is done when present; none asks the driver to decide anything.
struct mapMessageStep {
  bool streamed = false;  // tell the health tracker a streamed response came
  // A ping to answer, on a task of its own, unless the client answered its
  // URL before (in this poll or an earlier one).
  std::shared_ptr<const veldcfg::PingRequest> ping;
  std::string openURL;    // call the open-URL function with it
  std::shared_ptr<const veldcfg::ClientVersion> clientVersion;  // publish
  std::optional<ControlTime> controlTime;                       // publish
  std::shared_ptr<veldcfg::ControlDialPlan> dialPlan;           // store
  // A keep-alive: count it and read the next message; nothing below
  // applies.
  bool keepAlive = false;
  // A map: publish these, count it (as a delta too when delta), then end the
  // poll with err when set, else hand the response to the map session.
  std::vector<AutoUpdate> autoUpdates;
  bool delta = false;
  platform::Error err;
};

class mapPoll {
 public:
  explicit mapPoll(mapPollOptions opts) : opts_(std::move(opts)) {}

  // Whether to read another message: a streaming poll reads until it ends, a
  // request without streaming reads one. When not, the request ends with
  // its context's error (none when it is alive).
  bool WantsMessage() const { return opts_.streaming || messages_ == 0; }
  // The messages stepped so far.
  int messages() const { return messages_; }

  // The outcome of a read that failed: the context's error when the context
  // ended (the watchdog's cancel among the causes), else the read's.
  static platform::Error ReadFailed(platform::Error readErr, platform::Error ctxErr);

  // One decoded message. The first message that is not a keep-alive must
  // carry the self node; a browser URL is opened once per poll.
  mapMessageStep OnMessage(const veldcfg::MapResponse& mr);

 private:
  std::vector<AutoUpdate> autoUpdates(const veldcfg::MapResponse& mr) const;

  const mapPollOptions opts_;
  int messages_ = 0;
  bool sawMap_ = false;
  std::string lastPopBrowserURL_;
};

}  // namespace vd::controlclient
