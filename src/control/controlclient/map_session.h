// The map session of one streaming map poll: it holds everything control
// has said on the poll so far, merges each new map response into that
// state, and then either hands its updater an incremental update (peer
// mutations, packet filter, user profiles) or builds a complete network map.
//
// The session is used by the one task that reads the map stream; handling
// of one response runs to completion before the next is read. Stored
// records (nodes, relay and DNS settings, filter lists) are the ones decoded
// from the responses; they are shared read-only with the network maps and
// updates handed out and never changed afterwards (a patched peer is
// replaced by a changed copy).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "control/controlclient/patchify.h"
#include "control/controlclient/status.h"
#include "platform/context/context.h"
#include "platform/error/error.h"
#include "platform/sync/mutex.h"
#include "types/key/machine.h"
#include "types/key/node.h"
#include "types/logger/logger.h"
#include "types/netmap/netmap.h"
#include "util/flatmap/flat_map.h"
#include "util/set/set.h"
#include "vdtime/clock.h"
#include "veldcfg/control.h"

namespace vd::controlknobs {
struct Knobs;
}

namespace vd::controlclient {

// The most a map response may decompress to (1 GiB), unless a test lowers
// it.
inline constexpr uint64_t kMaxDecodedMapResponse = uint64_t{1} << 30;

// The storage the map stream's message buffer and the session's decode
// buffer keep between messages; a larger message's goes once it has been
// decoded, so an idle poll does not hold the size of its largest map.
inline constexpr size_t kKeptMapBuffer = 64 << 10;

// What the poll gives its session at construction.
struct mapSessionOptions {
  logger::Logf logf;
  logger::Logf vlogf;
  key::MachinePublic machinePubKey;
  // The clock of the periodic summary and of the times the session stamps;
  // the real clock when unset.
  std::shared_ptr<const vdtime::Clock> altClock;
  // The most one response may decompress to; decodeMsg fails with the
  // decoder's size-limit error beyond it.
  uint64_t maxDecodedSize = kMaxDecodedMapResponse;
  // Runs control's debug instructions; none does nothing.
  std::function<platform::Error(const platform::Context&, const veldcfg::Debug&)> onDebug;
  // Told of every full map built from a response that carried the self node.
  std::function<void(const netmap::NetworkMap&)> onSelfNodeChanged;
};

class mapSession {
 public:
  // A session for a poll made with node key priv, delivering to updater
  // (which must outlive the session); knobs may be null.
  mapSession(key::NodePrivate priv, NetmapUpdater* updater, controlknobs::Knobs* knobs,
             mapSessionOptions opts = {});
  ~mapSession();
  mapSession(const mapSession&) = delete;
  mapSession& operator=(const mapSession&) = delete;

  // Merges one decoded response that is not a keep-alive (rewriting it in
  // place: nodes upgraded, eligible changed peers turned into patches) and
  // notifies the updater. Fails only when the debug hook does; nothing of
  // the response is applied then.
  platform::Error HandleNonKeepAliveMapResponse(const platform::Context& ctx, veldcfg::MapResponse& resp);

  // Decodes one message payload of the map stream into resp: a payload
  // equal to the last plain keep-alive's is a keep-alive without being
  // decompressed; otherwise it is decompressed (at most 1 GiB) and decoded.
  platform::Error decodeMsg(std::span<const uint8_t> payload, veldcfg::MapResponse& resp);
  // The bytes the decode buffer holds between messages (for tests).
  size_t decodeBufferCapacity() const { return decoded_.capacity(); }

  // A complete network map of the current state.
  std::shared_ptr<netmap::NetworkMap> netmap();

  // Ends the session's lifetime context; the poll calls it when it ends.
  void Close();

  // Rewrites resp's PeersChanged: each entry that differs from its stored
  // peer only in fields a patch carries becomes a patch in
  // PeersChangedPatch, or is dropped when nothing differs.
  void patchifyPeersChanged(veldcfg::MapResponse& resp);
  // The stored peer of n's ID compared with n.
  PeerChangeDiff patchifyPeer(const veldcfg::Node& n, const PatchMissRecorder& miss);

  // The compressed bytes of the last plain keep-alive; the stream reader
  // recognises repeats by them.
  std::vector<uint8_t> keepAliveZ;

  // Ended by Close.
  const platform::Context& sessionAliveCtx() const { return sessionAliveCtx_; }

 private:
  // By ID, a sorted vector: a map of many peers replaces it whole and a
  // response's changes merge into it in one pass.
  using PeerMap = flatmap::flatMap<veldcfg::NodeID, veldcfg::NodeView>;

  const mapSessionOptions opts_;
  using FilterList = std::shared_ptr<const platform::json::List<veldcfg::FilterRule>>;

  platform::Time Now() const;
  void upgradeNode(veldcfg::Node* n) const;
  void initDisplayNames(veldcfg::MapResponse& resp) const;
  void updateStateFromResponse(veldcfg::MapResponse& resp);
  void updatePeersStateFromResponse(veldcfg::MapResponse& resp) EXCLUDES(peersMu_);
  // Replaces a stored peer by a copy changed by edit (stored records are
  // never changed in place); an unknown ID is ignored.
  void replacePeerLocked(veldcfg::NodeID id, const std::function<void(veldcfg::Node&)>& edit) REQUIRES(peersMu_);
  void updateDERPMap(std::shared_ptr<veldcfg::DERPMap> dm);
  void updatePacketFilters(veldcfg::MapResponse& resp);
  bool tryHandleIncrementally(const veldcfg::MapResponse& resp);
  std::vector<veldcfg::NodeView> sortedPeers() EXCLUDES(peersMu_);
  void occasionallyPrintSummary(const std::string& summary);

  NetmapUpdater* const netmapUpdater_;
  controlknobs::Knobs* const controlKnobs_;
  const key::NodePrivate privateNodeKey_;
  const key::NodePublic publicNodeKey_;

  platform::Context sessionAliveCtx_;
  platform::CancelFunc sessionAliveCtxClose_;

  platform::Time lastPrintMap_;
  veldcfg::NodeView lastNode_;
  set::Set<veldcfg::NodeCapability> lastCapSet_;
  std::shared_ptr<const veldcfg::DNSConfig> lastDNSConfig_;
  std::shared_ptr<const veldcfg::DERPMap> lastDERPMap_;
  std::map<veldcfg::UserID, veldcfg::UserProfileView> lastUserProfile_;
  FilterList lastPacketFilterRules_;
  std::optional<std::map<std::string, FilterList>> namedPacketFilters_;
  std::shared_ptr<const std::vector<filtertype::Match>> lastParsedPacketFilter_;
  std::shared_ptr<const veldcfg::SSHPolicy> lastSSHPolicy_;
  bool collectServices_ = false;
  std::string lastDomain_;
  std::string lastDomainAuditLogID_;
  std::vector<std::string> lastHealth_;
  std::optional<std::map<veldcfg::DisplayMessageID, veldcfg::DisplayMessage>> lastDisplayMessages_;
  std::shared_ptr<const veldcfg::VKAInfo> lastVKAInfo_;
  std::string lastNetmapSummary_;
  std::vector<uint8_t> decoded_;  // decodeMsg's buffer, reused up to kKeptMapBuffer

  platform::SharedMutex peersMu_;
  PeerMap peers_ GUARDED_BY(peersMu_);
};

}  // namespace vd::controlclient
