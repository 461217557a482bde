// Compiling the control plane's rules, and matching packets against them.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "net/packet/packet.h"
#include "net/prefixtable/table.h"
#include "platform/error/error.h"
#include "veldcfg/filter.h"
#include "wgengine/filter/filtertype/filtertype.h"

namespace vd::filter {

namespace json = platform::json;
using filtertype::Match;
using platform::net::Addr;
using filtertype::SrcCapTest;

// One source or destination text of a rule: prefixes, or a node capability
// name for "cap:<name>" (the grammar of veldcfg::ParseFilterAddrs).
platform::Result<veldcfg::FilterAddrs> ParseIPSet(std::string_view s);

struct CompiledRules {
  // Absent when a rule used the refused SrcBits or DstPorts Bits forms.
  std::optional<std::vector<Match>> matches;
  // The first text that did not parse (a capability among the destinations
  // replaces it), or the reason the list is absent. A bad text drops only
  // itself from its rule.
  platform::Error err;
};

CompiledRules MatchesFromFilterRules(const std::vector<veldcfg::FilterRule>& rules);

// The rules of one address family and purpose, with a destination index:
// for every destination prefix, each (rule, ports) pair whose prefix holds
// it, so that a packet looks at the rules that can reach its destination
// and no others. Immutable once built.
class Matches {
 public:
  Matches() = default;
  explicit Matches(std::vector<Match> rules);

  const std::vector<Match>& Rules() const { return rules_; }
  bool Empty() const { return rules_.empty(); }

  // Some rule allows the protocol, holds the source (by address or a
  // source capability through test), and has a destination holding the
  // address and the port.
  bool MatchPacket(const packet::Parsed& p, const SrcCapTest* test) const;
  // The ICMP test: some rule holds the source address and has a
  // destination holding the address (protocols and ports are not looked
  // at); else some rule names a source capability that the source holds.
  bool MatchIPsOnly(const packet::Parsed& p, const SrcCapTest* test) const;
  // For protocols without ports: some rule allows the protocol, holds the
  // source address, and has a destination of every port holding the
  // address.
  bool MatchProtoAndIPsOnlyIfAllPorts(const packet::Parsed& p) const;

 private:
  struct Candidate {
    uint32_t rule;
    filtertype::PortRange ports;
  };
  using Candidates = std::vector<Candidate>;
  const Candidates* CandidatesFor(const Addr& dst) const { return by_dst_.Lookup(dst); }

  std::vector<Match> rules_;
  prefixtable::Table<Candidates> by_dst_;
  std::vector<uint32_t> with_src_caps_;  // rules naming source capabilities
};

// Whether a rule's sources hold s: its addresses, else a source capability
// that test finds.
bool SrcMatches(const Match& m, const Addr& s, const SrcCapTest* test);

}  // namespace vd::filter
