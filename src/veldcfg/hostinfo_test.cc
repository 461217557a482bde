/*
 * These tests pin the text, JSON and equality behaviour of host records, user profiles and machine
 * status. Most JSON checks decode a literal, encode the result and compare it byte for byte, so
 * member order and omitted members count as much as values. The clone checks write through the
 * copy's nested data and then encode the original again, which exposes storage shared by mistake.
 * Several tests build on one value step by step, so their statements depend on order.
 */
#include "veldcfg/hostinfo.h"

#include <gtest/gtest.h>

namespace vd::veldcfg {
namespace {

TEST(NetInfo, StringAndEquality) {
  EXPECT_EQ(NetInfoString(nullptr), "NetInfo(nil)");
  NetInfo ni;
  // With no mapping and all three protocol flags unset, the summary is a lone question mark.
  EXPECT_EQ(ni.PortMapSummary(), "?");
  ni.HavePortMap = true;
  ni.UPnP.Set(true);
  ni.PMP.Set(false);
  // A false flag adds no character and an unset one adds an underscore. Here UPnP gives U, the
  // false PMP gives nothing and the unset PCP gives the underscore.
  EXPECT_EQ(ni.PortMapSummary(), "active-U_");
  // Text that is neither true nor false shows as x, which takes the place of the underscore PCP
  // gave while unset.
  ni.PCP = opt::Bool("maybe");
  EXPECT_EQ(ni.PortMapSummary(), "active-Ux");
  ni.PCP.Clear();
  ni.WorkingUDP.Set(true);
  ni.PreferredDERP = 7;
  ni.LinkType = "wifi";
  EXPECT_EQ(ni.String(),
            "NetInfo{varies= ipv6= ipv6os= udp=true icmpv4= derp=#7 portmap=active-U_ link=\"wifi\" firewallmode=\"\"}");

  NetInfo other = ni.Clone();
  // A changed latency breaks full equality but not BasicallyEqual, whereas the LinkType change
  // below breaks both kinds of match.
  other.DERPLatency["1-v4"] = 0.02;
  EXPECT_TRUE(BasicallyEqual(&ni, &other));
  EXPECT_FALSE(ni == other);
  other.LinkType = "wired";
  EXPECT_FALSE(BasicallyEqual(&ni, &other));
  EXPECT_FALSE(BasicallyEqual(&ni, nullptr));
  EXPECT_TRUE(BasicallyEqual(nullptr, nullptr));
}

// A flag decoded from null holds "unset": it reads as unset, not as text.
TEST(NetInfo, NullFlagsReadAsUnset) {
  NetInfo ni;
  // Unmarshal returns an error that tests true on failure, so ASSERT_FALSE means the decoding
  // succeeded.
  ASSERT_FALSE(json::Unmarshal(R"({"UPnP":null,"PMP":null,"PCP":null,"WorkingUDP":null,"OSHasIPv6":null})", ni));
  EXPECT_EQ(ni.PortMapSummary(), "?");
  EXPECT_EQ(ni.String(),
            "NetInfo{varies= ipv6= ipv6os= udp= icmpv4= derp=#0 portmap=? link=\"\" firewallmode=\"\"}");
  // This decodes into the same record. UPnP and PCP are still unset from the nulls above, hence an
  // underscore on each side of the M.
  ASSERT_FALSE(json::Unmarshal(R"({"HavePortMap":true,"PMP":true})", ni));
  EXPECT_EQ(ni.PortMapSummary(), "active-_M_");
}

TEST(Hostinfo, JSONAndClone) {
  EXPECT_EQ(json::Marshal(Hostinfo{}), "{}");
  const std::string golden =
      R"({"IPNVersion":"1.2.3","OS":"windows","Desktop":true,"Hostname":"box","ShieldsUp":true,)"
      R"("RoutableIPs":["10.0.0.0/8"],"Services":[{"Proto":"peerapi4","Port":51000}],)"
      R"("NetInfo":{"WorkingUDP":true,"PreferredDERP":1,"DERPLatency":{"1-v4":0.25}},"sshHostKeys":["ssh-ed25519 AAA"],)"
      R"("Userspace":true,"ExitNodeID":"nexit","Location":{"City":"Oslo","Priority":5}})";
  Hostinfo hi;
  ASSERT_FALSE(json::Unmarshal(golden, hi));
  EXPECT_EQ(json::Marshal(hi), golden);

  // Equality is checked before the edits, which then reach a map behind NetInfo, a list in the
  // rare side record and the Location in the late one. A shallow copy of any of them would change
  // the encoding of hi.
  Hostinfo c = hi.Clone();
  EXPECT_TRUE(c.Equal(hi));
  c.NetInfo->DERPLatency["2-v6"] = 1;
  c.rare.mut().RoutableIPs.push_back(platform::net::MustParsePrefix("::/0"));
  c.late.mut().Location->City = "Bergen";
  EXPECT_EQ(json::Marshal(hi), golden);
  EXPECT_FALSE(c.Equal(hi));

  // Absent and empty lists are different hosts.
  Hostinfo a, b;
  // Both hosts encode as {}, so this difference is visible to Equal but is lost in JSON.
  b.rare.mut().RequestTags = json::List<std::string>::Empty();
  EXPECT_FALSE(a.Equal(b));
  EXPECT_EQ(json::Marshal(b), "{}");
  EXPECT_TRUE(HostinfoView(&a).Equal(HostinfoView(&a)));
  // A view of a default host is not equal to a view of no host.
  EXPECT_FALSE(HostinfoView(&a).Equal(HostinfoView()));
}

// The exit node in use, the location and the TPM live apart from the
// record, yet their members come where they always did, after PeerRelay and
// before StateEncrypted; a host that reports none of them (nearly every
// peer) has no side record, and reading one does not make it.
TEST(Hostinfo, LateFieldsKeepTheirPlaceAndCostNothingWhenAbsent) {
  const std::string all =
      R"({"OS":"linux","PeerRelay":true,"ExitNodeID":"nexit","Location":{"Country":"Norway","Priority":3},)"
      R"("TPM":{"Manufacturer":"ACME","Model":7},"StateEncrypted":true})";
  Hostinfo hi;
  ASSERT_FALSE(json::Unmarshal(all, hi));
  ASSERT_TRUE(hi.late.present());
  EXPECT_EQ(hi.late->ExitNodeID.v, "nexit");
  // These assertions stop the test before the null pointers would be dereferenced below.
  ASSERT_TRUE(hi.late->Location && hi.late->TPM);
  EXPECT_EQ(hi.late->Location->Priority, 3);
  EXPECT_EQ(hi.late->TPM->Model, 7);
  EXPECT_TRUE(hi.StateEncrypted.EqualBool(true));
  EXPECT_EQ(json::Marshal(hi), all);

  // A clone owns its location; changing it leaves the original alone.
  Hostinfo c = hi.Clone();
  ASSERT_TRUE(c.late->Location);
  EXPECT_NE(c.late->Location.get(), hi.late->Location.get());
  c.late.mut().Location->Priority = 4;
  EXPECT_FALSE(c.Equal(hi));
  EXPECT_EQ(json::Marshal(hi), all);

  const std::string plain = R"({"OS":"linux","PeerRelay":true,"StateEncrypted":false})";
  Hostinfo p;
  ASSERT_FALSE(json::Unmarshal(plain, p));
  EXPECT_FALSE(p.late.present());
  EXPECT_EQ(json::Marshal(p), plain);
  // Reading through an absent side record yields default values. The presence check is repeated
  // after these reads and the clone, because either could have created the record.
  EXPECT_TRUE(p.late->ExitNodeID.IsEmpty());
  EXPECT_EQ(HostinfoView(&p).late()->Location, nullptr);
  EXPECT_FALSE(p.Clone().late.present());
  EXPECT_FALSE(p.late.present()) << "reading made a side record";
  // An absent side record equals one whose fields are at their defaults.
  Hostinfo q = p;
  // The call matters only for its side effect: mut() creates the side record and leaves its fields
  // at their defaults.
  q.late.mut();
  EXPECT_TRUE(q.Equal(p));
}

TEST(UserProfile, Equal) {
  UserProfile a{UserID(1), "a@x", "A", "", {}};
  UserProfile b = a;
  // Unlike the lists of a Hostinfo, absent and empty Groups compare equal here. Order still
  // counts, as the swapped g1 and g2 show.
  b.Groups = json::List<std::string>::Empty();
  EXPECT_TRUE(a.Equal(b));
  EXPECT_TRUE(UserProfileView(&a).Equal(UserProfileView(&b)));
  a.Groups = {"g1", "g2"};
  b.Groups = {"g2", "g1"};
  EXPECT_FALSE(a.Equal(b));
  EXPECT_EQ(json::Marshal(a), R"({"ID":1,"LoginName":"a@x","DisplayName":"A","Groups":["g1","g2"]})");
  EXPECT_EQ(UserID(1).String(), "userid:1");
  // These members are written even at their zero values, so a default User or Login does not
  // encode as {}.
  EXPECT_EQ(json::Marshal(User{}), R"({"ID":0,"DisplayName":""})");
  EXPECT_EQ(json::Marshal(Login{}), R"({"ID":0,"Provider":"","LoginName":"","DisplayName":""})");
}

TEST(MachineStatus, Text) {
  // A status without a name carries its number in the text, and the decoder takes it back from the
  // parentheses: 7 becomes machine-unknown(7) and then 7 again.
  EXPECT_EQ(MachineStatus{7}.String(), "machine-unknown(7)");
  MachineStatus m;
  ASSERT_FALSE(m.UnmarshalText("machine-unknown(7)"));
  EXPECT_EQ(m.v, 7);
  ASSERT_FALSE(m.UnmarshalText("machine-authorized"));
  EXPECT_EQ(m, MachineAuthorized);
  // Unrecognised text is not an error. It replaces the MachineAuthorized held from the step before
  // with MachineUnknown.
  ASSERT_FALSE(m.UnmarshalText("bogus"));
  EXPECT_EQ(m, MachineUnknown);
  ASSERT_FALSE(m.UnmarshalText("machine-unknown(x)"));
  EXPECT_EQ(m, MachineUnknown);
  EXPECT_EQ(json::Marshal(MachineInvalid), R"("machine-invalid")");
  // 9 stands for a value outside the named endpoint types, which must still produce text.
  EXPECT_EQ(String(static_cast<EndpointType>(9)), "other");
  EXPECT_EQ(String(EndpointType::EndpointSTUN4LocalPort), "stun4localport");
  EXPECT_EQ(DERPMagicIPAddr().String(), "127.3.3.40");
}

}  // namespace
}  // namespace vd::veldcfg
