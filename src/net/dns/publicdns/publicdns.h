// The public resolvers that also serve DNS over HTTPS: which DNS-over-HTTPS
// URL belongs to a resolver address (so that the forwarder asks the
// encrypted endpoint first), which addresses serve a URL (so that the
// server is reached without resolving its host), and which addresses belong
// to servers spoken to over DNS over HTTPS only.
//
// Besides the fixed table, the per-profile endpoints of two services are
// understood: one whose IPv6 addresses carry a profile ID, and one whose
// URLs do.
//
// Thread-safe: the table is filled once on first use and read-only after.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/net/addr.h"

namespace vd::publicdns {

using platform::net::Addr;

struct DoHEndpoint {
  std::string url;
  // The server speaks only DNS over HTTPS at this address: its plain entry
  // is left out of a resolver list.
  bool onlyDoH = false;
  bool ok = false;
};

// The DNS-over-HTTPS URL of a public resolver address (exact match, zone
// included), or of a profile address of the first per-profile service.
DoHEndpoint DoHEndpointFromIP(const Addr& ip);

// The addresses that serve a URL, in the table's order; empty when the URL
// is not known.
std::vector<Addr> DoHIPsOfBase(std::string_view url);

// Whether ip belongs to a server that is to be spoken to over DNS over
// HTTPS only. Wider than DoHEndpoint::onlyDoH: both are used as they are.
bool IPIsDoHOnlyServer(const Addr& ip);

// The per-profile URL bases: the profile ID follows each.
std::string_view ProfileAddressBase();  // profile in the IPv6 address
std::string_view ProfileURLBase();      // profile in the URL only

// For tests: adds one address of url to the table (on top of the fixed
// entries). Call before anything else looks the table up concurrently.
void AddDoHForTest(const Addr& ip, std::string url);

}  // namespace vd::publicdns
