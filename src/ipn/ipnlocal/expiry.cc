/*
 * Keeps an estimate of how far the control server's clock is from the local one and judges key
 * expiry by it. Readings of control time arrive over the event bus, if one is given, and update an
 * atomic delta; flagExpiredPeers and nextPeerExpiry add that delta to the time passed in. Both
 * give up when the corrected time is implausibly early. The set of already logged peers lives on
 * between maps, so calls to flagExpiredPeers must be serialized by the caller, while the delta
 * needs no lock.
 */
#include "ipn/ipnlocal/expiry.h"

#include "control/controlclient/direct.h"
#include "platform/log/bug.h"
#include "util/eventbus/subscribe.h"

namespace vd::ipnlocal {

namespace {

constexpr platform::Duration kMaxClockSkew = 60 * platform::Second;

// A corrected time before this moment (long before this code existed)
// means the local clock is broken.
constexpr platform::Time kFlagExpiredPeersEpoch = platform::Time::FromUnix(1673373066);

// Written over the first bytes of an expired peer's key.
constexpr uint8_t kExpiredKeyMarker[] = {0x6d, 0xa7, 0x74, 0xd5, 0xd7, 0x74};

}  // namespace

expiryManager::expiryManager(logger::Logf logf, const std::shared_ptr<eventbus::Bus>& bus,
                             std::shared_ptr<const vdtime::Clock> clock)
    : logf_(std::move(logf)), clock_(std::move(clock)) {
  if (!bus) return;
  eventClient_ = bus->Client("ipnlocal.expiryManager");
  eventbus::SubscribeFunc<controlclient::ControlTime>(
      *eventClient_, [this](const controlclient::ControlTime& t) { onControlTime(t.Value); });
}

// The bus handler captures this, so the client is closed before the members are destroyed.
expiryManager::~expiryManager() { close(); }

void expiryManager::onControlTime(platform::Time control_time) {
  const platform::Duration delta = control_time.Sub(clock_.Now());
  // A difference of exactly 60 s counts as agreement, 61 s does not. Storing zero also drops a
  // larger delta left by an earlier reading.
  if (delta <= kMaxClockSkew && delta >= -kMaxClockSkew) {
    clockDelta_.store(0);
    return;
  }
  logf_("[v1] netmap: flagExpiredPeers: setting clock delta to %v", delta);
  clockDelta_.store(delta.Nanoseconds());
}

void expiryManager::flagExpiredPeers(netmap::NetworkMap& nm, platform::Time now) {
  const platform::Time corrected = now.Add(clockDelta());
  if (corrected.Before(kFlagExpiredPeersEpoch)) {
    // The delta is control's clock against ours.
    platform::log::PeerBugLead(logf_, "ipnlocal.expiry.beforeEpoch", "netmap: flagExpiredPeers: ",
                               "delta-adjusted current time is before hardcoded epoch; skipping");
    return;
  }
  for (veldcfg::NodeView& peer : nm.Peers) {
    const veldcfg::Node& n = *peer.get();
    // An expiry equal to the corrected time counts as expired. Forgetting the peer here lets its
    // next expiry, after a renewal, be logged again.
    if (n.KeyExpiry.IsZero() || n.KeyExpiry.After(corrected)) {
      previouslyExpired_.erase(n.StableID);
      continue;
    }
    if (n.Expired) continue;
    if (previouslyExpired_.insert(n.StableID).second) {
      logf_("[v1] netmap: flagExpiredPeers: clearing expired peer %v", n.StableID.String());
    }
    // The map's other holders keep the record they had.
    veldcfg::Node copy = n.Clone();
    copy.Expired = true;
    copy.Endpoints = {};
    copy.HomeDERP = 0;
    // Only the first six of the 32 bytes change; the other 26 stay as they were.
    std::array<uint8_t, 32> raw = copy.Key.Raw32();
    std::copy(std::begin(kExpiredKeyMarker), std::end(kExpiredKeyMarker), raw.begin());
    copy.Key = key::NodePublicFromRaw32(raw);
    peer = platform::json::NewView(std::move(copy));
  }
}

platform::Time expiryManager::nextPeerExpiry(const netmap::NetworkMap* nm, platform::Time now) {
  if (!nm) return {};
  const platform::Time corrected = now.Add(clockDelta());
  if (corrected.Before(kFlagExpiredPeersEpoch)) {
    platform::log::PeerBugLead(logf_, "ipnlocal.expiry.beforeEpoch", "netmap: nextPeerExpiry: ",
                               "delta-adjusted current time is before hardcoded epoch; skipping");
    return {};
  }
  platform::Time next;
  for (const veldcfg::NodeView& peer : nm->Peers) {
    const veldcfg::Node& n = *peer.get();
    if (n.KeyExpiry.IsZero() || n.Expired || n.KeyExpiry.Before(corrected)) continue;
    if (next.IsZero() || n.KeyExpiry.Before(next)) next = n.KeyExpiry;
  }
  if (const veldcfg::Node* self = nm->SelfNode.get()) {
    const platform::Time& e = self->KeyExpiry;
    // next is still zero when no peer qualified. That case is tested first, because no real expiry
    // is before the zero time and the self node's would be lost.
    if (!e.IsZero() && !e.Before(corrected) && (next.IsZero() || e.Before(next))) next = e;
  }
  // A zero next must leave here: it is before now and would otherwise be taken for clock skew and
  // give a retry in half a minute.
  if (next.IsZero() || !next.Before(now)) return next;
  logf_("netmap: nextPeerExpiry: skipping nextExpiry %q before local time %q due to clock skew",
        platform::FormatRFC3339(next.UTC()), platform::FormatRFC3339(now.UTC()));
  return now.Add(30 * platform::Second);
}

void expiryManager::close() {
  if (eventClient_) eventClient_->Close();
}

}  // namespace vd::ipnlocal
