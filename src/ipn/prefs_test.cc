/*
 * Checks the preferences record and its partial edit: equality, copying, printed text, JSON form,
 * stored key lookup, exit node routes and server URL choice. Most tests start from NewPrefs,
 * change a few members and compare with exact text or with an untouched record, so a new default
 * or a reordered member shows up here. Tables of cases use captureless lambdas as function
 * pointers, and each case gets its own fresh record. The last part adds a stand-alone policy
 * client that answers one key, so that the URL rules can be tried with an override and with a
 * failure.
 */
#include "ipn/prefs.h"

#include <gtest/gtest.h>

namespace vd::ipn {
namespace {

using platform::net::MustParsePrefix;

TEST(Prefs, Equals) {
  Prefs base = NewPrefs();
  base.AdvertiseTags = {"tag:a"};
  struct Case {
    const char* name;
    void (*edit)(Prefs&);
    // The expected result of comparing the edited clone with the unedited base.
    bool equal;
  } cases[] = {
      {"clone", [](Prefs&) {}, true},
      {"egg", [](Prefs& p) { p.Egg = true; }, true},
      {"sync unset vs empty", [](Prefs& p) { p.Sync = opt::Bool("unset"); }, true},
      {"sync false", [](Prefs& p) { p.Sync = opt::Bool("false"); }, false},
      {"stateful unset vs true", [](Prefs& p) { p.NoStatefulFiltering = opt::Bool("unset"); }, false},
      {"apply empty vs unset", [](Prefs& p) { p.AutoUpdate.Apply = opt::Bool(); }, true},
      {"apply false", [](Prefs& p) { p.AutoUpdate.Apply = opt::Bool("false"); }, false},
      {"routes empty vs absent", [](Prefs& p) { p.AdvertiseRoutes = json::List<platform::net::Prefix>::Empty(); }, true},
      {"tags order", [](Prefs& p) { p.AdvertiseTags = {"tag:b"}; }, false},
      {"services empty vs absent", [](Prefs& p) { p.AdvertiseServices = json::List<std::string>::Empty(); }, true},
      {"relay port", [](Prefs& p) { p.RelayServerPort = 0; }, false},
      {"persist", [](Prefs& p) { p.Persist = std::make_shared<persist::Persist>(); }, false},
      {"share", [](Prefs& p) { p.DriveShares = {nullptr}; }, false},
      {"exit ip", [](Prefs& p) { p.ExitNodeIP = platform::net::MustParseAddr("100.64.0.9"); }, false},
      {"hostname", [](Prefs& p) { p.Hostname = "h"; }, false},
  };
  for (const Case& c : cases) {
    // A new clone per case keeps edits from adding up; the first case, with no edit, shows that a
    // clone equals its source.
    Prefs p = base.Clone();
    c.edit(p);
    EXPECT_EQ(p.Equals(base), c.equal) << c.name;
    // The view has its own Equal, which must agree with the record's Equals in every case.
    EXPECT_EQ(PrefsView(&p).Equal(PrefsView(&base)), c.equal) << c.name;
  }
  // Shares compare by content; two absent shares are equal.
  Prefs a = base.Clone(), b = base.Clone();
  // The two shares are different objects, and one has absent bookmark bytes where the other has
  // empty ones; they must still compare equal, as must the null elements at index 1.
  a.DriveShares = {std::make_shared<drive::Share>(drive::Share{"s", "/p", "", {}}), nullptr};
  b.DriveShares = {std::make_shared<drive::Share>(drive::Share{"s", "/p", "", json::Bytes::Empty()}), nullptr};
  EXPECT_TRUE(a.Equals(b));
  EXPECT_TRUE(PrefsEquals(nullptr, nullptr));
  EXPECT_FALSE(PrefsEquals(&a, nullptr));
}

TEST(Prefs, ApplyEdits) {
  struct Case {
    const char* name;
    void (*edit)(MaskedPrefs&);
    void (*check)(const Prefs& before, const Prefs& after);
  } cases[] = {
      {"apply alone",
       [](MaskedPrefs& mp) {
         // The edit carries Check false but flags only Apply. NewPrefs starts with Check true, so
         // a whole-record copy of AutoUpdate would turn it off and fail the check below.
         mp.Prefs.AutoUpdate = AutoUpdatePrefs{false, opt::Bool("true")};
         mp.AutoUpdateSet.ApplySet = true;
       },
       [](const Prefs&, const Prefs& p) {
         EXPECT_EQ(p.AutoUpdate.Apply.str(), "true");
         EXPECT_TRUE(p.AutoUpdate.Check) << "Check is left alone";
       }},
      {"clear exit node",
       [](MaskedPrefs& mp) { mp.ExitNodeIDSet = true; },
       [](const Prefs&, const Prefs& p) { EXPECT_TRUE(p.ExitNodeID.IsZero()); }},
      {"unflagged members stay",
       [](MaskedPrefs& mp) {
         // Hostname is filled in without its flag, so "old" must survive, while the flagged
         // WantRunning goes from false to true.
         mp.Prefs.Hostname = "new";
         mp.Prefs.WantRunning = true;
         mp.WantRunningSet = true;
       },
       [](const Prefs&, const Prefs& p) {
         EXPECT_EQ(p.Hostname, "old");
         EXPECT_TRUE(p.WantRunning);
       }},
      {"lists and relay",
       [](MaskedPrefs& mp) {
         // Covers a list and an optional member, and checks that the exit node, which has no flag,
         // still equals the one saved before the edit.
         mp.Prefs.AdvertiseRoutes = {MustParsePrefix("10.0.0.0/8")};
         mp.Prefs.RelayServerPort = 4000;
         mp.AdvertiseRoutesSet = mp.RelayServerPortSet = true;
       },
       [](const Prefs& before, const Prefs& p) {
         EXPECT_EQ(p.AdvertiseRoutes.size(), 1u);
         EXPECT_EQ(p.RelayServerPort, 4000);
         EXPECT_EQ(p.ExitNodeID, before.ExitNodeID);
       }},
  };
  for (const Case& c : cases) {
    Prefs p = NewPrefs();
    p.Hostname = "old";
    // The seeded ID gives the "clear exit node" case something to remove: that edit sets only the
    // flag, so the zero ID in the edit is what gets copied.
    p.ExitNodeID = veldcfg::StableNodeID("exit1");
    // Taken before the edit, as a clone, so the checks can compare against values that ApplyEdits
    // cannot have touched.
    Prefs before = p.Clone();
    MaskedPrefs mp;
    c.edit(mp);
    ApplyEdits(&p, mp);
    // Failures inside the check lambdas carry no case name of their own; the trace adds it.
    SCOPED_TRACE(c.name);
    c.check(before, p);
  }
  // The death test runs the call in a child process and matches the message on its error output,
  // so the null case does not end the test run.
  EXPECT_DEATH(ApplyEdits(nullptr, MaskedPrefs{}), "can't edit nil Prefs");
}

TEST(Prefs, MaskedPretty) {
  EXPECT_EQ(MaskedPrefsPretty(nullptr), "MaskedPrefs{<nil>}");
  MaskedPrefs mp;
  EXPECT_EQ(mp.Pretty(), "MaskedPrefs{}");
  mp.Prefs.WantRunning = true;
  mp.Prefs.ExitNodeID = veldcfg::StableNodeID("exit1");
  // The output order follows the member lists and not the order of assignment: ExitNodeID is
  // printed before WantRunning although it was filled in later.
  mp.WantRunningSet = mp.ExitNodeIDSet = true;
  EXPECT_EQ(mp.Pretty(), "MaskedPrefs{ExitNodeID=\"exit1\" WantRunning=true}");

  MaskedPrefs au;
  // With only CheckSet, the braces hold Check alone; once ApplySet joins it, a space separates the
  // two entries.
  au.Prefs.AutoUpdate.Check = true;
  au.AutoUpdateSet.CheckSet = true;
  EXPECT_EQ(au.Pretty(), "MaskedPrefs{AutoUpdate={Check=true}}");
  au.Prefs.AutoUpdate.Apply = opt::Bool("false");
  au.AutoUpdateSet.ApplySet = true;
  EXPECT_EQ(au.Pretty(), "MaskedPrefs{AutoUpdate={Check=true Apply=false}}");

  // One edit with a member of many different types, to pin the form that each Show overload gives:
  // quoted tags, bare prefixes and addresses, a quoted optional boolean and a named netfilter
  // mode.
  MaskedPrefs kinds;
  kinds.Prefs.AdvertiseTags = {"tag:a", "tag:b"};
  kinds.Prefs.AdvertiseRoutes = {MustParsePrefix("10.0.0.0/8")};
  kinds.Prefs.ExitNodeIP = platform::net::MustParseAddr("100.64.0.2");
  kinds.Prefs.Sync = opt::Bool("true");
  kinds.Prefs.NetfilterMode = preftype::NetfilterMode::NetfilterNoDivert;
  kinds.Prefs.AppConnector.Advertise = true;
  // RelayServerPort is flagged but has no value, which stands for clearing the port and prints as
  // <nil>.
  kinds.AdvertiseTagsSet = kinds.AdvertiseRoutesSet = kinds.ExitNodeIPSet = kinds.SyncSet = kinds.NetfilterModeSet =
      kinds.AppConnectorSet = kinds.RelayServerPortSet = true;
  EXPECT_EQ(kinds.Pretty(),
            "MaskedPrefs{ExitNodeIP=100.64.0.2 AdvertiseTags=[\"tag:a\" \"tag:b\"] AdvertiseRoutes=[10.0.0.0/8] "
            "Sync=\"true\" NetfilterMode=nodivert AppConnector={Advertise:true} RelayServerPort=<nil>}");
  MaskedPrefs shares;
  auto share = std::make_shared<drive::Share>();
  share->Name = "docs";
  share->Path = "C:\\Docs";
  // The bytes are expected as decimal numbers, [1 200], not as text.
  share->BookmarkData = json::Bytes{1, 200};
  // A null share prints as <nil>, which keeps it apart from a default share, whose braces hold
  // empty values. Path is printed unquoted, so its backslash appears once.
  shares.Prefs.DriveShares = {share, nullptr, std::make_shared<drive::Share>()};
  shares.DriveSharesSet = true;
  EXPECT_EQ(shares.Pretty(),
            "MaskedPrefs{DriveShares=[{Name:docs Path:C:\\Docs As: BookmarkData:[1 200]} <nil> "
            "{Name: Path: As: BookmarkData:[]}]}");

  MaskedPrefs internal;
  internal.InternalExitNodePriorSet = true;
  EXPECT_TRUE(internal.SetsInternal());
  // The kinds edit has several flags set, but not InternalExitNodePriorSet, which is the only one
  // SetsInternal reads.
  EXPECT_FALSE(kinds.SetsInternal());
}

TEST(Prefs, PrettyAndBytes) {
  Prefs p = NewPrefs();
  // This is the text for a platform other than Linux, where Pretty would add "routes=[]" and an nf
  // part. The statefulFiltering part appears without any routes because NewPrefs sets
  // NoStatefulFiltering to "true".
  EXPECT_EQ(p.Pretty(), "Prefs{ra=true dns=true want=false statefulFiltering=false update=check Persist=nil}");
  p.ExitNodeID = veldcfg::StableNodeID("exit1");
  // Having a route is what brings "snat=true" into the text below, since NoSNAT is still false.
  p.AdvertiseRoutes = {MustParsePrefix("10.0.0.0/8")};
  p.AdvertiseTags = {"tag:a", "tag:b"};
  p.ControlURL = "https://other.example";
  p.RelayServerPort = 7;
  p.Persist = std::make_shared<persist::Persist>();
  EXPECT_EQ(p.Pretty(),
            "Prefs{ra=true dns=true want=false exit=exit1 lan=false routes=[10.0.0.0/8] snat=true "
            "statefulFiltering=false tags=tag:a,tag:b url=\"https://other.example\" update=check relayServerPort=7 "
            "Persist{o=, n= u=\"\" ak=-}}");

  Prefs q = NewPrefs();
  std::string bytes = q.ToBytes();
  // The first 22 characters cover the opening brace, the first member and the start of the next
  // line, which is enough to pin the tab indent and the space after the colon.
  EXPECT_EQ(bytes.substr(0, 22), "{\n\t\"ControlURL\": \"\",\n\t");
  // Persist is written under the name "Config" and comes last, with null for a missing state.
  EXPECT_NE(bytes.find("\n\t\"Config\": null\n}"), std::string::npos) << bytes;
  EXPECT_EQ(bytes.find("RelayServerPort"), std::string::npos);
  // Zero is a present value for the optional, so OmitEmpty must keep it; only an absent port is
  // left out, as the check above shows.
  q.RelayServerPort = 0;
  EXPECT_NE(q.ToBytes().find("\"RelayServerPort\": 0"), std::string::npos);
}

TEST(Prefs, StoredNodeKey) {
  Prefs with_key = NewPrefs();
  with_key.Persist = std::make_shared<persist::Persist>();
  // The digits number 64 and end in 7, so the key is not the zero key and a lookup that found
  // nothing cannot pass for it.
  const std::string key_text = "privkey:" + std::string(63, '0') + "7";
  // UnmarshalText returns an error, so false means that the text was accepted.
  ASSERT_FALSE(with_key.Persist->PrivateNodeKey.UnmarshalText(key_text));
  struct Case {
    const char* name;
    std::string data;
    bool ok;
    std::string key;  // the key's text; empty for the zero key
  } cases[] = {
      {"the key of what ToBytes wrote", with_key.ToBytes(), true, key_text},
      {"no persisted state", NewPrefs().ToBytes(), true, ""},
      {"no Config member", R"({"ControlURL":""})", true, ""},
      {"a key that is not a key", R"({"Config":{"PrivateNodeKey":"privkey:zz"}})", false, ""},
      {"not preferences", "[1]", false, ""},
      {"not JSON", "garbage", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto k = StoredNodeKey(c.data);
    // The result must be known to be good before k is dereferenced below; a mismatch ends the test
    // here.
    ASSERT_EQ(k.ok(), c.ok);
    if (!c.ok) continue;
    // The zero key is turned into an empty string, so "no key stored" can be written as "" in the
    // table.
    EXPECT_EQ(k->IsZero() ? std::string() : k->MarshalText(), c.key);
  }
}

TEST(Prefs, JSONGolden) {
  // Pins member names, order and omission rules. Empty AutoExitNode, OperatorUser, ProfileName and
  // Veldnet are left out, as are false ForceDaemon and Egg, while absent lists are written as
  // null. Apply "unset" also becomes null, and NoStatefulFiltering "true" becomes a bare true.
  const std::string golden =
      R"({"ControlURL":"","RouteAll":true,"ExitNodeID":"","ExitNodeIP":"","InternalExitNodePrior":"",)"
      R"("ExitNodeAllowLANAccess":false,"CorpDNS":true,"RunSSH":false,"RunWebClient":false,"WantRunning":false,)"
      R"("LoggedOut":false,"ShieldsUp":false,"AdvertiseTags":null,"Hostname":"","NotepadURLs":false,)"
      R"("AdvertiseRoutes":null,"AdvertiseServices":null,"Sync":null,"NoSNAT":false,"NoStatefulFiltering":true,)"
      R"("NetfilterMode":2,"AutoUpdate":{"Check":true,"Apply":null},"AppConnector":{"Advertise":false},)"
      R"("PostureChecking":false,"NetfilterKind":"","RemoteConfig":false,"DriveShares":null,"Config":null})";
  EXPECT_EQ(json::Marshal(NewPrefs()), golden);

  Prefs p = NewPrefs();
  // An empty list that is present must be written as [] and come back present, unlike the null of
  // an absent one.
  p.AdvertiseTags = json::List<std::string>::Empty();
  p.AdvertiseRoutes = {MustParsePrefix("0.0.0.0/0"), MustParsePrefix("::/0")};
  p.ExitNodeIP = platform::net::MustParseAddr("100.64.0.3");
  p.AutoExitNode = "any";
  p.DriveShares = {std::make_shared<drive::Share>(drive::Share{"docs", "/d", "", {}})};
  p.RelayServerStaticEndpoints = {platform::net::MustParseAddrPort("[2001:db8::1]:7")};
  std::string js = json::Marshal(p);
  Prefs back = NewPrefs();
  // The JSON holds an empty Hostname, which must overwrite this value; the text comparison below
  // would fail if an empty string were taken as missing.
  back.Hostname = "kept";
  ASSERT_FALSE(PrefsFromBytes(js, back));
  EXPECT_EQ(json::Marshal(back), js);
  EXPECT_FALSE(back.AdvertiseTags.IsNil());

  // PrefsFromBytes decodes over the record it is given.
  for (std::string_view in : {std::string_view(""), std::string_view("{}")}) {
    // Empty input skips the decoder and "{}" goes through it, yet both must leave every default in
    // place.
    Prefs d = NewPrefs();
    ASSERT_FALSE(PrefsFromBytes(in, d));
    EXPECT_TRUE(d.Equals(NewPrefs())) << in;
    EXPECT_EQ(json::Marshal(d), golden);
  }
  Prefs only = NewPrefs();
  // One member in the input changes one member of the record; the other defaults stay.
  ASSERT_FALSE(PrefsFromBytes(R"({"LoggedOut":true})", only));
  Prefs want = NewPrefs();
  want.LoggedOut = true;
  EXPECT_TRUE(only.Equals(want));
  // Here true means that an error came back: first for JSON that is cut short, then for an
  // incomplete address.
  EXPECT_TRUE(PrefsFromBytes("{\"LoggedOut\":", only));
  EXPECT_TRUE(PrefsFromBytes(R"({"ExitNodeIP":"100.64"})", only));

  // The masked edit carries the preferences' members at its top level.
  MaskedPrefs mp;
  ASSERT_FALSE(json::Unmarshal(R"({"WantRunning":true,"WantRunningSet":true,"AutoUpdateSet":{"ApplySet":true}})", mp));
  EXPECT_TRUE(mp.Prefs.WantRunning && mp.WantRunningSet && mp.AutoUpdateSet.ApplySet);
  std::string mjs = json::Marshal(mp);
  // AutoUpdateSet closes the object because the flags declared after it are false and are left
  // out.
  EXPECT_NE(mjs.find(R"("WantRunningSet":true,"AutoUpdateSet":{"ApplySet":true}})"), std::string::npos) << mjs;
  EXPECT_EQ(mjs.find("CheckSet"), std::string::npos);
  MaskedPrefs none;
  // Works as a test that no flag is written for an empty edit, because none of the preference
  // names contains "Set".
  EXPECT_EQ(json::Marshal(none).find("Set"), std::string::npos);

  // A view shows the record and refuses a second decode.
  PrefsView v(&p);
  EXPECT_EQ(json::Marshal(v), js);
  // The view already points at p, so decoding into it must fail instead of changing the record
  // behind it.
  EXPECT_EQ(json::Unmarshal(js, v).Message(), "already initialized");
}

TEST(Prefs, CloneSharesNothing) {
  Prefs p = NewPrefs();
  p.AdvertiseTags = {"a"};
  // The null element checks that cloning copes with a missing share and keeps its place in the
  // list.
  p.DriveShares = {std::make_shared<drive::Share>(drive::Share{"s", "/p", "", json::Bytes{1}}), nullptr};
  p.RelayServerPort = 5;
  p.Persist = std::make_shared<persist::Persist>();
  Prefs c = p.Clone();
  EXPECT_TRUE(c.Equals(p));
  // The writes below reach a different depth each: the list, the bytes inside a share, the
  // optional port and the persisted state. Anything still shared would show in p.
  c.AdvertiseTags.push_back("b");
  c.DriveShares[0]->BookmarkData[0] = 9;
  *c.RelayServerPort = 6;
  c.Persist->NodeID = veldcfg::StableNodeID("x");
  EXPECT_EQ(p.AdvertiseTags.size(), 1u);
  EXPECT_EQ(p.DriveShares[0]->BookmarkData[0], 1);
  EXPECT_EQ(*p.RelayServerPort, 5);
  EXPECT_TRUE(p.Persist->NodeID.IsZero());
  EXPECT_EQ(c.DriveShares[1], nullptr);
  MaskedPrefs mp;
  // Plain assignment shares the Share objects with p, so only the DeepCopy that follows can
  // separate them; a shallow copy would rename p's share to "other".
  mp.Prefs = p;
  mp.WantRunningSet = true;
  MaskedPrefs mc = json::DeepCopy(mp);
  EXPECT_TRUE(mc.WantRunningSet);
  mc.Prefs.DriveShares[0]->Name = "other";
  EXPECT_EQ(p.DriveShares[0]->Name, "s");
}

TEST(Prefs, ExitNodeHelpers) {
  Prefs p;
  // A lone ::/0 does not count as an exit node; both the IPv4 and the IPv6 default routes are
  // needed.
  p.AdvertiseRoutes = {MustParsePrefix("10.0.0.0/8"), MustParsePrefix("::/0")};
  EXPECT_FALSE(p.AdvertisesExitNode());
  p.SetAdvertiseExitNode(true);
  EXPECT_EQ(json::Marshal(p.AdvertiseRoutes), R"(["10.0.0.0/8","0.0.0.0/0","::/0"])");
  EXPECT_TRUE(p.AdvertisesExitNode());
  p.SetAdvertiseExitNode(false);
  EXPECT_EQ(json::Marshal(p.AdvertiseRoutes), R"(["10.0.0.0/8"])");
  Prefs none;
  // Turning the exit node off on an absent list must leave it absent and not make it an empty one.
  none.SetAdvertiseExitNode(false);
  EXPECT_TRUE(none.AdvertiseRoutes.IsNil());

  EXPECT_EQ(ParseAutoExitNodeString("auto:any"), (std::pair<ExitNodeExpression, bool>{"any", true}));
  EXPECT_FALSE(ParseAutoExitNodeString("auto:").second);
  EXPECT_FALSE(ParseAutoExitNodeString("any").second);
  EXPECT_TRUE(IsLoginServerSynonym(kDefaultControlURL));
  EXPECT_TRUE(IsLoginServerSynonym(kDefaultLoginURL));
  EXPECT_FALSE(IsLoginServerSynonym("https://x"));

  Prefs ssh;
  EXPECT_FALSE(ssh.ShouldSSHBeRunning());
  ssh.RunSSH = true;
  // Holds only while VD_DISABLE_SSH_SERVER is not true in the environment of the test run.
  EXPECT_TRUE(ssh.ShouldSSHBeRunning());
}

}  // namespace
}  // namespace vd::ipn

namespace vd::ipn {
namespace {

// A policy client that answers "LoginURL" with a fixed value or an error and
// everything else with the default.
namespace pc = syspolicy::policyclient;
class FixedPolicy : public pc::Client {
 public:
  FixedPolicy(std::string url, bool fail) : url_(std::move(url)), fail_(fail) {}
  pc::Answer<std::string> GetString(const pc::Key& key, std::string def) const override {
    if (key != "LoginURL") return {std::move(def), {}};
    // The empty value beside the error is deliberate input for the fallback: a caller that used it
    // would end up at the default server instead of its ControlURL.
    if (fail_) return {"", platform::NewError("policy unavailable")};
    return {url_, {}};
  }
  pc::Answer<bool> GetBoolean(const pc::Key& k, bool d) const override { return none_.GetBoolean(k, d); }
  pc::Answer<platform::Duration> GetDuration(const pc::Key& k, platform::Duration d) const override {
    return none_.GetDuration(k, d);
  }
  pc::Answer<std::shared_ptr<const syspolicy::setting::Snapshot>> GetPolicySnapshot(std::string_view id) const override {
    return none_.GetPolicySnapshot(id);
  }
  pc::Answer<syspolicy::setting::PreferenceOption> GetPreferenceOption(
      const pc::Key& k, syspolicy::setting::PreferenceOption d) const override {
    return none_.GetPreferenceOption(k, d);
  }
  pc::Answer<std::vector<std::string>> GetStringArray(const pc::Key& k, std::vector<std::string> d) const override {
    return none_.GetStringArray(k, std::move(d));
  }
  pc::Answer<uint64_t> GetUint64(const pc::Key& k, uint64_t d) const override { return none_.GetUint64(k, d); }
  pc::Answer<syspolicy::setting::Visibility> GetVisibility(const pc::Key& k) const override {
    return none_.GetVisibility(k);
  }
  pc::Answer<bool> HasAnyOf(const std::vector<pc::Key>& keys) const override { return none_.HasAnyOf(keys); }
  pc::Answer<std::function<void()>> RegisterChangeCallback(std::string_view id,
                                                           std::function<void(const pc::PolicyChange&)> cb) const override {
    return none_.RegisterChangeCallback(id, std::move(cb));
  }
  void SetDebugLoggingEnabled(bool on) const override { none_.SetDebugLoggingEnabled(on); }

 private:
  pc::NoPolicyClient none_;
  std::string url_;
  bool fail_;
};

TEST(Prefs, ControlURLOrDefault) {
  syspolicy::policyclient::NoPolicyClient none;
  Prefs p;
  // With no policy and an empty ControlURL, the default coordination server is used.
  EXPECT_EQ(p.ControlURLOrDefault(none), kDefaultControlURL);
  p.ControlURL = kDefaultLoginURL;
  EXPECT_EQ(p.ControlURLOrDefault(none), kDefaultControlURL);
  p.ControlURL = "https://other.example";
  EXPECT_EQ(p.ControlURLOrDefault(none), "https://other.example");
  EXPECT_EQ(p.AdminPageURL(none), "https://other.example/admin");
  // The policy value wins over the ControlURL set above.
  EXPECT_EQ(p.ControlURLOrDefault(FixedPolicy("https://policy.example", false)), "https://policy.example");
  // The policy fails here, so the result must be the record's own ControlURL.
  EXPECT_EQ(p.ControlURLOrDefault(FixedPolicy("", true)), "https://other.example");
  Prefs d;
  // The default coordination server is mapped to the login server before "/admin" is added.
  EXPECT_EQ(d.AdminPageURL(none), std::string(kDefaultLoginURL) + "/admin");
}

}  // namespace
}  // namespace vd::ipn
