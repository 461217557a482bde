// The few DNS messages (RFC 1035) the stub resolver exchanges: a query for
// one name and type, and the addresses of an answer. Parsing never throws
// and rejects anything malformed.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "platform/net/addr.h"

namespace vd::platform::net::dnswire {

inline constexpr uint16_t kTypeA = 1;
inline constexpr uint16_t kTypeAAAA = 28;
inline constexpr uint16_t kClassIN = 1;
inline constexpr int kRcodeNameError = 3;  // NXDOMAIN

// A recursive query for name (a trailing dot is optional) and qtype. Fails
// for a name that is not a valid DNS name (empty or long labels, more than
// 253 characters).
Result<std::string> BuildQuery(uint16_t id, std::string_view name, uint16_t qtype);

struct Answer {
  uint16_t id = 0;
  bool truncated = false;
  int rcode = 0;
  // The addresses of the answer section's records of qtype, in order.
  std::vector<Addr> addrs;
};

// Parses a response to a query of qtype. Fails when the message is not a
// response or does not parse.
Result<Answer> ParseAnswer(std::span<const uint8_t> msg, uint16_t qtype);

}  // namespace vd::platform::net::dnswire
