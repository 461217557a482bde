// The UPnP side of the port mapper against the scripted responder: which
// device and service are used, with which actions and arguments, and how
// faults and discovery replies are judged.
#include "net/portmapper/upnp.h"

#include <gtest/gtest.h>

#include <map>

#include "envknob/envknob.h"
#include "net/portmapper/metrics.h"
#include "net/portmapper/portmapper.h"
#include "net/portmapper/testing.h"
#include "platform/fmt/fmt.h"
#include "vdtest/metric/metric.h"
#include "vdtest/wait/wait_until.h"

namespace vd::portmapper {
namespace {

using platform::Minute;
using platform::Second;
using platform::Sprintf;
using platform::net::MustParseAddr;
using platform::net::MustParseAddrPort;
using vdtest::MetricValue;
using vdtest::UPnPResponder;

const AddrPort kInternal = MustParseAddrPort("127.0.0.1:41641");

// A client whose probe has found the responder (or the discovery replies
// given), ready for getUPnPPortMapping.
class UPnP : public ::testing::Test {
 protected:
  // NAT-PMP and PCP are turned off so that a mapping can come from UPnP alone. The single
  // discovery reply matches the count of 1 that Found gives to the probe; a test that changes one
  // has to change the other.
  void SetUp() override {
    h.gw.SetPMP(false);
    h.gw.SetPCP(false);
    h.upnp.SetReplies(1);
  }
  // Probes with a new client on the shared harness. The checks are EXPECT because gtest's ASSERT
  // macros need a function returning void, so after a failed probe the client is still returned
  // and the test runs on.
  std::shared_ptr<Client> Found(DebugKnobs d = DebugKnobs()) {
    auto c = h.newClient(d);
    auto [res, err] = h.probe(*c, 0, 1);
    EXPECT_FALSE(err) << err.Message();
    EXPECT_TRUE(res.UPnP) << h.log.All();
    return c;
  }
  // Calls the UPnP step directly through the test peer. The bool tells whether a mapping was
  // obtained; a prevPort of 0 stands for no previous port, which leads to a random external port
  // being asked for.
  std::pair<AddrPort, bool> Map(Client& c, uint16_t prevPort = 0) {
    return ClientTestPeer::getUPnPPortMapping(c, platform::Background(), h.loopback, kInternal, prevPort);
  }
  // The names of the SOAP actions in the order received, from the start of the test. Calls are not
  // cleared between cases, so comparing the whole list suits a test that maps once.
  std::vector<std::string> Actions() {
    std::vector<std::string> a;
    for (const auto& c : h.upnp.Calls()) a.push_back(c.action);
    return a;
  }

  // gtest builds a new fixture for each TEST_F, so call and fetch counts start afresh there. Cases
  // looping inside one test share this harness, which is why they compare differences or undo
  // their settings.
  harness h;
};

// With a single service there is nothing to choose between, so no status query may appear among
// the actions: the external address is read and the port is then added.
TEST_F(UPnP, OneServiceIsUsedWithoutAskingItsStatus) {
  auto c = Found();
  // Metrics are looked up by name, apart from client and harness, and other tests raise them too.
  // The value is therefore read first and the rise compared, not the total.
  const int64_t single = MetricValue("portmap_upnp_select_single");
  auto [ext, ok] = Map(*c, 41641);
  ASSERT_TRUE(ok) << h.log.All();
  EXPECT_EQ(ext, MustParseAddrPort("203.0.113.1:41641"));  // a previous port is asked for unchanged
  EXPECT_EQ(Actions(), (std::vector<std::string>{"GetExternalIPAddress", "AddPortMapping"}));
  EXPECT_EQ(MetricValue("portmap_upnp_select_single"), single + 1);
  const auto add = h.upnp.Calls().back().args;
  EXPECT_EQ(add.at("NewRemoteHost"), "");
  EXPECT_EQ(add.at("NewExternalPort"), "41641");
  EXPECT_EQ(add.at("NewProtocol"), "UDP");
  EXPECT_EQ(add.at("NewInternalPort"), "41641");
  EXPECT_EQ(add.at("NewInternalClient"), "127.0.0.1");
  EXPECT_EQ(add.at("NewEnabled"), "1");
  EXPECT_EQ(add.at("NewPortMappingDescription"), "veldrosin-portmap");
  EXPECT_EQ(add.at("NewLeaseDuration"), "7200");
  EXPECT_TRUE(h.log.Has("saw UPnP type WANIPConnection1 at " + h.upnp.DescriptionURL() +
                        "; Fixture Gateway (Test Works), method=single"))
      << h.log.All();

  // The client holds its mapping as the base type. The cast gives null for another kind of
  // mapping, and the ASSERT stops the test before m is dereferenced.
  auto m = std::dynamic_pointer_cast<const upnpMapping>(ClientTestPeer::currentMapping(*c));
  ASSERT_TRUE(m);
  // Renewal falls due halfway through the lease: 7200 s granted, 3600 s until renewal. The
  // comparison is exact, so the harness clock must not move between Map and these two lines.
  EXPECT_EQ(m->RenewAfter(), h.clock->Now().Add(3600 * Second));
  EXPECT_EQ(m->GoodUntil(), h.clock->Now().Add(7200 * Second));
  EXPECT_EQ(m->MappingDebug(),
            Sprintf("upnpMapping{gw:127.0.0.1, external:203.0.113.1:41641, internal:127.0.0.1:41641, renewAfter:%d, "
                    "goodUntil:%d, loc:%q}",
                    m->RenewAfter().Unix(), m->GoodUntil().Unix(), h.upnp.DescriptionURL()));
  EXPECT_EQ(ClientTestPeer::localPort(*c), 41641);

  // A renewal asks the same device again, without fetching its
  // description; the release deletes the external port.
  const int fetches = h.upnp.DescriptionFetches();
  ASSERT_TRUE(Map(*c, 41641).second);
  EXPECT_EQ(h.upnp.DescriptionFetches(), fetches);
  // Closing the client releases its mapping. The total of one delete also shows that the renewal
  // above did not delete the port it was renewing.
  EXPECT_FALSE(c->Close());
  EXPECT_EQ(h.upnp.Count("DeletePortMapping"), 1);
  EXPECT_EQ(h.upnp.Calls().back().args.at("NewExternalPort"), "41641");
  EXPECT_TRUE(h.upnp.Mapped().empty());
}

// Services are ranked by kind first, then judged by status and address: connected with a public
// address wins, then connected with a private one, then merely connected, and failing all that the
// first. In the first case service 0 has a public address but is Disconnected, so service 1 is
// taken.
TEST_F(UPnP, ServiceChoice) {
  struct Case {
    const char* name;
    std::vector<UPnPResponder::Service> services;
    // Index into services as listed here, not in order of preference: in the version 2 case the
    // preferred service is listed second, so this is 1.
    size_t chosen;
    std::string method;
    std::string counter;
    // The address the mapping should carry. Empty means that a service is selected but the mapping
    // then fails, so no add may be sent.
    std::string external;
  } cases[] = {
      {"only the second is up with a public address",
       {{vdtest::kWANIPConnection1, "Disconnected", "203.0.113.1"}, {vdtest::kWANPPPConnection1, "Up", "198.51.100.4"}},
       1, "ext-public", "portmap_upnp_select_external_public", "198.51.100.4"},
      {"both connected with private addresses: the first",
       {{vdtest::kWANIPConnection1, "Connected", "192.168.7.1"}, {vdtest::kWANPPPConnection1, "Connected", "10.1.2.3"}},
       0, "ext-private", "portmap_upnp_select_external_private", "192.168.7.1"},
      {"none connected: the first",
       {{vdtest::kWANIPConnection1, "Disconnected", "203.0.113.1"},
        {vdtest::kWANPPPConnection1, "Connecting", "203.0.113.2"}},
       0, "none", "portmap_upnp_select_none", "203.0.113.1"},
      {"connected without a usable address: up",
       {{vdtest::kWANIPConnection1, "Disconnected", "203.0.113.1"}, {vdtest::kWANPPPConnection1, "Up", "not-an-ip"}},
       1, "up", "portmap_upnp_select_up", ""},
      {"an address in 100.64.0.0/10 is public",
       {{vdtest::kWANIPConnection1, "Connected", "192.168.7.1"}, {vdtest::kWANPPPConnection1, "Up", "100.64.3.4"}}, 1,
       "ext-public", "portmap_upnp_select_external_public", "100.64.3.4"},
      {"version 2 before version 1, whatever the order",
       {{vdtest::kWANIPConnection1, "Connected", "203.0.113.1"}, {vdtest::kWANIPConnection2, "Connected", "198.51.100.4"}},
       1, "ext-public", "portmap_upnp_select_external_public", "198.51.100.4"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    h.upnp.SetServices(tc.services);
    auto c = Found();
    const int64_t before = MetricValue(tc.counter), multiple = MetricValue("portmap_upnp_select_multiple");
    // The responder's call list keeps growing over the cases; the scan below starts at this index
    // so that adds from earlier cases are not judged.
    const size_t calls = h.upnp.Calls().size();
    auto [ext, ok] = Map(*c, 41641);
    if (tc.external.empty()) {
      // "up" asks the external address again, which does not parse.
      EXPECT_FALSE(ok);
    } else {
      ASSERT_TRUE(ok) << h.log.All();
      EXPECT_EQ(ext.Address(), MustParseAddr(tc.external));
    }
    EXPECT_EQ(MetricValue(tc.counter), before + 1);
    // Each case offers two services, so this counter rises by one whatever the method of choice.
    EXPECT_EQ(MetricValue("portmap_upnp_select_multiple"), multiple + 1);
    EXPECT_TRUE(h.log.Has("method=" + tc.method)) << h.log.All();
    const auto all = h.upnp.Calls();
    bool added = false;
    for (size_t i = calls; i < all.size(); ++i) {
      if (all[i].action == "AddPortMapping" || all[i].action == "AddAnyPortMapping") {
        EXPECT_EQ(all[i].service, tc.chosen);
        added = true;
      }
    }
    EXPECT_EQ(added, !tc.external.empty());
    (void)h.log.Take();
    ClientTestPeer::setMapping(*c, nullptr, h.loopback, h.loopback);
  }
}

// The cases sit on both sides of the limit: 1023 is replaced by a random port, while 1024 is asked
// for as it is.
TEST_F(UPnP, RequestedPorts) {
  struct Case {
    uint16_t prevPort;
    bool random;
  } cases[] = {{0, true}, {80, true}, {1023, true}, {1024, false}, {41641, false}};
  auto c = Found();
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.prevPort);
    auto [ext, ok] = Map(*c, tc.prevPort);
    ASSERT_TRUE(ok) << h.log.All();
    // The add is the last action of a successful mapping, so the last call holds the port asked
    // for.
    const uint16_t asked = static_cast<uint16_t>(std::stoi(h.upnp.Calls().back().args.at("NewExternalPort")));
    EXPECT_EQ(ext.Port(), asked);
    if (tc.random) {
      EXPECT_GE(asked, 1024);
      // The random range ends at 65534, so 65535 is never drawn.
      EXPECT_LE(asked, 65534);
    } else {
      EXPECT_EQ(asked, tc.prevPort);
    }
    // The client is reused, so the mapping is dropped; otherwise the next case would begin with
    // the one just made instead of with none.
    ClientTestPeer::setMapping(*c, nullptr, h.loopback, h.loopback);
  }
}

// Port 41641 is asked for and the responder answers 50505. The external address must carry the
// answered port, which a version 1 add has no way to return.
TEST_F(UPnP, AddAnyPortMappingOnVersion2TakesTheGatewaysPort) {
  h.upnp.SetServices({{vdtest::kWANIPConnection2, "Connected", "203.0.113.1"}});
  h.upnp.SetReservedPort(50505);
  auto c = Found();
  auto [ext, ok] = Map(*c, 41641);
  ASSERT_TRUE(ok) << h.log.All();
  EXPECT_EQ(ext, MustParseAddrPort("203.0.113.1:50505"));
  EXPECT_EQ(h.upnp.Count("AddAnyPortMapping"), 1);
  EXPECT_EQ(h.upnp.Count("AddPortMapping"), 0);
}

// Some fault codes lead to a second add with a lease of 0 in place of 7200; others end the attempt
// after one add.
TEST_F(UPnP, FaultsAndRetries) {
  struct Case {
    int code;
    bool retried;
  } cases[] = {{725, true}, {402, true}, {718, false}, {501, false}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.code);
    auto c = Found();
    // The fault is set for one call, so a retry meets a normal answer. With code 725 that gives
    // two adds, a mapping, and a rise of one in the error counter.
    h.upnp.SetFault("AddPortMapping", tc.code, 1);
    const int adds = h.upnp.Count("AddPortMapping");
    const std::string counter = Sprintf("portmap_upnp_errors_with_code_%d", tc.code);
    const int64_t before = MetricValue(counter);
    auto [ext, ok] = Map(*c, 41641);
    EXPECT_EQ(ok, tc.retried) << h.log.All();
    EXPECT_EQ(MetricValue(counter), before + 1);
    EXPECT_EQ(h.upnp.Count("AddPortMapping") - adds, tc.retried ? 2 : 1);
    if (tc.retried) {
      EXPECT_EQ(h.upnp.Calls().back().args.at("NewLeaseDuration"), "0");
    }
    // Clears the fault so that it can't reach the next case.
    h.upnp.SetFault("AddPortMapping", 0, 0);
    ClientTestPeer::setMapping(*c, nullptr, h.loopback, h.loopback);
  }
  // A minus sign is spelled out in the metric's name, so -3 becomes "minus_3". Asking again for
  // the same code must give the same metric, not a second one under that name.
  EXPECT_EQ(getUPnPErrorsMetric(-3)->Name(), "portmap_upnp_errors_with_code_minus_3");
  EXPECT_EQ(getUPnPErrorsMetric(-3), getUPnPErrorsMetric(-3));
}

// The service is Connected in both cases, so the address alone causes the refusal. It is judged
// before a port is requested, hence a count of zero adds over the whole test.
TEST_F(UPnP, ExternalAddressesThatCannotServe) {
  struct Case {
    std::string external;
    std::string logged;
  } cases[] = {{"0.0.0.0", "UPnP returned unspecified external IP 0.0.0.0"},
               {"127.0.0.1", "UPnP returned loopback external IP 127.0.0.1"}};
  for (const Case& tc : cases) {
    h.upnp.SetServices({{vdtest::kWANIPConnection1, "Connected", tc.external}});
    auto c = Found();
    EXPECT_FALSE(Map(*c, 41641).second);
    EXPECT_TRUE(h.log.Has(tc.logged)) << h.log.All();
    EXPECT_EQ(h.upnp.Count("AddPortMapping"), 0);
  }
}

TEST_F(UPnP, DescriptionLocations) {
  const uint16_t port = h.upnp.HTTPPort();
  struct Case {
    const char* name;
    std::string location;
    bool fetched;
    std::string logged;
  } cases[] = {
      {"a host name", Sprintf("http://localhost:%d/rootDesc.xml", port), false,
       Sprintf("unexpected host %q", Sprintf("localhost:%d", port))},
      {"no port", "http://127.0.0.1/rootDesc.xml", false, "unexpected host \"127.0.0.1\""},
      {"another address of the LAN: repointed", Sprintf("http://127.0.0.5:%d/rootDesc.xml", port), true,
       "does not match gateway IP 127.0.0.1; repointing at gateway which is assumed to be floating"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The location travels in the discovery reply and is stored by the probe, so it has to be set
    // before Found.
    h.upnp.SetLocation(tc.location);
    auto c = Found(DebugKnobs{.VerboseLogs = true});
    const int fetches = h.upnp.DescriptionFetches();
    EXPECT_EQ(Map(*c, 41641).second, tc.fetched) << h.log.All();
    EXPECT_EQ(h.upnp.DescriptionFetches() - fetches, tc.fetched ? 1 : 0);
    EXPECT_TRUE(h.log.Has(tc.logged)) << h.log.All();
    (void)h.log.Take();
    ClientTestPeer::setMapping(*c, nullptr, h.loopback, h.loopback);
  }
}

TEST_F(UPnP, TheNextStoredDeviceIsTried) {
  // Two devices found: the first one's location names a host; the second
  // is the responder.
  auto c = h.newClient();
  // USNs sort in descending order, so "uuid:b" comes before "uuid:a" and the unusable device is
  // tried first. Swapping the two USNs would let the test pass without reaching the fallback.
  std::vector<uPnPDiscoResponse> metas = {
      {"http://gateway.invalid:1/rootDesc.xml", "Bad/1", "uuid:b"},
      {h.upnp.DescriptionURL(), "Fixture/1", "uuid:a"},
  };
  // As the probe would store them (this order survives the sort).
  ASSERT_EQ(processUPnPResponses(metas), metas);
  ClientTestPeer::setMetas(*c, metas);
  auto [ext, ok] = Map(*c, 41641);
  ASSERT_TRUE(ok) << h.log.All();
  EXPECT_EQ(h.upnp.Count("AddPortMapping"), 1);
}

// The counter follows the legacy services seen, not the one chosen, so two services raise it by
// two for a single mapping.
TEST_F(UPnP, LegacyServicesAreCounted) {
  h.upnp.SetServices({{vdtest::kLegacyWANPPP, "Connected", "203.0.113.1"}, {vdtest::kLegacyWANIP, "Up", "203.0.113.9"}});
  auto c = Found();
  const int64_t legacy = MetricValue("portmap_upnp_select_legacy");
  auto [ext, ok] = Map(*c, 41641);
  ASSERT_TRUE(ok) << h.log.All();
  EXPECT_EQ(MetricValue("portmap_upnp_select_legacy"), legacy + 2);
  // The PPP one comes first, is connected and public.
  EXPECT_EQ(ext.Address(), MustParseAddr("203.0.113.1"));
  EXPECT_TRUE(h.log.Has("saw UPnP type legacyWANPPPConnection1")) << h.log.All();
}

// The service is listed in the log but never contacted: no SOAP action may reach the responder.
TEST_F(UPnP, NoSupportedServiceLogsWhatThereIs) {
  h.upnp.SetServices({{"urn:schemas-upnp-org:service:Layer3Forwarding:1", "", ""}});
  auto c = Found(DebugKnobs{.VerboseLogs = true});
  EXPECT_FALSE(Map(*c, 41641).second);
  EXPECT_TRUE(h.log.Has("unsupported UPnP service: Type=\"urn:schemas-upnp-org:service:Layer3Forwarding:1\""))
      << h.log.All();
  EXPECT_TRUE(h.upnp.Calls().empty());
}

TEST_F(UPnP, SwitchedOff) {
  // The control knob stops the probe's searches too; the environment knob
  // only the mapping.
  struct Case {
    const char* name;
    // True for the case that uses the environment variable, false for the one that uses the
    // client's control knob.
    bool knob;
    bool searches;
  } cases[] = {{"control knob", false, false}, {"VD_DISABLE_UPNP", true, true}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    envknob::Setenv("VD_DISABLE_UPNP", tc.knob ? "true" : "");
    DebugKnobs d;
    if (!tc.knob) d.DisableUPnPFunc = [] { return true; };
    auto c = h.newClient(d);
    const int searched = h.upnp.Searches();
    auto [res, err] = h.probe(*c, 0, tc.searches ? 1 : 0, tc.searches);
    EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(res.UPnP, tc.searches);
    EXPECT_EQ(h.upnp.Searches() - searched, tc.searches ? 1 : 0);
    // The device is stored by hand, so that Map fails because UPnP is off and not because the
    // probe left nothing to try.
    ClientTestPeer::setMetas(*c, {{h.upnp.DescriptionURL(), "Fixture/1", "uuid:a"}});
    EXPECT_FALSE(Map(*c, 41641).second);
    EXPECT_EQ(h.upnp.DescriptionFetches(), 0);
  }
  // The environment belongs to the whole process, so later tests would find UPnP off without this.
  // The loop uses EXPECT, which doesn't return early, so a failed check still gets here.
  envknob::Setenv("VD_DISABLE_UPNP", "");
}

// Requests are numbered in order: 1 fetches the description, 2 reads the external address and 3
// adds the port. One more request before the add, such as a status query, would shift these
// numbers.
TEST_F(UPnP, HTTPLogging) {
  auto c = Found(DebugKnobs{.LogHTTP = true});
  ASSERT_TRUE(Map(*c, 41641).second) << h.log.All();
  EXPECT_TRUE(h.log.Has(Sprintf("request[1]: GET %q body=\"\"", h.upnp.DescriptionURL()))) << h.log.All();
  EXPECT_TRUE(h.log.Has("response[1]: 200 body=\"<?xml")) << h.log.All();
  EXPECT_TRUE(h.log.Has("request[3]: POST")) << h.log.All();
  EXPECT_TRUE(h.log.Has("AddPortMapping xmlns:u=")) << h.log.All();
}

// The probe waits for twelve replies, so Found, which expects one, can't be used. The reply over
// the limit is logged and dropped, and the probe still reports UPnP.
TEST_F(UPnP, TwelveRepliesKeepEleven) {
  h.upnp.SetReplies(12);
  auto c = h.newClient();
  auto [res, err] = h.probe(*c, 0, 12);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(res.UPnP);
  EXPECT_EQ(ClientTestPeer::uPnPMetas(*c).size(), 11u);
  EXPECT_TRUE(h.log.Has("too many UPnP responses: skipping")) << h.log.All();
}

// Sorting comes before compaction, so the USN order decides which duplicate survives: uuid:1,
// uuid:3, uuid:2 become 3, 2, 1 and the first is kept. In the byte order case 'a' (0x61) is above
// 'B' (0x42), so uuid:a comes first and stays.
TEST(UPnPResponses, OrderAndCompaction) {
  using R = uPnPDiscoResponse;
  struct Case {
    const char* name;
    std::vector<R> in, want;
  } cases[] = {
      {"equal Location and Server: the USN that sorts last stays",
       {{"http://a/d", "S", "uuid:1"}, {"http://a/d", "S", "uuid:3"}, {"http://a/d", "S", "uuid:2"}},
       {{"http://a/d", "S", "uuid:3"}}},
      {"USN descending, then Location, then Server",
       {{"http://b/d", "S", "uuid:1"}, {"http://a/d", "T", "uuid:1"}, {"http://a/d", "S", "uuid:2"}},
       {{"http://a/d", "S", "uuid:2"}, {"http://a/d", "T", "uuid:1"}, {"http://b/d", "S", "uuid:1"}}},
      {"byte order, not case", {{"l", "s", "uuid:a"}, {"l", "s", "uuid:B"}}, {{"l", "s", "uuid:a"}}},
      {"another Server is another record", {{"l", "s1", "u"}, {"l", "s2", "u"}}, {{"l", "s1", "u"}, {"l", "s2", "u"}}},
      {"none", {}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(processUPnPResponses(c.in), c.want) << c.name;
}

// A reply needs an HTTP status line and a head closed by a blank line. Header names match in any
// case, as "location" shows, and a packet that merely contains "InternetGatewayDevice" is refused.
TEST(UPnPResponses, Discovery) {
  struct Case {
    const char* name;
    std::string pkt;
    bool ok;
    uPnPDiscoResponse want;
  } cases[] = {
      {"a gateway's reply",
       "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
       "USN: uuid:x::urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\nEXT:\r\nSERVER: R/1\r\n"
       "LOCATION: http://192.168.1.1:5000/rootDesc.xml\r\n\r\n",
       true,
       {"http://192.168.1.1:5000/rootDesc.xml", "R/1", "uuid:x::urn:schemas-upnp-org:device:InternetGatewayDevice:1"}},
      {"headers missing are empty", "HTTP/1.0 200 OK\r\nlocation: http://h/\r\n\r\n", true, {"http://h/", "", ""}},
      {"a search is no reply", "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\n\r\n", false, {}},
      {"cut short", "HTTP/1.1 200 OK\r\nLOCATION: http://h/", false, {}},
      {"junk", "\x01\x02:InternetGatewayDevice:", false, {}},
  };
  for (const Case& c : cases) {
    // The span covers the string's bytes without its terminating zero, as a datagram would arrive,
    // and borrows them from the case.
    auto r = parseUPnPDiscoResponse(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(c.pkt.data()), c.pkt.size()));
    EXPECT_EQ(r.ok(), c.ok) << c.name;
    // Guards the dereference, since a refused packet has no value; want is left empty in those
    // cases.
    if (r) {
      EXPECT_EQ(*r, c.want) << c.name;
    }
  }
}

TEST(UPnPResponses, SearchMessages) {
  EXPECT_EQ(uPnPPacketAllServices().size(), 94u);
  EXPECT_EQ(uPnPPacketIGD().size(), 137u);
  EXPECT_EQ(uPnPPacketAllServices(),
            "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nST: ssdp:all\r\nMAN: \"ssdp:discover\"\r\nMX: 2\r\n\r\n");
}

}  // namespace
}  // namespace vd::portmapper
