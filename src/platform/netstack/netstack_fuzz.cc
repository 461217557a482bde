// Hostile packets into a stack: whatever arrives, the stack neither crashes
// nor leaks, and keeps answering.
#include <cstddef>
#include <cstdint>

#include "platform/net/addr.h"
#include "platform/netstack/netstack.h"

using namespace vd::platform;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static netstack::Stack* stack = [] {
    netstack::Options o;
    o.Output = [](std::span<const std::span<const uint8_t>>) {};
    o.OnTCPRequest = [](std::shared_ptr<netstack::TCPRequest> r) { r->Decline(true); };
    o.OnUDPRequest = [](netstack::UDPRequest& r) {
      // Opened and closed at once: the datagram finds no endpoint after all.
      if (r.ID().Local.Port() == 53) (void)r.CreateEndpoint();
    };
    auto s = netstack::Stack::Create(std::move(o));
    if (!s.ok()) __builtin_trap();
    for (const char* a : {"100.64.0.1", "fd7a:115c:a1e0::1"}) {
      auto addr = net::MustParseAddr(a);
      if ((*s)->AddAddress(net::PrefixFrom(addr, addr.BitLen()))) __builtin_trap();
    }
    static auto ep = (*s)->ListenUDP(net::MustParseAddrPort("100.64.0.1:7"));
    return s->release();
  }();
  if (stack->Inject(std::span<const uint8_t>(data, size))) __builtin_trap();
  // Waits until the core thread has taken the packet.
  (void)netstack::CountEngineObjects();
  return 0;
}
