/*
 * Compiles the control plane's rules into Match values and answers whether a packet is allowed by
 * any of them. MatchesFromFilterRules parses the texts, and Matches then indexes the rules by
 * destination prefix. A match method makes one lookup for the packet's destination and tests the
 * rules found there against the source, and where it matters the protocol and port.
 */
#include "wgengine/filter/match.h"

#include <map>

#include "platform/fmt/fmt.h"

namespace vd::filter {

using platform::net::Prefix;

platform::Result<veldcfg::FilterAddrs> ParseIPSet(std::string_view s) { return veldcfg::ParseFilterAddrs(s); }

CompiledRules MatchesFromFilterRules(const std::vector<veldcfg::FilterRule>& rules) {
  CompiledRules out;
  std::vector<Match> ret;
  ret.reserve(rules.size());
  platform::Error err;
  for (const veldcfg::FilterRule& r : rules) {
    if (!r.SrcBits.empty()) {
      // Returns with matches unset, so the rules compiled before this one are discarded too. A
      // text that does not parse costs only itself.
      out.err = platform::NewError("unexpected SrcBits; control plane should not send this to this client version");
      return out;
    }
    Match m;
    m.Srcs = json::List<Prefix>();
    m.Dsts = json::List<filtertype::NetPortRange>();
    m.Caps = json::List<filtertype::CapMatch>();
    // Room up front, so typical rules need no second allocation.
    std::vector<Prefix> srcs;
    srcs.reserve(r.SrcIPs.size());
    std::vector<filtertype::NetPortRange> dsts;
    dsts.reserve(2 * r.DstPorts.size());
    std::vector<filtertype::CapMatch> caps;
    caps.reserve(3 * r.CapGrant.size());

    if (r.IPProto.empty()) {
      m.IPProto = filtertype::DefaultProtos();
    } else {
      std::vector<ipproto::Proto> protos;
      for (int p : r.IPProto) {
        // Numbers outside 0 to 255 are skipped. A rule with {300} alone ends up with an empty
        // protocol list, which matches no protocol, and not with the defaults.
        if (p >= 0 && p <= 255) protos.push_back(static_cast<uint8_t>(p));
      }
      m.IPProto = filtertype::ProtoList(std::move(protos));
    }

    for (const std::string& text : r.SrcIPs) {
      auto set = ParseIPSet(text);
      if (!set.ok()) {
        // Keeps the first error and goes on. The rule is still added even if none of its texts
        // could be parsed.
        if (!err) err = set.error();
        continue;
      }
      srcs.insert(srcs.end(), set->prefixes.begin(), set->prefixes.end());
      if (!set->cap.empty()) m.SrcCaps.push_back(set->cap);
    }
    // Must come before srcs is moved from on the next line.
    m.SrcsContains = ipset::NewContainsIPFunc(srcs);
    m.Srcs = json::List<Prefix>(std::move(srcs));

    for (const veldcfg::NetPortRange& d : r.DstPorts) {
      if (d.Bits) {
        out.err = platform::NewError("unexpected DstBits; control plane should not send this to this client version");
        return out;
      }
      auto set = ParseIPSet(d.IP);
      if (!set.ok()) {
        if (!err) err = set.error();
        continue;
      }
      if (!set->cap.empty()) {
        // Overwrites an earlier parse error, unlike the two places that set err only when it is
        // empty.
        err = platform::Errorf("unexpected capability %q in DstPorts", set->cap);
        continue;
      }
      for (const Prefix& p : set->prefixes) dsts.push_back({p, {d.Ports.First, d.Ports.Last}});
    }
    m.Dsts = json::List<filtertype::NetPortRange>(std::move(dsts));

    for (const veldcfg::CapGrant& g : r.CapGrant) {
      for (const Prefix& dst : g.Dsts) {
        // One entry for each pair of destination and capability: two Dsts with three names give
        // six.
        for (const auto& cap : g.Caps) caps.push_back({dst, std::string(cap), json::List<json::RawMessage>()});
        for (const auto& [cap, values] : g.CapMap) caps.push_back({dst, std::string(cap), values});
      }
    }
    m.Caps = json::List<filtertype::CapMatch>(std::move(caps));
    ret.push_back(std::move(m));
  }
  out.matches = std::move(ret);
  out.err = err;
  return out;
}

// Addresses are tried first, so test is called only when they do not match. Both a null test and
// an empty function mean that no capability is held.
bool SrcMatches(const Match& m, const Addr& s, const SrcCapTest* test) {
  if (m.SrcsContains && m.SrcsContains(s)) return true;
  if (test && *test) {
    for (const std::string& cap : m.SrcCaps) {
      if ((*test)(s, cap)) return true;
    }
  }
  return false;
}

Matches::Matches(std::vector<Match> rules) : rules_(std::move(rules)) {
  // Each rule's destinations, by masked prefix.
  std::map<std::pair<Addr, int>, Candidates> own;
  for (uint32_t i = 0; i < rules_.size(); ++i) {
    const Match& m = rules_[i];
    if (!m.SrcCaps.empty()) with_src_caps_.push_back(i);
    for (const filtertype::NetPortRange& d : m.Dsts) {
      if (!d.Net.IsValid()) continue;
      const Prefix p = d.Net.Masked();
      own[{p.Address(), p.Bits()}].push_back({i, d.Ports});
    }
  }
  // A prefix's list also holds the pairs of every shorter prefix above it,
  // so the longest match alone answers for all of them.
  prefixtable::Table<Candidates>::Builder b;
  for (const auto& [key, cands] : own) {
    Candidates all = cands;
    for (int bits = key.second - 1; bits >= 0; --bits) {
      auto it = own.find({key.first.PrefixOf(bits)->Address(), bits});
      if (it != own.end()) all.insert(all.end(), it->second.begin(), it->second.end());
    }
    b.Insert(platform::net::PrefixFrom(key.first, key.second), std::move(all));
  }
  by_dst_ = b.Build();
}

bool Matches::MatchPacket(const packet::Parsed& p, const SrcCapTest* test) const {
  const Candidates* cands = CandidatesFor(p.Dst.Address());
  if (!cands) return false;
  const Addr& s = p.Src.Address();
  const uint16_t port = p.Dst.Port();
  for (const Candidate& c : *cands) {
    const Match& m = rules_[c.rule];
    // The cheap port and protocol tests run before SrcMatches, which may call out to test for each
    // capability.
    if (c.ports.Contains(port) && m.IPProto.Contains(p.IPProto) && SrcMatches(m, s, test)) return true;
  }
  return false;
}

bool Matches::MatchIPsOnly(const packet::Parsed& p, const SrcCapTest* test) const {
  const Addr& s = p.Src.Address();
  if (const Candidates* cands = CandidatesFor(p.Dst.Address())) {
    for (const Candidate& c : *cands) {
      const Match& m = rules_[c.rule];
      if (m.SrcsContains && m.SrcsContains(s)) return true;
    }
  }
  // Reached also when the destination has no candidates, so a capability holder passes whatever
  // the destination is.
  if (test && *test) {
    for (uint32_t i : with_src_caps_) {
      for (const std::string& cap : rules_[i].SrcCaps) {
        if ((*test)(s, cap)) return true;
      }
    }
  }
  return false;
}

bool Matches::MatchProtoAndIPsOnlyIfAllPorts(const packet::Parsed& p) const {
  const Candidates* cands = CandidatesFor(p.Dst.Address());
  if (!cands) return false;
  const Addr& s = p.Src.Address();
  for (const Candidate& c : *cands) {
    const Match& m = rules_[c.rule];
    // IsAll is required because there is no port to compare: a rule for port 22 must not open a
    // protocol without ports. Source capabilities are not consulted here.
    if (c.ports.IsAll() && m.IPProto.Contains(p.IPProto) && m.SrcsContains && m.SrcsContains(s)) return true;
  }
  return false;
}

}  // namespace vd::filter
