// Address parsers on arbitrary bytes: never crash, and whatever parses prints
// to a text that parses back to the same value.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/error/error.h"
#include "platform/net/addr.h"
#include "platform/net/addr_port.h"
#include "platform/net/prefix.h"

using namespace vd::platform;
using namespace vd::platform::net;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view s(reinterpret_cast<const char*>(data), size);
  // The length size % 130 runs from 0 to 129, so PrefixOf also meets lengths it must refuse: 33
  // and up for IPv4, 129 for IPv6.
  if (auto a = ParseAddr(s)) {
    auto again = ParseAddr(a->String());
    if (!again || *again != *a) Fatal("Addr text does not round-trip: " + a->String());
    (void)a->Next();
    (void)a->Prev();
    (void)a->PrefixOf(static_cast<int>(size % 130));
  }
  if (auto ap = ParseAddrPort(s)) {
    auto again = ParseAddrPort(ap->String());
    if (!again || *again != *ap) Fatal("AddrPort text does not round-trip: " + ap->String());
  }
  if (auto p = ParsePrefix(s)) {
    auto again = ParsePrefix(p->String());
    if (!again || *again != *p) Fatal("Prefix text does not round-trip: " + p->String());
    (void)p->Masked().Contains(p->Address());
  }
  return 0;
}
