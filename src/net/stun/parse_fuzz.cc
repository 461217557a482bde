// Feeds arbitrary datagrams to both STUN parsers. A datagram that one of
// them accepts must keep its meaning: a parsed response comes back with a
// valid address, and a request Request builds for the parsed ID is accepted
// with the same ID.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "net/stun/stun.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vd::stun;
  std::span<const uint8_t> b(data, size);
  Response r = ParseResponse(b);
  if (!r.err && !r.addr.IsValid()) std::abort();
  BindingRequest q = ParseBindingRequest(b);
  if (!q.err) {
    RequestBytes again = Request(q.tx);
    BindingRequest back = ParseBindingRequest(again);
    if (back.err || back.tx != q.tx) std::abort();
  }
  (void)Is(b);
  return 0;
}
