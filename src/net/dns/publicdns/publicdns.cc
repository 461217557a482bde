/*
 * Translates between the addresses of public resolvers and their DNS over HTTPS URLs, in both
 * directions. A constant table is loaded on first use into two hash maps, one per direction, and
 * both lookups try an exact match there first. Only when that fails do they apply the per-profile
 * rules, which compute the answer from the bytes of the address or the text of the URL. The check
 * for servers that speak only DNS over HTTPS ignores the table and works from fixed ranges and
 * addresses.
 */
#include "net/dns/publicdns/publicdns.h"

#include <algorithm>
#include <array>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>

#include "platform/net/prefix.h"
#include "platform/strings/hex.h"

namespace vd::publicdns {

namespace {

using platform::net::Prefix;

// Both bases end in a slash, because a profile ID is appended to the base, or cut off behind it,
// with no separator handled in between.
constexpr std::string_view kProfileAddressBase = "https://dns.nextdns.io/";
constexpr std::string_view kProfileURLBase = "https://dns.controld.com/";

// The fixed table: each group's addresses share one URL, added in this order.
struct Group {
  std::string_view url;
  std::array<std::string_view, 4> ips;  // trailing empty entries unused
};
// The size must be kept in step with the rows: one row too many does not compile, while a missing
// one leaves a group of empty entries that Populated skips. An address should stand in one group
// only, since a later group would take over its URL while the earlier group's list still held it.
constexpr std::array<Group, 22> kGroups = {{
    {"https://cloudflare-dns.com/dns-query", {"1.1.1.1", "1.0.0.1", "2606:4700:4700::1111", "2606:4700:4700::1001"}},
    {"https://security.cloudflare-dns.com/dns-query",
     {"1.1.1.2", "1.0.0.2", "2606:4700:4700::1112", "2606:4700:4700::1002"}},
    {"https://family.cloudflare-dns.com/dns-query",
     {"1.1.1.3", "1.0.0.3", "2606:4700:4700::1113", "2606:4700:4700::1003"}},
    {"https://dns.google/dns-query", {"8.8.8.8", "8.8.4.4", "2001:4860:4860::8888", "2001:4860:4860::8844"}},
    {"https://dns.quad9.net/dns-query", {"9.9.9.9", "149.112.112.112", "2620:fe::fe", "2620:fe::9"}},
    {"https://dns11.quad9.net/dns-query", {"9.9.9.11", "149.112.112.11", "2620:fe::11", "2620:fe::fe:11"}},
    {"https://dns10.quad9.net/dns-query", {"9.9.9.10", "149.112.112.10", "2620:fe::10", "2620:fe::fe:10"}},
    {"https://dns.mullvad.net/dns-query", {"194.242.2.2", "2a07:e340::2"}},
    {"https://adblock.dns.mullvad.net/dns-query", {"194.242.2.3", "2a07:e340::3"}},
    {"https://base.dns.mullvad.net/dns-query", {"194.242.2.4", "2a07:e340::4"}},
    {"https://extended.dns.mullvad.net/dns-query", {"194.242.2.5", "2a07:e340::5"}},
    {"https://family.dns.mullvad.net/dns-query", {"194.242.2.6", "2a07:e340::6"}},
    {"https://all.dns.mullvad.net/dns-query", {"194.242.2.9", "2a07:e340::9"}},
    {"https://wikimedia-dns.org/dns-query", {"185.71.138.138", "2001:67c:930::1"}},
    {"https://freedns.controld.com/p0", {"76.76.2.0", "76.76.10.0", "2606:1a40::", "2606:1a40:1::"}},
    {"https://freedns.controld.com/p1", {"76.76.2.1", "76.76.10.1", "2606:1a40::1", "2606:1a40:1::1"}},
    {"https://freedns.controld.com/p2", {"76.76.2.2", "76.76.10.2", "2606:1a40::2", "2606:1a40:1::2"}},
    {"https://freedns.controld.com/p3", {"76.76.2.3", "76.76.10.3", "2606:1a40::3", "2606:1a40:1::3"}},
    {"https://freedns.controld.com/family", {"76.76.2.4", "76.76.10.4", "2606:1a40::4", "2606:1a40:1::4"}},
    {"https://private.canadianshield.cira.ca/dns-query",
     {"149.112.121.10", "149.112.122.10", "2620:10a:80bb::10", "2620:10a:80bc::10"}},
    {"https://protected.canadianshield.cira.ca/dns-query",
     {"149.112.121.20", "149.112.122.20", "2620:10a:80bb::20", "2620:10a:80bc::20"}},
    {"https://family.canadianshield.cira.ca/dns-query",
     {"149.112.121.30", "149.112.122.30", "2620:10a:80bb::30", "2620:10a:80bc::30"}},
}};

// The fixed ranges and addresses, parsed once (a bad constant stops the
// process).
struct Fixed {
  // Profile addresses of the first per-profile service.
  std::array<Prefix, 2> profile6 = {platform::net::MustParsePrefix("2a07:a8c0::/33"),
                                    platform::net::MustParsePrefix("2a07:a8c1::/33")};
  // These ranges carry no profile ID. DoHIPsOfBase hands out the address of each prefix, the same
  // two for every profile.
  std::array<Prefix, 2> profile4 = {platform::net::MustParsePrefix("45.90.28.0/24"),
                                    platform::net::MustParsePrefix("45.90.30.0/24")};
  // The second per-profile service.
  std::array<Prefix, 2> perURL6 = {platform::net::MustParsePrefix("2606:1a40::/48"),
                                   platform::net::MustParsePrefix("2606:1a40:1::/48")};
  // The IPv4 addresses must stay first: IPIsDoHOnlyServer picks them by index 0 and 1.
  std::array<Addr, 4> perURLAddrs = {
      platform::net::MustParseAddr("76.76.2.22"), platform::net::MustParseAddr("76.76.10.22"),
      platform::net::MustParseAddr("2606:1a40::22"), platform::net::MustParseAddr("2606:1a40:1::22")};
  // The one operator of the fixed table spoken to over DNS over HTTPS only.
  std::array<Addr, 2> onlyDoH = {platform::net::MustParseAddr("185.71.138.138"),
                                 platform::net::MustParseAddr("2001:67c:930::1")};
};
const Fixed& FixedRanges() {
  // A local static is built on the first call, and callers that arrive meanwhile wait for it, so
  // no lock is needed.
  static const Fixed f;
  return f;
}

// Both maps are written only through add, which keeps the two directions in step; each address
// list keeps the order of insertion.
struct Table {
  std::unordered_map<Addr, std::string> ipToURL;
  std::unordered_map<std::string, std::vector<Addr>> urlToIPs;

  void addDoH(std::string_view ip, std::string_view url) { add(platform::net::MustParseAddr(ip), std::string(url)); }
  void add(const Addr& ip, std::string url) {
    // The URL is copied here because the next line moves it away. Adding an address again replaces
    // its URL here but appends a further entry to the list of the URL given.
    ipToURL[ip] = url;
    urlToIPs[std::move(url)].push_back(ip);
  }
};

// Filled once on first use; read-only afterwards (except for AddDoHForTest).
Table& Populated() {
  // The table is built in a local and becomes visible only when complete. The reference returned
  // is not const because AddDoHForTest writes through it.
  static Table t = [] {
    Table t;
    for (const Group& g : kGroups) {
      for (std::string_view ip : g.ips) {
        // Groups with fewer than four addresses end in empty entries, which must not reach
        // MustParseAddr, as it stops the process on text that is no address.
        if (!ip.empty()) t.addDoH(ip, g.url);
      }
    }
    return t;
  }();
  return t;
}

bool InAny(std::span<const Prefix> ps, const Addr& ip) {
  for (const Prefix& p : ps) {
    if (p.Contains(ip)) return true;
  }
  return false;
}

// Accepts digits of either case; -1 marks any other character, so the caller can tell it from the
// value 0.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The address of prefix p with id right-aligned in its last bytes.
Addr WithID(const Prefix& p, const std::vector<uint8_t>& id) {
  // The ID overwrites the tail and the bytes before it keep the prefix's values: an ID of 12 34 56
  // lands in bytes 13 to 15. It may have at most 16 bytes, and at most twelve if the first four
  // are to survive, which the caller ensures.
  std::array<uint8_t, 16> b = p.Address().As16();
  std::copy(id.begin(), id.end(), b.end() - static_cast<ptrdiff_t>(id.size()));
  return Addr::From16(b);
}

}  // namespace

std::string_view ProfileAddressBase() { return kProfileAddressBase; }
std::string_view ProfileURLBase() { return kProfileURLBase; }

DoHEndpoint DoHEndpointFromIP(const Addr& ip) {
  const Table& t = Populated();
  // A table hit reports onlyDoH as false, even for the addresses that IPIsDoHOnlyServer names. An
  // address that matches nothing yields the default result, with ok false.
  if (auto it = t.ipToURL.find(ip); it != t.ipToURL.end()) return {it->second, false, true};
  if (ip.Is6() && InAny(FixedRanges().profile6, ip)) {
    // The profile ID: the twelve bytes after the first four, leading zero
    // bytes dropped, two hex digits for every byte kept.
    const std::array<uint8_t, 16> b = ip.As16();
    std::string url(kProfileAddressBase);
    // If the address ends in 12 34 56 after zeros, i stops at 13 and the URL becomes the base
    // followed by 123456. Whole bytes are dropped, so a byte 05 stays "05" and the digits remain
    // even in number. With all twelve bytes zero, the URL is the bare base.
    size_t i = 4;
    while (i < b.size() && b[i] == 0) ++i;
    platform::strings::AppendHex(url, std::span<const uint8_t>(b).subspan(i));
    return {std::move(url), true, true};
  }
  return {};
}

std::vector<Addr> DoHIPsOfBase(std::string_view url) {
  const Table& t = Populated();
  // The list is returned as a copy, so the caller may change it without touching the shared table.
  if (auto it = t.urlToIPs.find(std::string(url)); it != t.urlToIPs.end()) return it->second;
  const Fixed& f = FixedRanges();
  if (url.starts_with(kProfileAddressBase)) {
    std::string_view id = url.substr(kProfileAddressBase.size());
    // Anything after the ID is cut off: "123456/phone" gives "123456". With neither character
    // present, find_first_of returns npos and the whole text is kept.
    id = id.substr(0, id.find_first_of("/?"));
    // Two digits make a byte, and 24 digits are the twelve bytes that fit behind the four-byte
    // start of the prefix. An ID outside these bounds gets no addresses.
    if (!id.empty() && id.size() % 2 == 0 && id.size() <= 24) {
      std::vector<uint8_t> bytes;
      bool hex = true;
      for (size_t i = 0; i < id.size() && hex; i += 2) {
        const int hi = HexValue(id[i]), lo = HexValue(id[i + 1]);
        hex = hi >= 0 && lo >= 0;
        // The digits '1' and '2' give 1 << 4 | 2, which is 0x12. After a bad digit the byte is
        // meaningless, but hex is then false, which ends the loop and leaves the bytes unused.
        bytes.push_back(static_cast<uint8_t>(hi << 4 | lo));
      }
      if (hex) {
        // IPv4 first, then IPv6. Only the IPv6 addresses carry the ID; with the IPv4 ones the
        // profile is known from the URL alone.
        return {f.profile4[0].Address(), f.profile4[1].Address(), WithID(f.profile6[0], bytes),
                WithID(f.profile6[1], bytes)};
      }
    }
  }
  // The text after the base is not looked at: every profile of this service is reached at the same
  // four addresses.
  if (url.starts_with(kProfileURLBase)) return {f.perURLAddrs.begin(), f.perURLAddrs.end()};
  return {};
}

bool IPIsDoHOnlyServer(const Addr& ip) {
  const Fixed& f = FixedRanges();
  // The ranges also cover table entries: the IPv6 addresses of the "/p1" group lie in perURL6 and
  // give true here, while its IPv4 addresses give false.
  if (InAny(f.profile6, ip) || InAny(f.profile4, ip) || InAny(f.perURL6, ip)) return true;
  for (const Addr& a : f.onlyDoH) {
    if (a == ip) return true;
  }
  // Only the IPv4 addresses of the second service's per-profile endpoint:
  // its IPv6 ones lie in the ranges above.
  return ip == f.perURLAddrs[0] || ip == f.perURLAddrs[1];
}

// Writes to the shared table without a lock, so a lookup running at the same time would race with
// it.
void AddDoHForTest(const Addr& ip, std::string url) { Populated().add(ip, std::move(url)); }

}  // namespace vd::publicdns
