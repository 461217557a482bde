/*
 * Runs tables of cases against a backend from the shared fixture, reaching its internal steps
 * through peer. One test folds preferences into a prepared host record, one reads back the service
 * list built from the listeners, and one watches the health tracker. The backend is made once per
 * test and shared by its cases, so each case sets all the state it depends on. The host record in
 * the first test is instead made anew for each case.
 */
#include <gtest/gtest.h>

#include "vdtest/ipnlocal/backend_fixture.h"
#include "ipn/ipnlocal/package.h"

namespace vd::ipnlocal {
namespace {

using platform::net::MustParseAddr;
using platform::net::MustParsePrefix;

// Prefixes as text, so that a failed comparison prints readable routes.
std::vector<std::string> texts(const json::List<platform::net::Prefix>& l) {
  std::vector<std::string> out;
  for (const auto& p : l) out.push_back(p.String());
  return out;
}

class HostinfoTest : public BackendTest {};

TEST_F(HostinfoTest, PrefsFoldIntoTheRecord) {
  Make();
  struct Case {
    const char* name;
    std::function<void(ipn::Prefs&)> prefs;
    std::function<void(const veldcfg::Hostinfo&)> check;
  };
  const Case cases[] = {
      {"routes sorted, duplicates dropped, defaults not counted",
       [](ipn::Prefs& p) {
         // One route is given twice and the list is out of order, so that sorting and dropping
         // duplicates both show.
         p.AdvertiseRoutes = {MustParsePrefix("10.0.0.0/8"), MustParsePrefix("::/0"), MustParsePrefix("10.0.0.0/8"),
                              MustParsePrefix("0.0.0.0/0")};
       },
       [&](const veldcfg::Hostinfo& hi) {
         EXPECT_EQ(texts(hi.rare->RoutableIPs), (std::vector<std::string>{"0.0.0.0/0", "10.0.0.0/8", "::/0"}));
         EXPECT_EQ(peer->AdvertisedRoutesGauge(), "2");
       }},
      {"tags sorted and unique",
       [](ipn::Prefs& p) { p.AdvertiseTags = {"tag:b", "tag:a", "tag:b"}; },
       [](const veldcfg::Hostinfo& hi) {
         EXPECT_EQ(hi.rare->RequestTags.vec(), (std::vector<std::string>{"tag:a", "tag:b"}));
       }},
      {"an empty host name keeps the record's", [](ipn::Prefs&) {},
       [](const veldcfg::Hostinfo& hi) { EXPECT_EQ(hi.Hostname, "old-host"); }},
      {"a host name replaces it", [](ipn::Prefs& p) { p.Hostname = "new-host"; },
       [](const veldcfg::Hostinfo& hi) { EXPECT_EQ(hi.Hostname, "new-host"); }},
      {"the unresolved automatic exit node keeps the one reported",
       [](ipn::Prefs& p) { p.ExitNodeID = veldcfg::StableNodeID("auto:any"); },
       [](const veldcfg::Hostinfo& hi) { EXPECT_EQ(hi.late->ExitNodeID.v, "nPrev"); }},
      {"a chosen exit node is reported", [](ipn::Prefs& p) { p.ExitNodeID = veldcfg::StableNodeID("nNew"); },
       [](const veldcfg::Hostinfo& hi) { EXPECT_EQ(hi.late->ExitNodeID.v, "nNew"); }},
      {"no exit node clears the one reported", [](ipn::Prefs&) {},
       [](const veldcfg::Hostinfo& hi) { EXPECT_TRUE(hi.late->ExitNodeID.IsEmpty()); }},
      {"shields up, a relay port and an advertised connector",
       [](ipn::Prefs& p) {
         p.ShieldsUp = true;
         // The record tells only that a port is set, not which one.
         p.RelayServerPort = 40000;
         p.AppConnector.Advertise = true;
       },
       [](const veldcfg::Hostinfo& hi) {
         EXPECT_TRUE(hi.ShieldsUp);
         EXPECT_TRUE(hi.PeerRelay);
         EXPECT_TRUE(hi.AppConnector.EqualBool(true));
         EXPECT_FALSE(hi.RemoteConfig);
         EXPECT_FALSE(hi.AllowsUpdate);
       }},
  };
  for (const Case& c : cases) {
    // A fresh record with earlier values in it: only then can a case tell a field that was kept
    // from one that was cleared or replaced.
    veldcfg::Hostinfo hi;
    hi.Hostname = "old-host";
    hi.late.mut().ExitNodeID = veldcfg::StableNodeID("nPrev");
    ipn::Prefs p = ipn::NewPrefs();
    c.prefs(p);
    peer->ApplyPrefsToHostinfo(hi, p);
    // The checks are lambdas that do not know their case, so the trace adds its name to their
    // failures.
    SCOPED_TRACE(c.name);
    c.check(hi);
  }
  // A record that reports no exit node, location or TPM keeps no side
  // record for them when no exit node is chosen either.
  veldcfg::Hostinfo plain;
  peer->ApplyPrefsToHostinfo(plain, ipn::NewPrefs());
  EXPECT_FALSE(plain.late.present());
}

TEST_F(HostinfoTest, TheNodesOwnServices) {
  Make();
  // Sets the address and the port, the two fields that the service list is built from.
  auto listener = [](const char* ip, uint16_t port) {
    peerAPIListener ln;
    ln.ip = MustParseAddr(ip);
    ln.port = port;
    return ln;
  };
  struct Case {
    const char* name;
    std::vector<peerAPIListener> listeners;
    bool egg;
    std::vector<std::pair<std::string, uint16_t>> want;
  };
  const Case cases[] = {
      {"no listeners", {}, false, {{"peerapi-dns-proxy", 1}}},
      {"IPv4 listeners before IPv6 ones, in list order",
       {listener("fd7a::1", 6000), listener("100.64.0.1", 4000)},
       false,
       {{"peerapi4", 4000}, {"peerapi6", 6000}, {"peerapi-dns-proxy", 1}}},
      {"the egg last", {listener("100.64.0.1", 4000)}, true, {{"peerapi4", 4000}, {"peerapi-dns-proxy", 1}, {"egg", 1}}},
  };
  // Puts a host service into the stored record, which would lead each list below if it were not
  // dropped. The lists therefore also show that the stored record's services are left out.
  b->setPortlistServices({veldcfg::Service{.Proto = "tcp", .Port = 22, .Description = "sshd"}});
  for (const Case& c : cases) {
    // Listeners and egg are set for each case, since the backend keeps them from the one before.
    peer->SetListeners(c.listeners);
    peer->SetEgg(c.egg);
    std::vector<std::pair<std::string, uint16_t>> got;
    // The host's own listening services are not reported: no extension asks
    // for them.
    const std::shared_ptr<veldcfg::Hostinfo> hi = peer->HostInfoWithServices();
    // Keeps the order of the list, which the comparison checks too; descriptions are left out.
    for (const auto& s : hi->Services) got.emplace_back(s.Proto, s.Port);
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST_F(HostinfoTest, WarningsFollowThePrefs) {
  Make();
  struct Case {
    const char* name;
    std::function<void(ipn::Prefs&)> prefs;
    bool sync_disabled;
    bool nosnat;
  };
  // Sync has three states, and unset has to behave like true. NoSNAT needs an advertised exit node
  // beside it before it warns.
  const Case cases[] = {
      {"sync unset", [](ipn::Prefs&) {}, false, false},
      {"sync true", [](ipn::Prefs& p) { p.Sync.Set(true); }, false, false},
      {"sync false", [](ipn::Prefs& p) { p.Sync.Set(false); }, true, false},
      {"no SNAT without exit routes", [](ipn::Prefs& p) { p.NoSNAT = true; }, false, false},
      {"no SNAT while advertising an exit node",
       [](ipn::Prefs& p) {
         p.NoSNAT = true;
         p.SetAdvertiseExitNode(true);
       },
       false, true},
  };
  for (const Case& c : cases) {
    ipn::Prefs p = ipn::NewPrefs();
    c.prefs(p);
    // Both warnings are updated in each case on the same tracker, so the order of the table
    // matters: the case after "sync false" also proves that its warning is taken back once the
    // preference is unset again.
    peer->UpdateWarnSync(p);
    peer->UpdateNoSNATExitNodeWarning(p);
    EXPECT_EQ(peer->Health().IsUnhealthy(syncDisabledWarnable()), c.sync_disabled) << c.name;
    EXPECT_EQ(peer->Health().IsUnhealthy(noSNATWithExitNodeWarnable()), c.nosnat) << c.name;
  }
}

}  // namespace
}  // namespace vd::ipnlocal
