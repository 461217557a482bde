// The backend's debug operations on the fakes: the peer transport's
// controls, a new disco key and the restart it brings, a peer's endpoint
// history, writes into the state store, log flushing, the operator user,
// the forwarding checks and the web client's flag.

#include <gtest/gtest.h>

#include "ipn/ipnlocal/node_backend.h"
#include "platform/fmt/fmt.h"
#include "vdtest/ipnlocal/backend_fixture.h"
#include "vdtest/ipnlocal/logtap.h"

namespace vd::ipnlocal {
namespace {

using platform::net::MustParseAddr;
using platform::net::MustParsePrefix;

// Fixture for a backend that runs on fakes. A test calls StartLoggedIn first and DeliverMap after
// it, because the map is reported on behalf of the newest control client in clients. DeliverMap
// may be called again, and each call delivers a complete new map.
class DebugOpsTest : public BackendTest {
 protected:
  // The profile is seeded before Make, so the prefs are already in the store when the backend is
  // built. want_running decides whether DebugRotateDiscoKey later edits the prefs or stops after
  // handing out the key.
  void StartLoggedIn(bool want_running) {
    SeedProfile(node.store, LoggedInPrefs(want_running));
    Make();
    for (const char* call : {"SetSelfNode", "SyncDevicePeer", "MarkDevicePeerForHandshake"}) {
      node.engine->Log().Allow(call);
    }
    for (const char* call : {"setNetworkMapInternal", "SetOnlyTCP443"}) node.conn->Log().Allow(call);
    // An Error converts to true when it holds a failure, so ASSERT_FALSE means success here. A
    // failed assertion leaves only this helper, and the calling test body still goes on.
    ASSERT_FALSE(b->Start({}));
  }
  // A map of self (100.64.0.1) and peer 2 (100.64.0.2, routing 10.2.0.0/16)
  // with the given capabilities.
  void DeliverMap(std::vector<const char*> caps = {}) {
    auto nm = std::make_shared<netmap::NetworkMap>();
    veldcfg::Node self;
    self.ID = veldcfg::NodeID(1);
    self.StableID = veldcfg::StableNodeID("nSelf");
    // The self key is new on every call, while the peer's two keys come from the fixture, so only
    // the peer's keys can be compared across maps.
    self.Key = key::NewNode().Public();
    self.MachineAuthorized = true;
    self.User = veldcfg::UserID(7);
    self.Addresses.push_back(MustParsePrefix("100.64.0.1/32"));
    nm->SelfNode = json::NewView(std::move(self));
    // The capabilities go into the map's AllCaps, which is the set setWebClientAtomicBoolLocked
    // looks in, and not onto the self node.
    for (const char* c : caps) nm->AllCaps.Add(c);
    veldcfg::Node p;
    p.ID = veldcfg::NodeID(2);
    p.StableID = veldcfg::StableNodeID("nPeer2");
    p.Key = peerKey;
    p.DiscoKey = peerDisco;
    p.Addresses.push_back(MustParsePrefix("100.64.0.2/32"));
    p.AllowedIPs = {MustParsePrefix("100.64.0.2/32"), MustParsePrefix("10.2.0.0/16")};
    nm->Peers.push_back(json::NewView(std::move(p)));
    nm->DERPMap = std::make_shared<veldcfg::DERPMap>();
    controlclient::Status st;
    st.NetMap = std::move(nm);
    st.LoggedIn = true;
    st.InMapPoll = true;
    b->SetControlClientStatus(clients->Last().get(), st);
  }

  // Both keys are made once per fixture object. They stay the same through one test, and a new
  // fixture for the next test brings new ones.
  const key::NodePublic peerKey = key::NewNode().Public();
  const key::DiscoPublic peerDisco = key::NewDisco().Public();
};

TEST_F(DebugOpsTest, ThePeerTransportsControls) {
  StartLoggedIn(true);
  for (const char* call : {"Rebind", "ReSTUN", "DebugBreakDERPConns", "PeerRelays"}) node.conn->Log().Allow(call);
  EXPECT_FALSE(b->DebugRebind());
  EXPECT_FALSE(b->DebugReSTUN());
  EXPECT_FALSE(b->DebugBreakDERPConns());
  EXPECT_TRUE(b->DebugPeerRelayServers().empty());
  for (const char* call : {"Rebind", "ReSTUN", "DebugBreakDERPConns", "PeerRelays"}) {
    // The count runs over the whole test, so exactly one also means that starting the backend made
    // none of these calls itself.
    EXPECT_EQ(node.conn->Log().Count(call), 1) << call;
  }
  // The disco keys are read from the current node's peers and not from the transport, so they stay
  // empty until a map arrives. The map then gives one entry, because self is not among the peers.
  EXPECT_TRUE(b->DebugPeerDiscoKeys().empty()) << "no map";
  DeliverMap();
  const auto keys = b->DebugPeerDiscoKeys();
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys.begin()->first, peerKey);
  EXPECT_EQ(keys.begin()->second, peerDisco);
}

// DebugRotateDiscoKey changes the transport's key and tells the control client first, and only
// then looks at WantRunning. With it false the method returns before the two edits.
TEST_F(DebugOpsTest, ANewDiscoKeyOfANodeThatDoesNotWantToRunMakesNoEdit) {
  StartLoggedIn(false);
  clients->Last()->Log().Allow("SetDiscoPublicKey");
  const key::DiscoPublic before = node.conn->DiscoPublicKey();
  // Cleared after the start, so that the count of edits below covers the rotation alone.
  log.Clear();
  EXPECT_FALSE(b->DebugRotateDiscoKey());
  EXPECT_NE(node.conn->DiscoPublicKey(), before);
  EXPECT_EQ(node.conn->Log().Count("RotateDiscoKey"), 1);
  EXPECT_EQ(clients->Last()->Log().Count("SetDiscoPublicKey"), 1) << "the control client hears of the key";
  EXPECT_EQ(log.Count("EditPrefs: "), 0);
  EXPECT_FALSE(b->Prefs().WantRunning());
}

// The restart is two pref edits, false and then true. The order matters: the other way round the
// node would end up stopped. The final check on WantRunning covers that.
TEST_F(DebugOpsTest, ANewDiscoKeyRestartsANodeThatWantsToRun) {
  StartLoggedIn(true);
  clients->Last()->Log().Allow("SetDiscoPublicKey");
  const key::DiscoPublic before = node.conn->DiscoPublicKey();
  log.Clear();
  EXPECT_FALSE(b->DebugRotateDiscoKey());
  EXPECT_NE(node.conn->DiscoPublicKey(), before);
  EXPECT_EQ(node.conn->Log().Count("RotateDiscoKey"), 1);
  std::vector<std::string> edits;
  // The lines are taken in the order they were logged, so the vector's indexes show the order of
  // the edits.
  for (const auto& l : log.Lines()) {
    if (l.starts_with("EditPrefs: ")) edits.push_back(l);
  }
  ASSERT_EQ(edits.size(), 2u);
  EXPECT_EQ(edits[0], "EditPrefs: MaskedPrefs{WantRunning=false}");
  EXPECT_EQ(edits[1], "EditPrefs: MaskedPrefs{WantRunning=true}");
  EXPECT_TRUE(b->Prefs().WantRunning());
}

TEST_F(DebugOpsTest, APeersEndpointHistory) {
  StartLoggedIn(true);
  DeliverMap();
  node.conn->Log().Allow("GetEndpointChanges");
  struct Case {
    const char* ip;
    std::string err;
  };
  const Case cases[] = {
      {"100.64.0.9", "no matching peer"},
      {"100.64.0.1", "100.64.0.1 is local Veldrosin IP"},
      {"100.64.0.2", ""},
      {"10.2.3.4", ""},  // a route of the peer
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ip);
    auto got = b->GetPeerEndpointChanges(platform::Background(), MustParseAddr(c.ip));
    EXPECT_EQ(got.ok() ? "" : got.error().Message(), c.err);
  }
  // Only the last two rows get as far as the transport. The first two return before it is asked.
  EXPECT_EQ(node.conn->Log().Count("GetEndpointChanges"), 2);
}

TEST_F(DebugOpsTest, AStateStoreWriteLogsNoValueAndRecomputesThePorts) {
  StartLoggedIn(true);
  // The same value is written twice in a row to show that an unchanged write still succeeds and is
  // still logged.
  for (const char* value : {"s3cret-one", "s3cret-one", ""}) {
    SCOPED_TRACE(value);
    log.Clear();
    EXPECT_FALSE(b->SetDevStateStore("dev-key", value));
    auto stored = node.store->ReadState("dev-key");
    ASSERT_TRUE(stored.ok());
    EXPECT_EQ(*stored, value);
    // The line carries the length in place of the value, 10 bytes for "s3cret-one", and a nil
    // error prints as <nil>.
    EXPECT_TRUE(log.Has(platform::Sprintf("SetDevStateStore(\"dev-key\", %d bytes) = <nil>", strlen(value))))
        << "also when the store held the same bytes";
    // Searching for a fragment also catches a line that would print only part of the value.
    EXPECT_FALSE(log.Has("s3cret"));
  }
}

TEST_F(DebugOpsTest, LogsFlushOnlyWithAFlushFunction) {
  Make();
  EXPECT_FALSE(b->TryFlushLogs());
  int flushed = 0;
  // The counter is captured by reference and read right after the call, so the function has to run
  // before TryFlushLogs returns.
  b->SetLogFlushFunc([&] { ++flushed; });
  EXPECT_TRUE(b->TryFlushLogs());
  EXPECT_EQ(flushed, 1);
}

TEST_F(DebugOpsTest, AFlushFunctionComesBeforeTheLogTapTargetsWakeUp) {
  Make();
  auto target = std::make_shared<FakeLogTapTarget>();
  b->SetLogTapTarget(target);
  EXPECT_TRUE(b->TryFlushLogs());
  EXPECT_EQ(target->Flushes(), 1) << "without a flush function the uploader is woken";
  int func = 0;
  b->SetLogFlushFunc([&] { ++func; });
  EXPECT_TRUE(b->TryFlushLogs());
  EXPECT_EQ(func, 1);
  EXPECT_EQ(target->Flushes(), 1) << "a flush function replaces the wake-up";
}

TEST_F(DebugOpsTest, ALogTapSeesEncodedLinesUntilItIsRemoved) {
  Make();
  // Without a target there is no tap.
  EXPECT_FALSE(b->RegisterLogTap(platform::Chan<std::string>(16)));

  auto target = std::make_shared<FakeLogTapTarget>();
  b->SetLogTapTarget(target);
  // Room for two lines against the three encoded below. Nothing reads in the meantime, so an
  // Encode that waited for room would hang the test.
  platform::Chan<std::string> lines(2);
  // The channel is passed by copy and still read here, so the copies share one queue. The returned
  // function is what ends the tap.
  std::function<void()> remove = b->RegisterLogTap(lines);
  EXPECT_EQ(target->Taps(), 1u);
  for (const char* line : {"one", "two", "three"}) target->Encode(line);
  EXPECT_EQ(lines.TryRecv(), "one");
  EXPECT_EQ(lines.TryRecv(), "two");
  EXPECT_EQ(lines.TryRecv(), std::nullopt) << "an entry offered to a full tap is lost";
  remove();
  EXPECT_EQ(target->Taps(), 0u);
  target->Encode("four");
  EXPECT_EQ(lines.Len(), 0u);
}

TEST_F(DebugOpsTest, TheOperatorUser) {
  Make();
  EXPECT_EQ(b->OperatorUserName(), "");
  EXPECT_EQ(b->OperatorUserID(), "");
  struct Case {
    const char* name;
    const char* uid;
    bool logged;
  };
  // The first row needs a "root" account with uid 0 on the host. The second fails the lookup,
  // which is logged and gives no uid. An unset name returns before any lookup, so nothing is
  // logged.
  const Case cases[] = {
      {"root", "0", false},
      {"no-such-user-vd", "", true},
      {"", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ipn::MaskedPrefs mp;
    // The Set flag marks the field as part of the edit. Each row overwrites the operator that the
    // row before it left.
    mp.OperatorUserSet = true;
    mp.Prefs.OperatorUser = c.name;
    ASSERT_TRUE(b->EditPrefsAs(mp, ipnauth::Unrestricted()).ok());
    log.Clear();
    EXPECT_EQ(b->OperatorUserName(), c.name);
    EXPECT_EQ(b->OperatorUserID(), c.uid);
    EXPECT_EQ(log.Has(platform::Sprintf("error looking up operator %q uid: ", c.name)), c.logged);
  }
}

TEST_F(DebugOpsTest, TheForwardingChecks) {
  struct Case {
    bool userspace;
    std::string set_err;
  };
  // Without userspace mode the first check to fail is the tun device, since none is set, and
  // PeerBugError puts "[unexpected]" in front. Userspace mode is tested before that, so the second
  // row never gets to the tun check.
  const Case cases[] = {
      {false, "[unexpected] unable to retrieve tun device configuration"},
      {true, "UDP GRO forwarding cannot be enabled in userspace mode"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.userspace);
    // Each row gets a node of its own, because the router mode is set on the system before the
    // backend is built over it.
    FakeNode fresh;
    fresh.sys->Set(fresh.store);
    if (c.userspace) fresh.sys->NetstackRouter.Set(std::make_shared<bool>(true));
    auto made = LocalBackend::NewLocalBackend(log.Logf(), logid::PublicID(), *fresh.sys, LoginLocalBackendOSNeutral);
    ASSERT_TRUE(made.ok());
    EXPECT_FALSE((*made)->CheckIPForwarding());
    EXPECT_FALSE((*made)->CheckUDPGROForwarding());
    platform::Error err = (*made)->SetUDPGROForwarding();
    EXPECT_EQ(err ? err.Message() : "", c.set_err);
    (*made)->Shutdown();
  }
}

TEST_F(DebugOpsTest, TheWebClientFollowsTheMapsCapability) {
  StartLoggedIn(true);
  struct Step {
    std::vector<const char*> caps;
    bool allowed;
  };
  // The steps share one backend, so each starts from the flag the last one left. Only the second
  // turns it from true to false, which is the change that starts a web client shutdown. The third
  // finds it false already, and the fourth allows it again.
  const Step steps[] = {
      {{}, true},
      {{"disable-web-client"}, false},
      {{"other", "disable-web-client"}, false},
      {{"other"}, true},
  };
  for (const Step& s : steps) {
    DeliverMap(s.caps);
    EXPECT_EQ(peer->WebClientAllowed(), s.allowed) << s.caps.size();
  }
}

}  // namespace
}  // namespace vd::ipnlocal
