// Feeds arbitrary datagrams to the STUN parsers. A datagram that one of
// them accepts must keep its meaning: a parsed response comes back with a
// valid address, a request Request builds for the parsed ID is accepted
// with the same ID, and the server's answer to a request its check accepts
// reads back with that ID and the address it carries.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "net/stun/stun.h"
#include "platform/net/addr.h"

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
  BindingRequest any = ParseAnyBindingRequest(b);
  if (!any.err) {
    const vd::platform::net::AddrPort from(vd::platform::net::Addr::From4({192, 0, 2, 1}), 4242);
    Response answer = ParseResponse(BindingResponse(any.tx, from));
    if (answer.err || answer.tx != any.tx || answer.addr != from) std::abort();
  }
  (void)Is(b);
  return 0;
}
