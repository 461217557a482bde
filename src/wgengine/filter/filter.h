// The packet filter: a verdict for every packet between this node and its
// peers.
//
// A Filter is built, has its hook lists filled, and is then published whole
// (the TUN wrapper holds it in an atomic pointer); it never changes after.
// Every method may run on many tasks at once. The only shared mutable state
// is the cache of UDP and SCTP flows, which successive filters share so that
// replies keep passing across a change of rules; each lookup or insertion
// holds the cache's mutex for that one step. A verdict allocates nothing.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/flowtrack/flowtrack.h"
#include "net/ipset/ipset.h"
#include "net/packet/packet.h"
#include "net/prefixtable/ipset.h"
#include "platform/sync/mutex.h"
#include "types/logger/logger.h"
#include "vdtime/rate/rate.h"
#include "veldcfg/capmap.h"
#include "wgengine/filter/match.h"

namespace vd::filter {

using platform::net::Addr;

enum class Response : uint8_t {
  Drop = 0,
  DropSilently = 1,  // never produced by the filter; other deciders use it
  Accept = 2,
  noVerdict = 3,     // internal: no check decided
};
// "Drop", "DropSilently", "Accept", "noVerdict", "???".
std::string_view String(Response r);
inline bool IsDrop(Response r) { return r == Response::Drop || r == Response::DropSilently; }

using RunFlags = int;
inline constexpr RunFlags LogDrops = 1;
inline constexpr RunFlags LogAccepts = 2;
inline constexpr RunFlags HexdumpDrops = 4;
inline constexpr RunFlags HexdumpAccepts = 8;

// A hook: given a copy of the packet, whether it matches and why.
using PacketMatch = std::function<std::pair<bool, std::string>(packet::Parsed)>;

// The one link-local destination that needs no hook: the cloud instance
// metadata service.
Addr InstanceMetadataAddr();

// The token buckets of the filter's log lines: drops one per 5 s with a
// burst of 10, accepts one per 10 s with a burst of 3; with
// VD_DEBUG_FILTER_RATE_LIMIT_LOGS=all, 1000 per second with a burst of 10.
struct LogBuckets {
  rate::Limiter drops;
  rate::Limiter accepts;
};
std::unique_ptr<LogBuckets> NewLogBuckets(bool all);
// The buckets every filter of the process shares; the knob is read once.
LogBuckets& ProcessLogBuckets();

class Filter {
 public:
  // The rules; the optional source-capability test; the local set (the
  // destinations this node accepts; none: nothing is local); the log set
  // (addresses whose traffic may be logged; none: nothing is logged); an
  // earlier filter whose flow state this one shares; a log function.
  static std::shared_ptr<Filter> New(std::vector<Match> matches, SrcCapTest src_has_cap,
                                     const prefixtable::IPSet* local, const prefixtable::IPSet* logged,
                                     const Filter* share_state_with, logger::Logf logf);
  // No rules, nothing local, no shared state.
  static std::shared_ptr<Filter> NewAllowNone(logger::Logf logf, const prefixtable::IPSet* logged);
  // No rules; shares state only with an earlier shields-up filter.
  static std::shared_ptr<Filter> NewShieldsUpFilter(const prefixtable::IPSet* local, const prefixtable::IPSet* logged,
                                                    const Filter* share_state_with, logger::Logf logf);

  // A packet from a peer.
  Response RunIn(const packet::Parsed& p, RunFlags flags) const;
  // A packet toward a peer, and the drop reason label of a drop.
  std::pair<Response, std::string_view> RunOut(const packet::Parsed& p, RunFlags flags) const;
  // Records an outbound UDP or SCTP packet's flow, so its replies pass.
  void UpdateOutboundFlowState(const packet::Parsed& p) const;
  bool ShieldsUp() const { return shields_up_; }

  // The capabilities (with their values) that src holds toward dst, merged
  // in rule order; absent when none is granted.
  std::optional<veldcfg::PeerCapMap> CapsWithValues(const Addr& src, const Addr& dst) const;
  // Whether a connection opening from src to dst:port would pass.
  Response Check(const Addr& src, const Addr& dst, uint16_t dst_port, ipproto::Proto proto) const;
  Response CheckTCP(const Addr& src, const Addr& dst, uint16_t dst_port) const {
    return Check(src, dst, dst_port, ipproto::TCP);
  }

  // Filled by the creator before the filter is published; empty otherwise.
  std::vector<PacketMatch> IngressAllowHooks;
  std::vector<PacketMatch> LinkLocalAllowHooks;

  // The rules of each family, for debugging.
  const std::vector<Match>& Rules4() const { return matches4_.Rules(); }
  const std::vector<Match>& Rules6() const { return matches6_.Rules(); }

  // Flow state shared along a chain of filters.
  struct State {
    platform::Mutex mu;
    flowtrack::Cache<std::monostate> lru GUARDED_BY(mu);
  };

 private:
  friend class FilterPeer;
  enum class Dir { In, Out };
  struct Verdict {
    Response r;
    std::string_view reason;
    std::string_view drop_reason;  // the metric label of a pre-check drop
  };
  Filter() = default;
  Verdict Pre(const packet::Parsed& p, RunFlags flags, Dir dir) const;
  Verdict RunInVerdict(const packet::Parsed& p, RunFlags flags) const;
  Verdict RunIn4(const packet::Parsed& p) const;
  Verdict RunIn6(const packet::Parsed& p) const;
  Verdict RunInFamily(const packet::Parsed& p, const Matches& m, const ipset::ContainsIPFunc& local, bool v4) const;
  bool FlowCached(const packet::Parsed& p) const;
  void Log(RunFlags flags, const packet::Parsed& p, Dir dir, Response r, std::string_view reason) const;
  bool LoggingAllowed(const packet::Parsed& p) const;

  logger::Logf logf_;
  ipset::ContainsIPFunc local4_, local6_;
  ipset::ContainsIPFunc log_ips4_, log_ips6_;
  SrcCapTest src_has_cap_;
  Matches matches4_, matches6_;
  Matches cap4_, cap6_;
  std::shared_ptr<State> state_;
  bool shields_up_ = false;
  LogBuckets* buckets_ = &ProcessLogBuckets();
};

// Reads the filter's knobs (VD_DEBUG_FILTER_RATE_LIMIT_LOGS); the program's
// start calls it.
void RegisterKnobs();

}  // namespace vd::filter
