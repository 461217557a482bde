/*
 * Pins the outward forms of the notification types: the names of a watch mask, its decimal text
 * and its validity rules, the words for peer and backend states, and the one-line summary and JSON
 * of a Notify. Most checks compare whole strings, so a change in member order, spacing or
 * punctuation fails them. The JSON test goes furthest: it decodes a golden text, encodes it again,
 * then changes a clone and encodes the original once more to prove that the two share no mutable
 * data there.
 */
#include "ipn/backend.h"

#include <gtest/gtest.h>

namespace vd::ipn {
namespace {

// Named bits are listed from the lowest up, joined by " | " and put in parentheses once there are
// two terms. Bits without a name are gathered into one trailing hex term: 0x300001 gives the name
// of 0x1 and then 0x300000 as a whole. Zero has no bits to name and prints in the hex form too.
TEST(NotifyWatchOpt, String) {
  struct Case {
    uint64_t mask;
    const char* want;
  } cases[] = {
      {0, "ipn.NotifyWatchOpt(0x0)"},
      {0x1, "ipn.NotifyWatchEngineUpdates"},
      {0x6, "(ipn.NotifyInitialState | ipn.NotifyInitialPrefs)"},
      {0x80003, "(ipn.NotifyWatchEngineUpdates | ipn.NotifyInitialState | ipn.NotifySuspendWhenBehind)"},
      {0x300001, "(ipn.NotifyWatchEngineUpdates | ipn.NotifyWatchOpt(0x300000))"},
      {0x100000, "ipn.NotifyWatchOpt(0x100000)"},
  };
  for (const Case& c : cases) EXPECT_EQ(NotifyWatchOpt{c.mask}.String(), c.want);
}

// The text form is plain decimal: 16386 is 16384 + 2, that is 0x4002.
TEST(NotifyWatchOpt, TextAndValidation) {
  NotifyWatchOpt o;
  ASSERT_FALSE(o.UnmarshalText("16386"));
  EXPECT_EQ(o.v, 0x4002u);
  EXPECT_EQ(o.MarshalText(), "16386");
  // Hex and signed forms are refused, as is empty text; 18446744073709551616 is 2^64, one more
  // than the mask can hold.
  for (const char* bad : {"0x10", "-1", "18446744073709551616", ""}) {
    // Starts at 7 rather than 0 so that a failed parse that still wrote to the mask would show.
    NotifyWatchOpt keep{7};
    EXPECT_TRUE(keep.UnmarshalText(bad)) << bad;
    EXPECT_EQ(keep.v, 7u);
  }
  // The order of the checks matters where a mask breaks two rules: 0x108 holds both 0x100 and 0x8,
  // and the message for 0x100 wins. 0x90002 is 0x80000 with the 0x2 it requires plus 0x10000,
  // which it does not tolerate; without 0x10000 the same mask is valid.
  struct Case {
    uint64_t mask;
    const char* err;  // nullptr: valid
  } cases[] = {
      {0x108, "the NotifyRateLimit IPN bus subscription bit is no longer supported"},
      {0x8,
       "the NotifyInitialNetMap IPN bus subscription bit is no longer supported; seed from NotifyInitialStatus instead"},
      {0x80000, "NotifySuspendWhenBehind requires NotifyInitialState"},
      {0x90002, "NotifySuspendWhenBehind is incompatible with NotifyInProcessNoDisconnect"},
      {0x80002, nullptr},
      {0x10000000, nullptr},
  };
  for (const Case& c : cases) {
    platform::Error err = ValidateNotifyWatchOpt(NotifyWatchOpt{c.mask});
    if (c.err) {
      EXPECT_EQ(err.Message(), c.err) << c.mask;
    } else {
      EXPECT_FALSE(err) << c.mask;
    }
  }
}

TEST(PeerWireGuardState, Text) {
  EXPECT_EQ(PeerWireGuardState{7}.String(), "PeerWireGuardState(7)");
  PeerWireGuardState s;
  ASSERT_FALSE(s.UnmarshalText("established"));
  EXPECT_EQ(s, PeerWireGuardStateEstablished);
  // Matching is exact in case, and the refused text leaves the earlier state in place.
  EXPECT_EQ(s.UnmarshalText("Established").Message(), "unknown PeerWireGuardState \"Established\"");
  EXPECT_EQ(s, PeerWireGuardStateEstablished);
  // The zero time is still written, as year 1, while the empty last member is left out of the
  // JSON.
  PeerState ps{PeerWireGuardStateHandshake, platform::Time(), ""};
  EXPECT_EQ(json::Marshal(ps), R"({"PeerWireGuardState":"handshake","PeerWireGuardStateAt":"0001-01-01T00:00:00Z"})");
  EXPECT_EQ(String(State::NeedsMachineAuth), "NeedsMachineAuth");
  EXPECT_EQ(String(State::Running), "Running");
  // A value without a name falls back to its number instead of failing.
  EXPECT_EQ(String(static_cast<State>(7)), "State(7)");
}

TEST(Notify, Summary) {
  Notify n;
  EXPECT_EQ(n.String(), "Notify{}");
  n.State = State::Running;
  EXPECT_EQ(n.String(), "Notify{state=Running}");
  // The summary reads through the pointer at the time of the call, so the count set after the
  // assignment appears.
  n.Engine = std::make_shared<EngineStatus>();
  n.Engine->RBytes = 5;
  EXPECT_EQ(n.String(), "Notify{state=Running wg={5 0 0 0 map[]}}");
  Notify m;
  m.ErrMessage = "bad \"mask\"";
  // The login address must not reach the summary, which shows only URL=<...>.
  m.BrowseToURL = "https://secret.example/login";
  m.LoginFinished.emplace();
  Prefs p = NewPrefs();
  m.Prefs = PrefsView(&p);
  // An empty list differs from an absent one: it is reported with its count, 0.
  m.PeerChangedPatch = json::List<std::shared_ptr<veldcfg::PeerChange>>::Empty();
  m.SuggestedExitNode = veldcfg::StableNodeID("nexit");
  // The parts come in the summary's own order, not that of the assignments: the URL was set second
  // but is printed after the patch count.
  EXPECT_EQ(m.String(), "Notify{err=\"bad \\\"mask\\\"\" LoginFinished " + p.Pretty() +
                            " PeerChangedPatch(0) URL=<...> SuggestedExitNode=nexit}");
}

TEST(Notify, JSON) {
  // Some absent members are written as null and others, such as SessionID, are left out; readers
  // of the stream can tell the two groups apart.
  EXPECT_EQ(json::Marshal(Notify{}),
            R"({"Version":"","ErrMessage":null,"LoginFinished":null,"State":null,"Prefs":null,"Engine":null,)"
            R"("BrowseToURL":null,"DriveShares":null})");
  // Mixes null, empty and filled values on purpose, such as null AdvertiseRoutes beside empty
  // AdvertiseTags, since the round trip has to keep them distinct.
  const std::string golden =
      R"({"Version":"1.0","SessionID":"0123456789abcdef","ErrMessage":null,"LoginFinished":{},"State":6,)"
      R"("Prefs":{"ControlURL":"","RouteAll":true,"ExitNodeID":"","ExitNodeIP":"","InternalExitNodePrior":"",)"
      R"("ExitNodeAllowLANAccess":false,"CorpDNS":true,"RunSSH":false,"RunWebClient":false,"WantRunning":true,)"
      R"("LoggedOut":false,"ShieldsUp":false,"AdvertiseTags":[],"Hostname":"","NotepadURLs":false,)"
      R"("AdvertiseRoutes":null,"AdvertiseServices":null,"Sync":null,"NoSNAT":false,"NoStatefulFiltering":true,)"
      R"("NetfilterMode":2,"AutoUpdate":{"Check":true,"Apply":null},"AppConnector":{"Advertise":false},)"
      R"("PostureChecking":false,"NetfilterKind":"","RemoteConfig":false,"DriveShares":null,"Config":null},)"
      R"("PeersChanged":[{"ID":4,"StableID":"n4","Name":"p.","User":1,"Key":"nodekey:)" +
      std::string(64, '4') +
      R"(","Addresses":[]}],"PeersRemoved":[3],)"
      R"("UserProfiles":{"1":{"ID":1,"LoginName":"u","DisplayName":"U"}},)"
      R"("PeerState":{"n4":{"PeerWireGuardState":"established","PeerWireGuardStateAt":"2026-12-31T10:00:00Z","Protocol":"wg-v1"}},)"
      R"("Engine":{"RBytes":1,"WBytes":2,"NumLive":1,"LiveDERPs":0,"LivePeers":null},"BrowseToURL":null,)"
      R"("IncomingFiles":[],"LocalTCPPort":0,"DriveShares":[{"name":"docs"},null]})";
  Notify n;
  ASSERT_FALSE(json::Unmarshal(golden, n));
  ASSERT_TRUE(n.Prefs && n.Prefs->valid());
  EXPECT_TRUE(n.Prefs->get()->WantRunning);
  EXPECT_EQ(json::Marshal(n), golden);

  // Each change below goes through a different kind of holder, a list element, a pointer and a map
  // value, and a shallow copy of any one would alter the golden text of n.
  Notify c = n.Clone();
  c.PeersChanged[0]->Addresses.push_back(platform::net::MustParsePrefix("100.64.0.4/32"));
  c.Engine->RBytes = 99;
  c.PeerState.at(veldcfg::StableNodeID("n4")).Protocol = "x";
  EXPECT_EQ(json::Marshal(n), golden);

  Notify h;
  h.Health = std::make_shared<health::State>();
  EXPECT_EQ(h.String(), "Notify{Health{...}}");
  EXPECT_NE(json::Marshal(h).find(R"("DriveShares":null,"Health":{"Warnings":null}})"), std::string::npos)
      << json::Marshal(h);

  // The policy snapshot travels in its own JSON form and is shared by clones.
  namespace setting = syspolicy::setting;
  Notify p;
  p.Policy = std::make_shared<PolicySnapshot>();
  p.Policy->snapshot = setting::Snapshot::New(
      {{"AllowExitNode", setting::RawItem(setting::RawValue(true), std::nullopt, std::nullopt)}});
  std::string with_policy = json::Marshal(p);
  EXPECT_NE(with_policy.find(R"("Policy":{"Settings":{"AllowExitNode":{"Value":true}}})"), std::string::npos)
      << with_policy;
  // A policy alone adds nothing to the summary, although the JSON carries it.
  EXPECT_EQ(p.String(), "Notify{}");
  Notify p2;
  ASSERT_FALSE(json::Unmarshal(with_policy, p2));
  ASSERT_TRUE(p2.Policy && p2.Policy->snapshot);
  // Compares the snapshots by content, as p2 decoded its own.
  EXPECT_TRUE(*p2.Policy == *p.Policy);
  EXPECT_EQ(json::Marshal(p2), with_policy);
  EXPECT_EQ(p.Clone().Policy->snapshot, p.Policy->snapshot);
  EXPECT_EQ(json::Marshal(Notify{}).find("Policy"), std::string::npos);

  // Each input fails for its own reason: a number in place of the settings object, a state given
  // by name where JSON uses its number, and an unknown peer state word.
  Notify bad;
  EXPECT_TRUE(json::Unmarshal(R"({"Policy":{"Settings":5}})", bad));
  EXPECT_TRUE(json::Unmarshal(R"({"State":"Running"})", bad));
  EXPECT_TRUE(json::Unmarshal(R"({"PeerState":{"n":{"PeerWireGuardState":"open"}}})", bad));
}

}  // namespace
}  // namespace vd::ipn
