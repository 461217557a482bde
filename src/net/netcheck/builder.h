// The part of a running check that needs no I/O: folding STUN answers into
// the report, deciding whether a probe would still help, and reading a relay
// node's address for a probe.
#pragma once

#include <cstddef>
#include <optional>

#include "net/netcheck/plan.h"
#include "net/netcheck/report.h"
#include "veldcfg/derpmap.h"

namespace vd::netcheck {

class reportBuilder {
 public:
  // incremental: the check plans from the last report (not a full check).
  // enough: the number of answering regions after which the check may stop
  // waiting (3, or 100 when verbose).
  reportBuilder(bool incremental, size_t enough) : incremental_(incremental), enough_(enough) {}

  Report& report() { return report_; }
  const Report& report() const { return report_; }

  // Records the answer of a node of region with its mapped public address,
  // latency d after the request. Returns the duration of a stop timer to
  // start when enough regions have answered: the largest latency seen
  // (twice that in a full check).
  std::optional<Duration> addNodeLatency(DERPRegionID region, const AddrPort& mapped, Duration d);

  // Notes a STUN request of the family that went out whole.
  void noteSent(probeProto p);

  // Whether a probe to a node of region is still worth sending.
  bool probeWouldHelp(const probe& p, DERPRegionID region) const;

 private:
  const bool incremental_;
  const size_t enough_;
  Report report_;
  // The public address of the first IPv4 answer.
  AddrPort gotEP4_;
};

// A node's address for a probe of the family: the port (0 means 3478;
// outside 0..65535 no address) with the node's STUN test address or its
// literal IPv4 or IPv6 text. needs_lookup when the family's text is empty,
// so the host name must be resolved.
struct nodeAddr {
  AddrPort addr;
  bool needs_lookup = false;
  // The port to pair with a resolved address.
  uint16_t port = 0;
};
nodeAddr nodeAddrPortLiteral(const veldcfg::DERPNode& n, int port, probeProto proto);

// The region whose nodes include one named name (the first found), with that
// node; nulls when none.
std::pair<const veldcfg::DERPRegion*, const veldcfg::DERPNode*> namedNode(const veldcfg::DERPMap& dm,
                                                                          const std::string& name);

}  // namespace vd::netcheck
