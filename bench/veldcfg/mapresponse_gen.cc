#include "mapresponse_gen.h"

#include <cstdio>

namespace vd::bench {

namespace {

std::string Hex64(unsigned seed) {
  std::string s(64, '0');
  static const char kDigits[] = "0123456789abcdef";
  unsigned x = seed * 2654435761u + 1;
  for (char& c : s) {
    x = x * 1103515245u + 12345u;
    c = kDigits[(x >> 16) & 15];
  }
  return s;
}

std::string Node(int id) {
  char buf[4096];
  int a = id / 250, b = id % 250 + 1;
  std::snprintf(
      buf, sizeof buf,
      R"({"ID":%d,"StableID":"n%08dCNTRL","Name":"host-%d.example-net.veldnet.","User":%d,)"
      R"("Key":"nodekey:%s","KeyExpiry":"2027-06-01T12:00:00Z","Machine":"mkey:%s","DiscoKey":"discokey:%s",)"
      R"("Addresses":["100.64.%d.%d/32","fd7a:115c:a1e0::%x/128"],)"
      R"("AllowedIPs":["100.64.%d.%d/32","fd7a:115c:a1e0::%x/128"],)"
      R"("Endpoints":["198.51.100.%d:41641","203.0.113.%d:41641","192.168.%d.%d:41641","[2001:db8::%x]:41641"],)"
      R"("HomeDERP":%d,"Hostinfo":{"IPNVersion":"1.80.0-t1234abcd","OS":"windows","OSVersion":"10.0.22631.4890",)"
      R"("Hostname":"HOST-%d","Services":[{"Proto":"peerapi4","Port":%d},{"Proto":"peerapi6","Port":%d},)"
      R"({"Proto":"peerapi-dns-proxy","Port":1}],"NetInfo":{"MappingVariesByDestIP":false,"WorkingIPv6":true,)"
      R"("WorkingUDP":true,"PreferredDERP":%d,"DERPLatency":{"1-v4":0.0123,"2-v4":0.0456,"3-v4":0.0789,)"
      R"("4-v4":0.1011,"1-v6":0.0134}},"Userspace":false,"Location":{"Country":"Norway","CountryCode":"NO",)"
      R"("City":"Oslo","CityCode":"OSL"}},"Created":"2025-03-04T05:06:07.123456789Z","Cap":152,)"
      R"("Tags":["tag:server","tag:prod"],"LastSeen":"2026-12-31T10:00:00Z","Online":true,"MachineAuthorized":true,)"
      R"("Capabilities":["https://example.com/cap/is-admin"],"CapMap":{"https://example.com/cap/file-sharing":null,)"
      R"("https://example.com/cap/ssh":null,"services/web":[{"Name":"svc:web","Ports":["tcp:443"]}]},)"
      R"("ComputedName":"host-%d","ComputedNameWithHost":"host-%d"})",
      id, id, id, 1 + id % 200, Hex64(id).c_str(), Hex64(id + 100000).c_str(), Hex64(id + 200000).c_str(), a, b, id,
      a, b, id, b, b, a, b, id, 1 + id % 9, id, 40000 + id % 20000, 40000 + id % 20000, 1 + id % 9, id, id);
  return buf;
}

}  // namespace

std::string MapResponseJSON(int peers) {
  std::string out = R"({"MapSessionHandle":"session-1","Seq":1,"Node":)" + Node(0);
  out += R"(,"DERPMap":{"Regions":{)";
  for (int r = 1; r <= 20; ++r) {
    char buf[512];
    std::snprintf(buf, sizeof buf,
                  R"(%s"%d":{"RegionID":%d,"RegionCode":"r%d","RegionName":"Region %d","Nodes":[)"
                  R"({"Name":"%da","RegionID":%d,"HostName":"derp%d.example.com","IPv4":"192.0.2.%d","IPv6":"2001:db8::%d"}]})",
                  r == 1 ? "" : ",", r, r, r, r, r, r, r, r, r);
    out += buf;
  }
  out += R"(}},"Peers":[)";
  for (int i = 1; i <= peers; ++i) {
    if (i > 1) out += ',';
    out += Node(i);
  }
  out += R"(],"DNSConfig":{"Resolvers":[{"Addr":"1.1.1.1"}],"Domains":["example-net.veldnet"],"Proxied":true},)";
  out += R"("Domain":"example.com","PacketFilter":[{"SrcIPs":["*"],"DstPorts":[{"IP":"*","Ports":{"First":0,"Last":65535}}]}],)";
  out += R"("UserProfiles":[)";
  for (int u = 1; u <= 200; ++u) {
    char buf[256];
    std::snprintf(buf, sizeof buf, R"(%s{"ID":%d,"LoginName":"user%d@example.com","DisplayName":"User %d"})",
                  u == 1 ? "" : ",", u, u, u);
    out += buf;
  }
  out += "]}";
  return out;
}

}  // namespace vd::bench
