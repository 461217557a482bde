// Packets as a capture file, for tools that read one (tshark, a python
// checker): the classic pcap format with raw IP link type, so each record is
// one IPv4 or IPv6 packet, written in the host's byte order as the format
// allows. Record n is stamped n seconds after the epoch.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vd::vdtest {

std::string RawIPCapture(const std::vector<std::vector<uint8_t>>& packets);

}  // namespace vd::vdtest
