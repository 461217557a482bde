// Address rewriting of decoded packets with incremental checksum repair
// (RFC 1624), for the TUN wrapper's address translation.
#pragma once

#include "net/packet/packet.h"

namespace vd::checksum {

using platform::net::Addr;

// Replace the source (destination) address in q's bytes and in q, keep the
// port, record the original in q's CaptureMeta, and fix the IP header
// checksum and the TCP, UDP, DCCP and ICMPv6 checksums that cover the
// address. An IPv4 UDP datagram sent without a checksum (0) keeps none.
// An address of the other family, or the zero address, stops the process.
void UpdateSrcAddr(packet::Parsed& q, const Addr& a);
void UpdateDstAddr(packet::Parsed& q, const Addr& a);

}  // namespace vd::checksum
