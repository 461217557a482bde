// Checks of inbound packets before the userspace stack sees them: the stack
// trusts the checksums of what it is given, so they are verified here, once.
#pragma once

#include "net/packet/packet.h"

namespace vd::gro {

// Whether p may enter the stack: its IPv4 header checksum and its TCP or UDP
// checksum hold (not checked on an IPv4 fragment). An IPv6 packet whose TCP
// or UDP header lies behind extension headers is found there, checked, and
// p relabelled with that protocol. Packets of other IP versions pass
// unchecked. An IPv4 UDP datagram sent without a checksum (0) passes.
bool RXChecksumOffload(packet::Parsed& p);

}  // namespace vd::gro
