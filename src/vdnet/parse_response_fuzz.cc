// Answer parsing on arbitrary bytes: never crashes, and every outcome is
// exactly one of addresses, not found, server failure or an error.
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/error/error.h"
#include "vdnet/lookup.h"

using namespace vd;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const dnsname::FQDN kName("nas.example.veldnet.");
  for (auto t : {platform::dnsmessage::Type::A, platform::dnsmessage::Type::AAAA}) {
    const vdnet::queryResult r = vdnet::parseResponse(std::span(data, size), kName, t);
    const int kinds = !r.ips.empty() + r.notFound + r.servfail + static_cast<bool>(r.err);
    if (kinds != 1) platform::Fatal("an answer must have exactly one outcome");
    for (const auto& ip : r.ips) {
      if (t == platform::dnsmessage::Type::A ? !ip.Is4() : (ip.Is4() || ip.Is4In6())) {
        platform::Fatal("an address of the other family was taken");
      }
    }
  }
  return 0;
}
