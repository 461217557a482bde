/*
 * Decides whether a packet may pass between this node and a peer. New splits the rules, the local
 * set and the log set by address family, so that a packet is tested against the tables of its own
 * family. Inbound, Pre makes the basic checks, RunInFamily applies the local set, the reply
 * exceptions and the rules, and ingress hooks may still accept what was left undecided. Outbound,
 * a packet that Pre leaves undecided is accepted, and a UDP or SCTP flow is recorded in State for
 * the inbound side to find. Filters can share one State, guarded by its mutex.
 */
#include "wgengine/filter/filter.h"

#include <array>
#include <atomic>
#include <variant>

#include "envknob/envknob.h"
#include "net/packet/header.h"
#include "platform/fmt/fmt.h"
#include "util/usermetric/usermetric.h"

namespace vd::filter {

namespace {

using ipproto::Proto;
using platform::net::Prefix;

// Reason texts of the log lines.
constexpr std::string_view kTooShort = "too short";
constexpr std::string_view kUnknownProto = "unknown proto";
constexpr std::string_view kMulticast = "multicast";
constexpr std::string_view kLinkLocal = "link-local-unicast";
constexpr std::string_view kFragment = "fragment";
constexpr std::string_view kNotIP = "not-ip";
constexpr std::string_view kDestNotAllowed = "destination not allowed";
constexpr std::string_view kNoRules = "no rules matched";

// "unknown-protocol-%d", made once per protocol number.
std::string_view UnknownProtoString(Proto proto) {
  // Stored texts are never freed, so the returned view stays valid for the life of the process and
  // can travel in a Verdict. Protocol 47, for example, gives "unknown-protocol-47".
  static std::array<std::atomic<const std::string*>, 256> texts{};
  std::atomic<const std::string*>& slot = texts[uint8_t(proto)];
  if (const std::string* s = slot.load(std::memory_order_acquire)) return *s;
  auto* s = new std::string(platform::Sprintf("unknown-protocol-%d", int(uint8_t(proto))));
  const std::string* expected = nullptr;
  // A failed exchange loads the winner's pointer into expected, so racing tasks return the same
  // stored text and a slot is written once.
  if (!slot.compare_exchange_strong(expected, s, std::memory_order_acq_rel)) {
    delete s;  // another task stored the same text first
    return *expected;
  }
  return *s;
}

// Tests for the prefixes of a set, one per family.
std::pair<ipset::ContainsIPFunc, ipset::ContainsIPFunc> SplitSet(const prefixtable::IPSet* set) {
  auto never = [](const Addr&) { return false; };
  // A missing set yields tests that refuse every address, so nothing counts as local or as
  // loggable.
  if (!set) return {never, never};
  std::vector<Prefix> v4, v6;
  for (const Prefix& p : set->Prefixes()) (p.Address().Is4() ? v4 : v6).push_back(p);
  return {ipset::NewContainsIPFunc(v4), ipset::NewContainsIPFunc(v6)};
}

// An invalid prefix belongs to neither family and so drops out of both tables.
bool IsFamily(const Prefix& p, bool v4) { return p.IsValid() && p.Address().Is4() == v4; }

// The rules of one family for packet matching.
std::vector<Match> MatchesFor(const std::vector<Match>& ms, bool v4) {
  std::vector<Match> out;
  for (const Match& m : ms) {
    Match r;
    r.IPProto = m.IPProto;
    r.SrcCaps = m.SrcCaps;
    std::vector<Prefix> srcs;
    for (const Prefix& p : m.Srcs) {
      if (IsFamily(p, v4)) srcs.push_back(p);
    }
    for (const filtertype::NetPortRange& d : m.Dsts) {
      if (IsFamily(d.Net, v4)) r.Dsts.push_back(d);
    }
    // A rule survives in a family if it has a destination there and either a source prefix there
    // or a source capability. One with a single IPv4 source, no capability and destinations in
    // both families gives an IPv4 rule and no IPv6 rule.
    if ((srcs.empty() && r.SrcCaps.empty()) || r.Dsts.empty()) continue;
    // Has to run before the next line, which moves srcs away.
    r.SrcsContains = ipset::NewContainsIPFunc(srcs);
    r.Srcs = json::List<Prefix>(std::move(srcs));
    out.push_back(std::move(r));
  }
  return out;
}

// The rules of one family that grant capabilities.
std::vector<Match> CapsFor(const std::vector<Match>& ms, bool v4) {
  std::vector<Match> out;
  for (const Match& m : ms) {
    // Only the sources are split by family here; CapsWithValues tests each capability's own
    // destination prefix at lookup.
    if (m.Caps.empty()) continue;
    Match r;
    r.Caps = m.Caps;
    std::vector<Prefix> srcs;
    for (const Prefix& p : m.Srcs) {
      if (IsFamily(p, v4)) srcs.push_back(p);
    }
    if (srcs.empty()) continue;
    r.SrcsContains = ipset::NewContainsIPFunc(srcs);
    r.Srcs = json::List<Prefix>(std::move(srcs));
    out.push_back(std::move(r));
  }
  return out;
}

// Log uses this to keep quiet about outbound link-local drops. The metadata address is excepted,
// as it is in Pre.
bool IsLinkLocalNotMetadata(const Addr& a) { return a.IsLinkLocalUnicast() && a != InstanceMetadataAddr(); }

}  // namespace

std::string_view String(Response r) {
  switch (r) {
    case Response::Drop: return "Drop";
    case Response::DropSilently: return "DropSilently";
    case Response::Accept: return "Accept";
    case Response::noVerdict: return "noVerdict";
  }
  // Reached only by a value outside the enum, such as one made by a cast.
  return "???";
}

Addr InstanceMetadataAddr() { return Addr::From4({169, 254, 169, 254}); }

std::unique_ptr<LogBuckets> NewLogBuckets(bool all) {
  if (all) return std::unique_ptr<LogBuckets>(new LogBuckets{{1000, 10}, {1000, 10}});
  return std::unique_ptr<LogBuckets>(new LogBuckets{{0.2, 10}, {0.1, 3}});
}

LogBuckets& ProcessLogBuckets() {
  // Released from its owner and never deleted, so filters still running while the process exits
  // can go on using the buckets.
  static LogBuckets* b = NewLogBuckets(envknob::String("VD_DEBUG_FILTER_RATE_LIMIT_LOGS") == "all").release();
  return *b;
}

// The first use reads the knob, so calling this at the start settles it before a filter is built.
void RegisterKnobs() { (void)ProcessLogBuckets(); }

std::shared_ptr<Filter> Filter::New(std::vector<Match> matches, SrcCapTest src_has_cap,
                                    const prefixtable::IPSet* local, const prefixtable::IPSet* logged,
                                    const Filter* share_state_with, logger::Logf logf) {
  // The constructor is private, which rules out std::make_shared.
  std::shared_ptr<Filter> f(new Filter());
  f->state_ = share_state_with ? share_state_with->state_ : std::make_shared<State>();
  // Only a fresh state needs its size limit set; a shared one already has it.
  if (!share_state_with) {
    platform::MutexLock lock(f->state_->mu);
    f->state_->lru.MaxEntries = 512;
  }
  f->matches4_ = Matches(MatchesFor(matches, true));
  f->matches6_ = Matches(MatchesFor(matches, false));
  f->cap4_ = Matches(CapsFor(matches, true));
  f->cap6_ = Matches(CapsFor(matches, false));
  std::tie(f->local4_, f->local6_) = SplitSet(local);
  std::tie(f->log_ips4_, f->log_ips6_) = SplitSet(logged);
  f->src_has_cap_ = std::move(src_has_cap);
  f->logf_ = std::move(logf);
  return f;
}

std::shared_ptr<Filter> Filter::NewAllowNone(logger::Logf logf, const prefixtable::IPSet* logged) {
  const prefixtable::IPSet none;
  return New({}, nullptr, &none, logged, nullptr, std::move(logf));
}

std::shared_ptr<Filter> Filter::NewShieldsUpFilter(const prefixtable::IPSet* local, const prefixtable::IPSet* logged,
                                                   const Filter* share_state_with, logger::Logf logf) {
  // Sharing with an ordinary filter would carry over its recorded flows, and their replies would
  // keep passing after shields go up.
  const Filter* share = share_state_with && share_state_with->shields_up_ ? share_state_with : nullptr;
  std::shared_ptr<Filter> f = New({}, nullptr, local, logged, share, std::move(logf));
  f->shields_up_ = true;
  return f;
}

Filter::Verdict Filter::Pre(const packet::Parsed& p, RunFlags flags, Dir dir) const {
  const auto b = p.Buffer();
  // An empty buffer is accepted at once, without a log line and before other fields are read.
  if (b.empty()) return {Response::Accept, {}, {}};
  Verdict v{Response::noVerdict, {}, {}};
  const Addr& dst = p.Dst.Address();
  // Length comes first, so a 19-byte packet is reported as too short whatever its protocol or
  // destination; 20 bytes go on to the next tests.
  if (b.size() < 20) {
    v = {Response::Drop, kTooShort, usermetric::ReasonTooShort};
  } else if (p.IPProto == ipproto::Unknown) {
    v = {Response::Drop, kUnknownProto, usermetric::ReasonUnknownProtocol};
  } else if (dst.IsMulticast()) {
    v = {Response::Drop, kMulticast, usermetric::ReasonMulticast};
  } else if (dst.IsLinkLocalUnicast() && dst != InstanceMetadataAddr()) {
    // A matching hook only lifts the link-local drop. The verdict stays open, so an inbound packet
    // must still satisfy the rules.
    bool allowed = false;
    for (const PacketMatch& hook : LinkLocalAllowHooks) {
      if (hook(p).first) {
        allowed = true;
        break;
      }
    }
    if (!allowed) v = {Response::Drop, kLinkLocal, usermetric::ReasonLinkLocalUnicast};
  }
  // Comes after the drops, so a fragment sent to a multicast address is still dropped.
  if (v.r == Response::noVerdict && p.IPProto == ipproto::Fragment) v = {Response::Accept, kFragment, {}};
  if (v.r != Response::noVerdict) Log(flags, p, dir, v.r, v.reason);
  return v;
}

bool Filter::FlowCached(const packet::Parsed& p) const {
  // UpdateOutboundFlowState stores the reversed tuple. A packet sent from our port 5000 to a
  // peer's port 53 is kept as 53 to 5000, which is what the reply's own source and destination
  // give here.
  const flowtrack::Tuple t = flowtrack::MakeTuple(p.IPProto, p.Src, p.Dst);
  platform::MutexLock lock(state_->mu);
  return state_->lru.Touch(t);
}

Filter::Verdict Filter::RunInFamily(const packet::Parsed& p, const Matches& m, const ipset::ContainsIPFunc& local,
                                    bool v4) const {
  // Leaves the packet undecided instead of dropping it, so that an ingress hook may still accept a
  // destination that isn't local.
  if (!local(p.Dst.Address())) return {Response::noVerdict, kDestNotAllowed, {}};
  const SrcCapTest* test = src_has_cap_ ? &src_has_cap_ : nullptr;
  const Proto proto = p.IPProto;
  const auto t = p.Transport();
  if ((v4 && proto == ipproto::ICMPv4) || (!v4 && proto == ipproto::ICMPv6)) {
    // A message shorter than the 8-byte ICMP header can't count as a reply or an error and is left
    // to the rules.
    if (t.size() >= 8) {
      const uint8_t type = t[0], code = t[1];
      using packet::ICMP4Type;
      using packet::ICMP6Type;
      const bool reply = v4 ? type == uint8_t(ICMP4Type::EchoReply) : type == uint8_t(ICMP6Type::EchoReply);
      const bool error = v4 ? (type == uint8_t(ICMP4Type::Unreachable) || type == uint8_t(ICMP4Type::TimeExceeded) ||
                               type == uint8_t(ICMP4Type::ParamProblem))
                            : (type >= uint8_t(ICMP6Type::Unreachable) && type <= uint8_t(ICMP6Type::ParamProblem));
      // Echo replies and errors pass without a rule, since they answer traffic already sent. An
      // echo reply must have code 0, while an error is known by its type alone.
      if ((reply && code == 0) || error) return {Response::Accept, "icmp response ok", {}};
    }
    if (m.MatchIPsOnly(p, test)) return {Response::Accept, "icmp ok", {}};
    return {Response::noVerdict, kNoRules, {}};
  }
  switch (uint8_t(proto)) {
    case ipproto::TCP:
      // Only a packet that opens a connection needs a rule: SYN without ACK. Flags 0x02 go on to
      // the rules, while 0x12 and 0x10 pass here, so TCP needs no flow state.
      if (!(p.TCPFlags & packet::TCPSyn) || (p.TCPFlags & packet::TCPSynAck) == packet::TCPSynAck) {
        return {Response::Accept, "tcp non-syn", {}};
      }
      if (m.MatchPacket(p, test)) return {Response::Accept, "tcp ok", {}};
      return {Response::noVerdict, kNoRules, {}};
    case ipproto::UDP:
    case ipproto::SCTP:
      // Looked up before the rules, so replies to a recorded flow pass even when no rule allows
      // them.
      if (FlowCached(p)) return {Response::Accept, "cached", {}};
      if (m.MatchPacket(p, test)) return {Response::Accept, "ok", {}};
      return {Response::noVerdict, kNoRules, {}};
    case ipproto::VDMP:
      return {Response::Accept, "vdmp ok", {}};
    default:
      if (m.MatchProtoAndIPsOnlyIfAllPorts(p)) return {Response::Accept, "other-portless ok", {}};
      return {Response::noVerdict, UnknownProtoString(proto), {}};
  }
}

Filter::Verdict Filter::RunIn4(const packet::Parsed& p) const { return RunInFamily(p, matches4_, local4_, true); }
Filter::Verdict Filter::RunIn6(const packet::Parsed& p) const { return RunInFamily(p, matches6_, local6_, false); }

Response Filter::RunIn(const packet::Parsed& p, RunFlags flags) const { return RunInVerdict(p, flags).r; }

Filter::Verdict Filter::RunInVerdict(const packet::Parsed& p, RunFlags flags) const {
  // Pre has already logged any verdict it reached, so this return must not log again.
  if (Verdict v = Pre(p, flags, Dir::In); v.r != Response::noVerdict) return v;
  // Stands for a packet that is neither IPv4 nor IPv6. Being a Drop and not noVerdict, it skips
  // the ingress hooks.
  Verdict v{Response::Drop, kNotIP, {}};
  if (p.IPVersion == 4) {
    v = RunIn4(p);
  } else if (p.IPVersion == 6) {
    v = RunIn6(p);
  }
  if (v.r == Response::noVerdict) {
    // Drop is the default once the hooks have had their say; the reason from RunInFamily is kept
    // for the log line.
    v.r = Response::Drop;
    for (const PacketMatch& hook : IngressAllowHooks) {
      auto [ok, why] = hook(p);
      if (ok) {
        Log(flags, p, Dir::In, Response::Accept, why);
        // Verdict holds a view, and why dies with this iteration, so a literal is returned and the
        // hook's own text goes only to the log.
        return {Response::Accept, "ingress hook", {}};
      }
    }
  }
  Log(flags, p, Dir::In, v.r, v.reason);
  return v;
}

std::pair<Response, std::string_view> Filter::RunOut(const packet::Parsed& p, RunFlags flags) const {
  // No rules apply outbound. A fragment is accepted here too, before any flow is recorded.
  if (Verdict v = Pre(p, flags, Dir::Out); v.r != Response::noVerdict) return {v.r, v.drop_reason};
  UpdateOutboundFlowState(p);
  Log(flags, p, Dir::Out, Response::Accept, "ok out");
  return {Response::Accept, {}};
}

void Filter::UpdateOutboundFlowState(const packet::Parsed& p) const {
  if (p.IPProto != ipproto::UDP && p.IPProto != ipproto::SCTP) return;
  // The key a reply will have: this packet turned around.
  const flowtrack::Tuple t = flowtrack::MakeTuple(p.IPProto, p.Dst, p.Src);
  platform::MutexLock lock(state_->mu);
  state_->lru.Add(t, std::monostate{});
}

std::optional<veldcfg::PeerCapMap> Filter::CapsWithValues(const Addr& src, const Addr& dst) const {
  if (!src.IsValid()) return std::nullopt;
  const Matches& caps = src.Is4() ? cap4_ : cap6_;
  std::optional<veldcfg::PeerCapMap> out;
  for (const Match& m : caps.Rules()) {
    if (!m.SrcsContains(src)) continue;
    for (const filtertype::CapMatch& c : m.Caps) {
      if (c.Cap.empty() || !c.Dst.Contains(dst)) continue;
      // Created at the first grant, so the caller can tell no grant at all from a capability
      // without values.
      if (!out) out.emplace();
      veldcfg::PeerCapability name(c.Cap);
      auto it = out->find(name);
      if (it == out->end()) {
        out->insert_or_assign(name, c.Values);
      } else {
        // Values are appended without removing duplicates: a first rule with a and a later one
        // with a, b give a, a, b.
        for (const json::RawMessage& v : c.Values) it->second.push_back(v);
      }
    }
  }
  return out;
}

Response Filter::Check(const Addr& src, const Addr& dst, uint16_t dst_port, ipproto::Proto proto) const {
  if (src.Is4() != dst.Is4()) return Response::Drop;
  // A buffer long enough for the length checks; the fields are set below.
  std::array<uint8_t, 20> buf;
  // The 20 bytes pass the length test in Pre, and the filler contents don't matter for the fields
  // overwritten after Decode.
  buf.fill(0xff);
  packet::Parsed p;
  p.Decode(buf);
  p.IPVersion = src.Is4() ? 4 : 6;
  p.Src = platform::net::AddrPort(src, 0);
  p.Dst = platform::net::AddrPort(dst, dst_port);
  p.IPProto = proto;
  // Without SYN the packet would pass as part of an open connection and no rule would be
  // consulted.
  if (proto == ipproto::TCP) p.TCPFlags = packet::TCPSyn;
  // Flags of 0 keep this trial packet out of the log.
  return RunIn(p, 0);
}

bool Filter::LoggingAllowed(const packet::Parsed& p) const {
  // Both ends must be in the log set; one listed address is not enough.
  if (p.IPVersion == 4) return log_ips4_(p.Src.Address()) && log_ips4_(p.Dst.Address());
  if (p.IPVersion == 6) return log_ips6_(p.Src.Address()) && log_ips6_(p.Dst.Address());
  return false;
}

void Filter::Log(RunFlags flags, const packet::Parsed& p, Dir dir, Response r, std::string_view reason) const {
  if (flags == 0 || !LoggingAllowed(p)) return;
  const Addr& dst = p.Dst.Address();
  // Leaves before a token is taken, so this routine outbound noise can't use up the drop bucket.
  if (r == Response::Drop && dir == Dir::Out &&
      (dst.IsMulticast() || IsLinkLocalNotMetadata(dst) || p.IPProto == ipproto::IGMP)) {
    return;
  }
  std::string_view verdict;
  bool hexdump = false;
  if (r == Response::Drop && (flags & LogDrops)) {
    // A token is spent only once the flags ask for this kind of line; with the bucket empty, the
    // line is lost but the verdict stands.
    if (!buckets_->drops.Allow()) return;
    verdict = "Drop";
    hexdump = flags & HexdumpDrops;
  } else if (r == Response::Accept && (flags & LogAccepts)) {
    if (!buckets_->accepts.Allow()) return;
    verdict = "[v1] Accept";
    hexdump = flags & HexdumpAccepts;
  } else {
    return;
  }
  // The dump is built only when asked for and after the rate limit, so suppressed lines cost no
  // formatting.
  const std::string dump = hexdump ? packet::Hexdump(p.Buffer()) + "\n" : std::string();
  logf_("%s: %s %d %s\n%s", verdict, p.String(), p.Buffer().size(), reason, dump);
}

}  // namespace vd::filter
