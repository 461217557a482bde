/*
 * Reads ICMP messages through a wrapped UDPConn and, where asked, cuts off the leading IPv4 header
 * in place.
 */
#include "platform/net/ip.h"

#include <cstring>

namespace vd::platform::net {

size_t IPConn::Strip(std::span<uint8_t> buf, size_t n) const {
  if (!strip_ipv4_ || n < 20 || (buf[0] >> 4) != 4) return n;
  // The low four bits count 32-bit words: a first byte of 0x45 gives 5 * 4 = 20 bytes.
  const size_t ihl = size_t{buf[0] & 0x0fu} * 4;
  if (ihl < 20 || ihl > n) return n;
  std::memmove(buf.data(), buf.data() + ihl, n - ihl);
  return n - ihl;
}

Result<ReadFromResult> IPConn::ReadFrom(std::span<uint8_t> buf) {
  auto r = c_->ReadFrom(buf);
  if (!r) return r;
  r->n = Strip(buf, r->n);
  return r;
}

Result<size_t> IPConn::ReadBatch(std::span<Message> msgs) {
  auto r = c_->ReadBatch(msgs);
  if (!r) return r;
  for (size_t i = 0; i < *r; ++i) msgs[i].n = Strip(msgs[i].buffer, msgs[i].n);
  return r;
}

}  // namespace vd::platform::net
