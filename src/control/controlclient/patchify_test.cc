/*
 * Checks peerChangeDiff against one stored peer written as JSON: each table case lays a few
 * members over it, parses the result and compares the ok flag, the miss reason and the patch's
 * JSON. What that JSON cannot show, such as an empty capability map, is then checked on the
 * objects themselves, as are views of host information. A second test covers the single miss
 * report, the call without a recorder and the process death on a legacy DERP string.
 */
#include "control/controlclient/patchify.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/json/json.h"

namespace vd::controlclient {
namespace {

using veldcfg::Node;

// EXPECT is used because the fatal ASSERT macros need a function returning void. After a parse
// error the test is marked failed but goes on with whatever the node holds.
Node ParseNode(std::string_view js) {
  Node n;
  platform::Error err = platform::json::Unmarshal(js, n);
  EXPECT_FALSE(err) << err.Message() << " in " << js;
  return n;
}

// The stored peer every case starts from.
constexpr std::string_view kStored = R"({"ID":7,"StableID":"s7","Name":"a.example.net.","User":3,
  "Key":"nodekey:1111111111111111111111111111111111111111111111111111111111111111",
  "KeyExpiry":"2027-01-01T00:00:00Z",
  "DiscoKey":"discokey:2222222222222222222222222222222222222222222222222222222222222222",
  "Addresses":["100.64.0.7/32"],"AllowedIPs":["100.64.0.7/32"],"Endpoints":["192.0.2.1:41641","[2001:db8::1]:41641"],
  "HomeDERP":2,"Hostinfo":{"Hostname":"a","OS":"windows"},"Cap":150,"Online":true,
  "LastSeen":"2026-06-01T00:00:00Z","CapMap":{"cap-a":null,"cap-b":["x"]},"Capabilities":["cap-a"],
  "ComputedName":"a"})";

// The stored peer with the members of edit in place of its own.
Node Edited(std::string_view edit) {
  // The overlay is done on generic JSON values and only at the top level, so a nested object is
  // replaced whole: an edit with {"CapMap":{"cap-a":null,"cap-c":["x"]}} leaves no trace of cap-b.
  platform::json::Value base, changes;
  EXPECT_FALSE(platform::json::Unmarshal(kStored, base));
  EXPECT_FALSE(platform::json::Unmarshal(edit, changes)) << edit;
  // A null in the edit overwrites the member and does not remove it; parsing then sees
  // "Online":null, which the cases use for an absent value.
  for (const auto& [k, v] : changes.AsObject()) base.MutableObject()[k] = v;
  return ParseNode(platform::json::Marshal(base));
}

TEST(PeerChangeDiff, Table) {
  // The patch is compared as text, so its members must stand in the order Marshal writes them and
  // not in that of the edit: in the case with many fields, DERPRegion comes before Key.
  struct Case {
    const char* name;
    const char* edit;     // members replacing the stored peer's
    bool ok;              // expressible as a patch
    const char* patch;    // the patch's JSON; "" for none
    const char* missing;  // the miss reason when not ok
  } cases[] = {
      {"identical", "{}", true, "", ""},
      {"ignored fields only", R"({"ComputedName":"b","Capabilities":["cap-z"],"DataPlaneAuditLogID":"x"})", true, "",
       ""},
      {"endpoints only", R"({"Endpoints":["192.0.2.9:41641"]})", true,
       R"({"NodeID":7,"Endpoints":["192.0.2.9:41641"]})", ""},
      {"endpoints reordered", R"({"Endpoints":["[2001:db8::1]:41641","192.0.2.1:41641"]})", true,
       R"({"NodeID":7,"Endpoints":["[2001:db8::1]:41641","192.0.2.1:41641"]})", ""},
      {"every patchable field at once",
       R"({"Key":"nodekey:3333333333333333333333333333333333333333333333333333333333333333",
           "KeyExpiry":"2028-01-01T00:00:00Z","KeySignature":"AQI=",
           "DiscoKey":"discokey:4444444444444444444444444444444444444444444444444444444444444444",
           "HomeDERP":9,"Cap":152,"Online":false,"LastSeen":"2026-07-01T00:00:00Z"})",
       true,
       R"({"NodeID":7,"DERPRegion":9,"Cap":152,)"
       R"("Key":"nodekey:3333333333333333333333333333333333333333333333333333333333333333","KeySignature":"AQI=",)"
       R"("DiscoKey":"discokey:4444444444444444444444444444444444444444444444444444444444444444","Online":false,)"
       R"("LastSeen":"2026-07-01T00:00:00Z","KeyExpiry":"2028-01-01T00:00:00Z"})",
       ""},
      {"online from present to absent is no change", R"({"Online":null,"LastSeen":null})", true, "", ""},
      // The patch's map is present and empty (which JSON does not show).
      {"capability map emptied", R"({"CapMap":null})", true, R"({"NodeID":7})", ""},
      {"capability value changed", R"({"CapMap":{"cap-a":null,"cap-b":["y"]}})", true,
       R"({"NodeID":7,"CapMap":{"cap-a":null,"cap-b":["y"]}})", ""},
      {"capability renamed", R"({"CapMap":{"cap-a":null,"cap-c":["x"]}})", true,
       R"({"NodeID":7,"CapMap":{"cap-a":null,"cap-c":["x"]}})", ""},
      {"name and endpoints: the name is the first difference", R"({"Name":"b.example.net.","Endpoints":[]})",
       false, "", "Name"},
      {"endpoints before addresses", R"({"Endpoints":[],"Addresses":["100.64.0.8/32"]})", false, "", "Addresses"},
      {"absent and empty addresses are the same", R"({"Tags":[],"PrimaryRoutes":null,"Addresses":["100.64.0.7/32"]})",
       true, "", ""},
      {"machine key", R"({"Machine":"mkey:5555555555555555555555555555555555555555555555555555555555555555"})", false,
       "", "Machine"},
      {"created", R"({"Created":"2020-01-01T00:00:00Z"})", false, "", "Created"},
      {"expired", R"({"Expired":true})", false, "", "Expired"},
      {"masquerade address", R"({"SelfNodeV4MasqAddrForThisPeer":"100.100.0.1"})", false, "",
       "SelfNodeV4MasqAddrForThisPeer"},
      {"exit-node resolvers", R"({"ExitNodeDNSResolvers":[{"Addr":"10.0.0.53"}]})", false, "",
       "ExitNodeDNSResolvers"},
      {"jailed", R"({"IsJailed":true})", false, "", "IsJailed"},
  };
  const Node stored = ParseNode(kStored);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts empty, so the comparison with "" in the ok cases also shows that no reason was
    // reported.
    std::string missing;
    PeerChangeDiff d = peerChangeDiff(stored, Edited(c.edit), [&](std::string_view why) { missing = why; });
    EXPECT_EQ(d.ok, c.ok);
    EXPECT_EQ(missing, c.missing);
    // A null patch is mapped to "", which keeps "no patch" apart from a patch that prints as
    // {"NodeID":7}.
    EXPECT_EQ(d.patch ? platform::json::Marshal(*d.patch) : "", c.patch);
  }
  // Repeats the emptied-map case because the table sees {"NodeID":7} whether the patch's map is
  // nil or empty, and the two mean different things to the receiver.
  PeerChangeDiff emptied = peerChangeDiff(stored, Edited(R"({"CapMap":null})"));
  // ASSERT ends the test here on a null patch, as the next lines dereference it.
  ASSERT_TRUE(emptied.patch);
  EXPECT_FALSE(emptied.patch->CapMap.IsNil()) << "an absent map in a patch would mean no change";
  EXPECT_TRUE(emptied.patch->CapMap.empty());

  // Host information is compared whole; its absence on one side differs.
  veldcfg::Hostinfo other = stored.Hostinfo.AsStruct();
  other.Hostname = "b";
  // The first view holds another host name, the second is default-made and so absent. Unlike
  // Online or LastSeen, going to absent must count as a difference here.
  for (veldcfg::HostinfoView hi : {platform::json::NewView(other), veldcfg::HostinfoView()}) {
    // Each round starts from a fresh copy of the stored peer, so Hostinfo is the one field that
    // can differ.
    Node n = stored;
    n.Hostinfo = hi;
    std::string missing;
    PeerChangeDiff d = peerChangeDiff(stored, n, [&](std::string_view why) { missing = why; });
    EXPECT_FALSE(d.ok);
    EXPECT_EQ(missing, "Hostinfo");
  }
  Node same_host = stored;
  // The view is built anew from a struct, so equality has to come from the contents and not from
  // both nodes sharing one view.
  same_host.Hostinfo = platform::json::NewView(stored.Hostinfo.AsStruct());
  EXPECT_TRUE(peerChangeDiff(stored, same_host).ok) << "an equal copy of the host information is no change";
}

TEST(PeerChangeDiff, ReportsOnlyTheFirstMissAndNeedsUpgradedNodes) {
  const Node stored = ParseNode(kStored);
  int misses = 0;
  // Both User and Machine differ and neither can be patched. The walk returns at User, so the
  // recorder runs once and never hears of Machine.
  PeerChangeDiff d = peerChangeDiff(stored, Edited(R"({"User":4,"Machine":"mkey:5555555555555555555555555555555555555555555555555555555555555555"})"), [&](std::string_view why) {
    ++misses;
    EXPECT_EQ(why, "User");
  });
  EXPECT_FALSE(d.ok);
  EXPECT_EQ(misses, 1);
  // No recorder is fine too.
  EXPECT_FALSE(peerChangeDiff(stored, Edited(R"({"Expired":true})")).ok);

  // The member "DERP" ends up in LegacyDERPString, and one record having it is enough to stop the
  // process. EXPECT_DEATH runs the call in a child process and matches its error output, so the
  // test itself survives.
  EXPECT_DEATH(peerChangeDiff(stored, Edited(R"({"DERP":"127.3.3.40:1"})")),
               "unexpected; caller should've already called upgradeNode");
}

}  // namespace
}  // namespace vd::controlclient
