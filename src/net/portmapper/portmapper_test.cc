// The port mapper's creation, cache and releases against the NAT-PMP/PCP
// fixture (and the UPnP responder where UPnP is the fallback), on a fake
// clock.
#include "net/portmapper/portmapper.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "net/portmapper/testing.h"
#include "vdtest/wait/wait_until.h"

namespace vd::portmapper {
namespace {

using platform::Millisecond;
using platform::Minute;
using platform::Second;
using vdtest::PxPGateway;
using vdtest::WaitUntil;

// Each test drives clients built by the harness h, which holds the fixture gateway, the UPnP
// responder, the fake clock, the log and the published events. Creations and releases run on tasks
// of their own, so tests poll with WaitUntil instead of reading results at once, and timeouts pass
// only when a test advances the clock.
class Mapper : public ::testing::Test {
 protected:
  // Creation in the background, finished (its task done).
  std::pair<AddrPort, bool> Create(Client& c) {
    // The returned pair is what the cache held when asked, so on a fresh client it says false even
    // if the creation then succeeds; callers check HaveMapping afterwards. If no creation was
    // started, the wait ends at once.
    auto r = c.GetCachedMappingOrStartCreatingOne();
    EXPECT_TRUE(WaitUntil([&] { return !ClientTestPeer::runningCreate(c); }));
    return r;
  }
  // The two counts are how many NAT-PMP/PCP answers and how many UPnP answers the probe should
  // get, and must match what the fixtures were set to give.
  std::pair<ProbeResult, Error> ProbeToTheEnd(Client& c, int pxpReplies, int upnpReplies) {
    return h.probe(c, pxpReplies, upnpReplies);
  }

  harness h;
};

// Walks one mapping through its life: at 0 s it is granted for 7200 s, at 3601 s it is due for
// renewal but still good, and the renewal then lasts until 10801 s. The last advance reaches 10802
// s, one second past that.
TEST_F(Mapper, CachedUntilRenewalThenOneCreationHoweverOftenAsked) {
  h.gw.SetPCP(false);
  auto c = h.newClient();
  EXPECT_FALSE(c->GetCachedMappingOrStartCreatingOne().second);
  ASSERT_TRUE(WaitUntil([&] { return h.events().size() == 1; })) << h.log.All();
  ASSERT_TRUE(WaitUntil([&] { return !ClientTestPeer::runningCreate(*c); }));
  const AddrPort external = h.events()[0].External;
  EXPECT_EQ(external.Address(), platform::net::MustParseAddr("203.0.113.1"));
  EXPECT_EQ(h.events()[0].Type, "pmp");
  EXPECT_EQ(h.events()[0].GoodUntil, h.clock->Now().Add(7200 * Second));
  EXPECT_TRUE(c->HaveMapping());

  // Before the renewal time: the cache, no traffic.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(c->GetCachedMappingOrStartCreatingOne(), std::make_pair(external, true));
  // syncGateway puts a marker request behind the client's traffic, so the count below includes
  // everything sent before it.
  h.syncGateway();
  EXPECT_EQ(h.gw.Count(PxPGateway::kPMPMap), 1);

  // Due for renewal: still returned; one creation, held at the gateway
  // while it is asked again and again, suggests the same port.
  h.clock->Advance(3601 * Second);
  // Holding the answers keeps the renewal running, so the repeated calls below meet a creation in
  // progress and must not start a second one.
  h.gw.SetHold(true);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(c->GetCachedMappingOrStartCreatingOne(), std::make_pair(external, true));
  // Two requests are held for one creation: the public address and the mapping. An hour after the
  // first answer the known public address is too old to reuse.
  ASSERT_TRUE(WaitUntil([&] { return h.gw.HeldCount() == 2; }));
  for (int i = 0; i < 10; ++i) EXPECT_EQ(c->GetCachedMappingOrStartCreatingOne(), std::make_pair(external, true));
  h.gw.FlushHeld();
  ASSERT_TRUE(WaitUntil([&] { return h.events().size() == 2; })) << h.log.All();
  ASSERT_TRUE(WaitUntil([&] { return !ClientTestPeer::runningCreate(*c); }));
  h.syncGateway();
  EXPECT_EQ(h.gw.Count(PxPGateway::kPMPMap), 2);
  const auto reqs = h.gw.Requests();
  // Searches from the back because the first creation's mapping request is in the list too.
  const auto& renewal = *std::find_if(reqs.rbegin(), reqs.rend(),
                                      [](const PxPGateway::Request& r) { return r.kind == PxPGateway::kPMPMap; });
  // Bytes 6 and 7 hold the suggested external port, high byte first: 0x9C and 0x40 give 40000.
  // Suggesting the old port lets peers keep using the same external address after a renewal.
  EXPECT_EQ(renewal.bytes[6] << 8 | renewal.bytes[7], external.Port());

  // Expired: not returned; asking starts a creation.
  h.clock->Advance(7201 * Second);
  EXPECT_FALSE(c->HaveMapping());
  EXPECT_FALSE(c->GetCachedMappingOrStartCreatingOne().second);
  ASSERT_TRUE(WaitUntil([&] { return h.events().size() == 3; })) << h.log.All();
}

// A mapping belongs to one local port, so only a different port makes it useless and has it
// released.
TEST_F(Mapper, SetLocalPortReleasesOnlyOnChange) {
  h.gw.SetPCP(false);
  auto c = h.newClient();
  Create(*c);
  ASSERT_TRUE(c->HaveMapping()) << h.log.All();
  const AddrPort external = c->GetCachedMappingOrStartCreatingOne().first;

  c->SetLocalPort(41641);  // the port it has
  // Waits for releases first, since a wrongly started one could otherwise reach the gateway after
  // the count is checked.
  ClientTestPeer::waitReleases(*c);
  h.syncGateway();
  EXPECT_TRUE(c->HaveMapping());
  EXPECT_EQ(h.gw.Count(PxPGateway::kPMPDelete), 0);

  c->SetLocalPort(41642);
  EXPECT_FALSE(c->HaveMapping());
  ASSERT_TRUE(WaitUntil([&] { return h.gw.Count(PxPGateway::kPMPDelete) == 1; }));
  const auto reqs = h.gw.Requests();
  const auto& del = *std::find_if(reqs.begin(), reqs.end(),
                                  [](const PxPGateway::Request& r) { return r.kind == PxPGateway::kPMPDelete; });
  // The delete must name the old local port, 41641, not the one just set, or the gateway would
  // keep the old mapping.
  EXPECT_EQ(del.bytes[4] << 8 | del.bytes[5], 41641);
  EXPECT_EQ(del.bytes[6] << 8 | del.bytes[7], external.Port());
  EXPECT_TRUE(h.gw.Grants().empty());
}

// With the network gone a release could not reach the gateway, so the mapping is only forgotten
// locally and is left there to expire.
TEST_F(Mapper, NoteNetworkDownSendsNothing) {
  h.gw.SetPCP(false);
  auto c = h.newClient();
  Create(*c);
  ASSERT_TRUE(c->HaveMapping()) << h.log.All();
  const size_t before = h.gw.Requests().size();
  c->NoteNetworkDown();
  EXPECT_FALSE(c->HaveMapping());
  ClientTestPeer::waitReleases(*c);
  h.syncGateway();
  const auto reqs = h.gw.Requests();
  ASSERT_EQ(reqs.size(), before + 1);  // only the marker
  EXPECT_EQ(reqs.back().kind, PxPGateway::kOther);
  EXPECT_EQ(h.gw.Grants().size(), 1u);  // the gateway still holds it
}

// When a recent probe heard neither NAT-PMP nor PCP, a creation skips both and their wait and goes
// to UPnP directly.
TEST_F(Mapper, RecentProbeWithoutPxPGoesStraightToUPnP) {
  h.gw.SetPMP(false);
  h.gw.SetPCP(false);
  h.upnp.SetReplies(1);
  auto c = h.newClient();
  auto [res, err] = ProbeToTheEnd(*c, 0, 1);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(res, (ProbeResult{.PCP = false, .PMP = false, .UPnP = true}));
  h.syncGateway();
  // Taken after a sync, so this count already includes the first marker and only the second one
  // may add to it.
  const size_t before = h.gw.Requests().size();

  Create(*c);
  ASSERT_TRUE(c->HaveMapping()) << h.log.All();
  EXPECT_EQ(ClientTestPeer::currentMapping(*c)->MappingType(), "upnp");
  h.syncGateway();
  EXPECT_EQ(h.gw.Requests().size(), before + 1);  // the marker alone: no NAT-PMP, no PCP
}

// A PCP answer with the wrong nonce may belong to another request, so it neither grants a mapping
// nor ends the wait. The creation keeps listening until its 250 ms are over and then falls back to
// UPnP.
TEST_F(Mapper, MismatchedPCPNonceIsIgnoredUntilTheWaitEnds) {
  h.gw.SetPMP(false);
  h.upnp.SetReplies(1);
  auto c = h.newClient();
  auto [res, err] = ProbeToTheEnd(*c, 1, 1);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(res.PCP);

  h.gw.SetWrongNonce(true);
  EXPECT_FALSE(c->GetCachedMappingOrStartCreatingOne().second);
  ASSERT_TRUE(WaitUntil([&] { return h.log.Has("ignoring PCP response with missing or mismatched nonce"); }))
      << h.log.All();
  // These two checks cannot race with the fallback, because the fake clock stands still and the
  // wait cannot end before the advance below.
  EXPECT_FALSE(c->HaveMapping());
  EXPECT_EQ(h.upnp.Count("AddPortMapping"), 0);
  h.clock->Advance(250 * Millisecond);  // the wait ends: UPnP
  ASSERT_TRUE(WaitUntil([&] { return !ClientTestPeer::runningCreate(*c); }));
  ASSERT_TRUE(c->HaveMapping()) << h.log.All();
  EXPECT_EQ(ClientTestPeer::currentMapping(*c)->MappingType(), "upnp");
  // The probe heard PCP, so the attempt asks PCP alone; NAT-PMP is not tried as a second choice.
  EXPECT_EQ(h.gw.Count(PxPGateway::kPCPMap), 1);
  EXPECT_EQ(h.gw.Count(PxPGateway::kPMPMap), 0);
}

// A NAT-PMP mapping is put together from two answers, the address from one and the port from the
// other. With the mapping answer arriving first, the creation must go on waiting for the address
// instead of storing half a result.
TEST_F(Mapper, NATPMPMappingWaitsForThePublicAddress) {
  h.gw.SetPCP(false);
  h.gw.SetHold(true);
  auto c = h.newClient();
  EXPECT_FALSE(c->GetCachedMappingOrStartCreatingOne().second);
  ASSERT_TRUE(WaitUntil([&] { return h.gw.HeldCount() == 2; }));
  h.gw.FlushHeld(/*reverse=*/true);  // the mapping answer first
  ASSERT_TRUE(WaitUntil([&] { return !ClientTestPeer::runningCreate(*c); }));
  ASSERT_TRUE(c->HaveMapping()) << h.log.All();
  const auto grants = h.gw.Grants();
  ASSERT_EQ(grants.size(), 1u);
  EXPECT_EQ(c->GetCachedMappingOrStartCreatingOne().first,
            AddrPort(platform::net::MustParseAddr("203.0.113.1"), grants[0].external));
}

TEST_F(Mapper, RecentNATPMPSkipsThePublicAddressRequest) {
  h.gw.SetPCP(false);
  h.gw.SetPublicAddr(platform::net::MustParseAddr("198.51.100.9"));
  auto c = h.newClient();
  auto [res, err] = ProbeToTheEnd(*c, 1, 0);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(res.PMP);
  ASSERT_EQ(h.gw.Count(PxPGateway::kPMPPublicAddr), 1);

  Create(*c);
  ASSERT_TRUE(c->HaveMapping()) << h.log.All();
  h.syncGateway();
  // Still the probe's single request: the creation added none.
  EXPECT_EQ(h.gw.Count(PxPGateway::kPMPPublicAddr), 1);
  EXPECT_EQ(h.gw.Count(PxPGateway::kPMPMap), 1);
  EXPECT_EQ(c->GetCachedMappingOrStartCreatingOne().first.Address(), platform::net::MustParseAddr("198.51.100.9"));
}

// A gateway that refuses PCP as not authorized is reported as not offering it, yet it was heard
// speaking PCP. The next creation therefore still picks PCP, and the refusal ends it with an error
// instead of the UPnP fallback, although UPnP answered the probe.
TEST_F(Mapper, PCPNotAuthorizedIsPreferredAndFailsWithoutUPnP) {
  h.gw.SetPMP(false);
  h.gw.SetPCPAnnounceResult(2);
  h.gw.SetPCPMapResult(2);
  h.upnp.SetReplies(1);
  auto c = h.newClient();
  auto [res, err] = ProbeToTheEnd(*c, 1, 1);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_FALSE(res.PCP);
  EXPECT_TRUE(res.UPnP);

  h.clock->Advance(9 * Minute);  // still within the 10 minutes
  Create(*c);
  EXPECT_FALSE(c->HaveMapping());
  EXPECT_TRUE(h.log.Has("failed to get PCP mapping: PCP is implemented but not enabled in the router")) << h.log.All();
  EXPECT_EQ(h.gw.Count(PxPGateway::kPCPMap), 1);
  EXPECT_EQ(h.gw.Count(PxPGateway::kPMPMap), 0);
  EXPECT_EQ(h.upnp.DescriptionFetches(), 0);
  EXPECT_EQ(h.upnp.Count("AddPortMapping"), 0);
}

// A mapping as the client would have stored it, valid for two hours.
template <class M>
std::shared_ptr<M> Stored(Client* c, Time now, uint32_t epoch) {
  auto m = std::make_shared<M>();
  m->c = c;
  m->gw = AddrPort(platform::net::MustParseAddr("127.0.0.1"), 5351);
  m->internal = platform::net::MustParseAddrPort("127.0.0.1:41641");
  m->external = platform::net::MustParseAddrPort("203.0.113.1:40000");
  m->renewAfter = now.Add(3600 * Second);
  m->goodUntil = now.Add(7200 * Second);
  m->epoch = epoch;
  return m;
}

// An epoch lower than the stored one means that the gateway restarted and lost its mappings:
// against a stored 9, 5 drops the mapping and 12 keeps it. Epoch 0 is ignored, and an answer only
// judges mappings made by its own protocol, so UPnP mappings are never affected.
TEST_F(Mapper, GatewayRestartDetection) {
  struct Case {
    const char* name;
    std::string stored;  // "pmp", "pcp" or "upnp", epoch 9
    bool pmpAnswers;     // else PCP answers
    uint32_t epoch;
    bool dropped;
  } cases[] = {
      {"NAT-PMP epoch 0 never drops", "pmp", true, 0, false},
      {"NAT-PMP epoch 5 drops a NAT-PMP mapping of 9", "pmp", true, 5, true},
      {"NAT-PMP epoch 12 keeps it", "pmp", true, 12, false},
      {"NAT-PMP epoch 5 keeps a PCP mapping", "pcp", true, 5, false},
      {"NAT-PMP epoch 5 keeps a UPnP mapping", "upnp", true, 5, false},
      {"PCP epoch 5 drops a PCP mapping of 9", "pcp", false, 5, true},
      {"PCP epoch 0 never drops", "pcp", false, 0, false},
      {"PCP epoch 5 keeps a NAT-PMP mapping", "pmp", false, 5, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    h.gw.SetPMP(tc.pmpAnswers);
    h.gw.SetPCP(!tc.pmpAnswers);
    h.gw.SetEpoch(tc.epoch);
    auto c = h.newClient();
    const Time now = h.clock->Now();
    std::shared_ptr<const mapping> m;
    if (tc.stored == "pmp") m = Stored<pmpMapping>(c.get(), now, 9);
    if (tc.stored == "pcp") m = Stored<pcpMapping>(c.get(), now, 9);
    if (tc.stored == "upnp") {
      auto u = std::make_shared<upnpMapping>();
      u->external = platform::net::MustParseAddrPort("203.0.113.1:40000");
      u->goodUntil = now.Add(7200 * Second);
      u->renewAfter = now.Add(3600 * Second);
      m = u;
    }
    // Both addresses are the ones the fixture uses, so the probe sees no change of gateway, which
    // would drop the mapping for another reason.
    ClientTestPeer::setMapping(*c, m, h.loopback, h.loopback);
    auto [res, err] = ProbeToTheEnd(*c, 1, 0);
    EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(c->HaveMapping(), !tc.dropped);
    // The log line ties the drop to the epoch check.
    EXPECT_EQ(h.log.Has("invalidating"), tc.dropped) << h.log.All();
    (void)h.log.Take();
    // Dropped without a release: the gateway forgot it already.
    ClientTestPeer::setMapping(*c, nullptr, h.loopback, h.loopback);
    (void)c->Close();
  }
  // Holds across all cases. The mapping is cleared before each Close, as closing with a kept one
  // would send a delete and spoil the count.
  EXPECT_EQ(h.gw.Count(PxPGateway::kPMPDelete) + h.gw.Count(PxPGateway::kPCPDelete), 0);
}

TEST_F(Mapper, NoMappingErrorTexts) {
  auto none = [](DebugKnobs&) {};
  auto keep = [](Client&) {};
  // knobs runs before the client is built, because the switches are copied at construction; client
  // runs on the finished client. The refusing case stays last, since its result code remains set
  // on the shared gateway.
  struct Case {
    const char* name;
    std::function<void(DebugKnobs&)> knobs;
    std::function<void(Client&)> client;
    std::string want;
  } cases[] = {
      {"disabled", [](DebugKnobs& d) { d.DisableAll = [] { return true; }; }, keep,
       "no NAT mapping available: port mapping is disabled"},
      {"every service off",
       [](DebugKnobs& d) { d.DisableUPnPFunc = d.DisablePMPFunc = d.DisablePCPFunc = [] { return true; }; }, keep,
       "no NAT mapping available: no port mapping services were found"},
      {"no gateway", none,
       [](Client& c) { c.SetGatewayLookupFunc([] { return std::make_tuple(Addr(), Addr(), false); }); },
       "no NAT mapping available: skipping portmap; gateway range likely lacks support"},
      {"IPv6 gateway", none,
       [](Client& c) {
         c.SetGatewayLookupFunc([] {
           return std::make_tuple(platform::net::MustParseAddr("fe80::1"), platform::net::MustParseAddr("fe80::2"), true);
         });
       },
       "no NAT mapping available: skipping portmap; no IPv6 support for portmapping"},
      {"NAT-PMP refuses", none, [this](Client&) { h.gw.SetPMPResult(3); },
       "no NAT mapping available: PMP response Op=0x80,Res=0x3"},
  };
  h.gw.SetPCP(false);
  for (const Case& tc : cases) {
    DebugKnobs d;
    tc.knobs(d);
    auto c = h.newClient(d);
    tc.client(*c);
    // Called directly on the test's own task to get at the error, which a background creation does
    // not hand to its caller.
    auto r = ClientTestPeer::createOrGetMapping(*c, platform::Background());
    ASSERT_FALSE(r) << tc.name;
    EXPECT_TRUE(IsNoMappingError(r.error())) << tc.name;
    EXPECT_EQ(r.error().Message(), tc.want) << tc.name;
  }
  // Unwrapping gives the inner error.
  EXPECT_TRUE(platform::Is(NoMappingError(ErrServicesNotFound), ErrServicesNotFound));
  // Only the wrapper marks an error as "no mapping"; the bare inner error does not count.
  EXPECT_FALSE(IsNoMappingError(ErrServicesNotFound));
}

TEST_F(Mapper, OneEventPerMappingAReusedOneToo) {
  h.gw.SetPCP(false);
  auto c = h.newClient();
  // Calls createMapping itself, since GetCachedMappingOrStartCreatingOne would answer from the
  // cache and start no second creation.
  ClientTestPeer::createMapping(*c);
  ClientTestPeer::createMapping(*c);  // before the renewal time: reused, no traffic
  ASSERT_TRUE(WaitUntil([&] { return h.events().size() == 2; })) << h.log.All();
  const auto ev = h.events();
  EXPECT_EQ(ev[0].External, ev[1].External);
  EXPECT_EQ(ev[0].Type, "pmp");
  EXPECT_EQ(ev[1].Type, "pmp");
  EXPECT_TRUE(h.log.Has("type=existing-pmp")) << h.log.All();
  h.syncGateway();
  EXPECT_EQ(h.gw.Count(PxPGateway::kPMPMap), 1);
}

// The first Close takes the mapping out of the client, so a second one finds nothing to release
// and the gateway sees one delete.
TEST_F(Mapper, SecondCloseReleasesNothing) {
  h.gw.SetPCP(false);
  auto c = h.newClient();
  Create(*c);
  ASSERT_TRUE(c->HaveMapping()) << h.log.All();
  EXPECT_FALSE(c->Close());
  ASSERT_TRUE(WaitUntil([&] { return h.gw.Count(PxPGateway::kPMPDelete) == 1; }));
  EXPECT_FALSE(c->Close());
  h.syncGateway();
  EXPECT_EQ(h.gw.Count(PxPGateway::kPMPDelete), 1);
  EXPECT_FALSE(c->GetCachedMappingOrStartCreatingOne().second);
  EXPECT_FALSE(ClientTestPeer::runningCreate(*c));  // a closed client starts nothing
}

// Close arrives while both requests are held at the gateway, so the grant comes in for a client
// already closed. The creation must hand it back itself, as Close had no mapping to release yet.
TEST_F(Mapper, CreationEndingAfterCloseReleasesAndKeepsNothing) {
  h.gw.SetPCP(false);
  h.gw.SetHold(true);
  auto c = h.newClient();
  EXPECT_FALSE(c->GetCachedMappingOrStartCreatingOne().second);
  ASSERT_TRUE(WaitUntil([&] { return h.gw.HeldCount() == 2; }));
  EXPECT_FALSE(c->Close());  // does not wait for the creation
  h.gw.FlushHeld();
  ASSERT_TRUE(WaitUntil([&] { return h.gw.Count(PxPGateway::kPMPDelete) == 1; })) << h.log.All();
  ASSERT_TRUE(WaitUntil([&] { return !ClientTestPeer::runningCreate(*c); }));
  EXPECT_FALSE(c->HaveMapping());
  // The grant was made and then deleted, so nothing is left behind at the gateway.
  EXPECT_TRUE(h.gw.Grants().empty());
  EXPECT_TRUE(h.events().empty());
  EXPECT_FALSE(h.log.Has("successfully obtained mapping")) << h.log.All();
}

// A gateway that never answers the delete must not block the client's other calls, and may delay
// Close by no more than the release's 2 s.
TEST_F(Mapper, HangingUPnPReleaseHoldsNoLockAndCloseIsBounded) {
  h.gw.SetPMP(false);
  h.gw.SetPCP(false);
  h.upnp.SetReplies(1);
  auto c = h.newClient();
  // The probe records the UPnP answer that the creation then relies on.
  ASSERT_FALSE(ProbeToTheEnd(*c, 0, 1).second);
  Create(*c);
  ASSERT_TRUE(c->HaveMapping()) << h.log.All();
  h.upnp.SetHang("DeletePortMapping");

  std::atomic<bool> closed{false};
  // Close runs on a thread of its own because it blocks until the release ends, which here takes
  // an advance of the clock by this thread.
  std::thread closer([&] {
    (void)c->Close();
    closed = true;
  });
  // Waits until the delete is at the gateway, so the calls below run while the release is truly
  // pending.
  ASSERT_TRUE(WaitUntil([&] { return h.upnp.Hanging() == 1; }));
  // The client's lock is free while the gateway hangs.
  EXPECT_FALSE(c->HaveMapping());
  // The client is already closed at this point, so this call starts no creation.
  EXPECT_FALSE(c->GetCachedMappingOrStartCreatingOne().second);
  c->NoteNetworkDown();
  // The release gives up after 2 s of the client's clock; Close with it.
  h.clock->Advance(2 * Second);
  closer.join();
  EXPECT_TRUE(closed);
  EXPECT_EQ(h.upnp.Hanging(), 1);  // the gateway never answered
  // Lets the held request go before the fixture is torn down.
  h.upnp.Unhang();
}

}  // namespace
}  // namespace vd::portmapper
