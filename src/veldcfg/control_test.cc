/*
 * Checks the control messages mostly through their JSON: a value is encoded and compared with a
 * literal text, or a text is decoded, inspected and encoded again. The largest case is
 * kMapResponse, which must come back unchanged, both directly and after a clone of the decoded
 * message has been altered. Other tests cover input that has to be rejected, the text form of
 * signature types and the comparison of display messages. As in the other tests of this package, a
 * true platform::Error means failure.
 */
#include "veldcfg/control.h"

#include <gtest/gtest.h>

#include "veldcfg/aux.h"

namespace vd::veldcfg {
namespace {

// Repeats one character n times; it does not convert a number. Hex('1', 64) gives the 64 digits of
// a key text.
std::string Hex(char c, int n) { return std::string(n, c); }
// These strings are built at run time, in order of definition within the file. They must stay
// above kMapResponse, which joins two of them into its text.
const std::string kKey1 = "nodekey:" + Hex('1', 64);
const std::string kKey2 = "nodekey:" + Hex('2', 64);
const std::string kZeroKey = "nodekey:" + Hex('0', 64);

TEST(SignatureType, Text) {
  // 9 has no name, so the number is put into the text and recovered from it below. A text without
  // a usable number, such as "what", falls back to 1 and still reports no error.
  EXPECT_EQ(SignatureType{9}.String(), "signature-unknown(9)");
  SignatureType t;
  ASSERT_FALSE(t.UnmarshalText("signature-unknown(9)"));
  EXPECT_EQ(t.v, 9);
  ASSERT_FALSE(t.UnmarshalText("what"));
  EXPECT_EQ(t, SignatureUnknown);
  ASSERT_FALSE(t.UnmarshalText("signature-v2"));
  EXPECT_EQ(t, SignatureV2);
}

// Registration requests and their credentials have no ==.
static_assert(!std::equality_comparable<RegisterRequest>);
static_assert(!std::equality_comparable<RegisterResponseAuth>);

TEST(RegisterRequest, JSON) {
  RegisterRequest req;
  req.Version = kCurrentCapabilityVersion;
  // 123 seconds after the epoch is two minutes and three seconds, hence 00:02:03Z in the expected
  // text.
  req.Expiry = platform::Time::FromUnix(123);
  const std::string zero_nl = "nlpub:" + Hex('0', 64);
  // The version is spelled as a literal, so raising kCurrentCapabilityVersion means changing 152
  // here and in the MapRequest test. Auth, Ephemeral and SignatureType are missing because they
  // are unset and marked to be omitted, while Hostinfo and NodeKeySignature appear as null.
  EXPECT_EQ(json::Marshal(req), R"({"Version":152,"NodeKey":")" + kZeroKey + R"(","OldNodeKey":")" + kZeroKey +
                                    R"(","NLKey":")" + zero_nl +
                                    R"(","Expiry":"1970-01-01T00:02:03Z","Followup":"","Hostinfo":null,)"
                                    R"("NodeKeySignature":null})");
  req.SignatureType = SignatureV1;
  req.Auth = std::make_shared<RegisterResponseAuth>();
  req.Auth->AuthKey = "vdkey-abc";
  std::string js = json::Marshal(req);
  EXPECT_NE(js.find(R"("SignatureType":"signature-v1")"), std::string::npos) << js;
  EXPECT_NE(js.find(R"("Auth":{"AuthKey":"vdkey-abc"})"), std::string::npos) << js;
  RegisterRequest back;
  ASSERT_FALSE(json::Unmarshal(js, back));
  // The type has no ==, so the two requests are compared through their encoded text.
  EXPECT_EQ(json::Marshal(back), js);
  // Auth is held by pointer. If the clone shared it, the assignment to c would show up in req.
  RegisterRequest c = req.Clone();
  c.Auth->AuthKey = "other";
  EXPECT_EQ(req.Auth->AuthKey, "vdkey-abc");

  EXPECT_EQ(json::Marshal(RegisterResponse{}),
            R"({"User":{"ID":0,"DisplayName":""},"Login":{"ID":0,"Provider":"","LoginName":"","DisplayName":""},)"
            R"("NodeKeyExpired":false,"MachineAuthorized":false,"AuthURL":"","NodeKeySignature":null,"Error":""})");
}

// A hand-written stream message with the cases that must survive byte for byte.
const std::string kMapResponse =
    R"({"MapSessionHandle":"h1","Seq":4,"Node":{"ID":1,"StableID":"self","Name":"me.net1.","User":5,"Key":")" +
    kKey1 +
    R"(","Addresses":["100.64.0.1/32"],"AllowedIPs":["100.64.0.1/32"],"Hostinfo":{"Hostname":"me"}},)"
    R"("DERPMap":{"Regions":{"1":{"RegionID":1,"RegionCode":"r1","RegionName":"One","Nodes":[]}}},)"
    R"("Peers":[{"ID":2,"StableID":"p2","Name":"peer.net1.","User":5,"Key":")" +
    kKey2 +
    R"(","Addresses":null,"AllowedIPs":[],"Endpoints":["192.0.2.7:41641"],"HomeDERP":1,"Online":true,)"
    R"("CapMap":{"c":null}}],"PeersRemoved":[9],"PeersChangedPatch":[{"NodeID":2,"DERPRegion":3},null],)"
    R"("PeerSeenChange":{"2":true,"3":false},"DNSConfig":{"Resolvers":[{"Addr":"1.1.1.1"}],)"
    R"("Routes":{"corp.example.":null,"lab.example.":[]},"Domains":["net1."],"Proxied":true},)"
    R"("Domain":"net1","CollectServices":false,"PacketFilter":[{"SrcIPs":[],"DstPorts":[{"IP":"*","Ports":{"First":0,"Last":65535}}]}],)"
    R"("PacketFilters":{"*":null,"base":[{"SrcIPs":null}]},"UserProfiles":[{"ID":5,"LoginName":"u@x","DisplayName":"U"}],)"
    R"("Health":["h"],"DisplayMessages":{"*":null,"m1":{"Title":"T","Text":"x","Severity":"low"}},)"
    R"("SSHPolicy":{"rules":null},"ControlTime":"2026-12-31T11:00:00.123456789Z","Debug":{"SleepSeconds":1.5},)"
    R"("ControlDialPlan":{"Candidates":[{"IP":"192.0.2.1","Priority":1}]},)"
    R"("ClientVersion":{"LatestVersion":"1.2"},"DefaultAutoUpdate":true})";

// Null and [] are checked separately for lists, since a decoder that merged them would lose
// meaning and also break the byte comparison. Null entries inside lists and maps must arrive as
// null pointers or null lists under their own position or key.
TEST(MapResponse, GoldenRoundTrip) {
  MapResponse r;
  ASSERT_FALSE(DecodeMapResponse(kMapResponse, r));
  ASSERT_EQ(r.Peers.size(), 1u);
  EXPECT_TRUE(r.Peers[0]->Addresses.IsNil());
  EXPECT_FALSE(r.Peers[0]->AllowedIPs.IsNil());
  EXPECT_TRUE(r.DNSConfig->Routes.at("corp.example.").IsNil());
  EXPECT_FALSE(r.DNSConfig->Routes.at("lab.example.").IsNil());
  EXPECT_TRUE(r.PacketFilters.at("*").IsNil());
  EXPECT_EQ(r.DisplayMessages.at("*"), nullptr);
  EXPECT_FALSE(r.PeerSeenChange.at(NodeID(3)));
  EXPECT_EQ(r.PeersChangedPatch[1], nullptr);
  // A byte comparison works because the literal is compact and follows the member order of the
  // record macros. Reordering members there makes this fail even if no value is lost.
  EXPECT_EQ(EncodeMapResponse(r), kMapResponse);

  // Present-but-empty Peers means no peers; absent means no change.
  MapResponse none, empty;
  ASSERT_FALSE(DecodeMapResponse(R"({"Peers":[]})", empty));
  ASSERT_FALSE(DecodeMapResponse("{}", none));
  EXPECT_FALSE(empty.Peers.IsNil());
  EXPECT_TRUE(none.Peers.IsNil());

  // A clone shares nothing mutable with the source.
  MapResponse c = r.Clone();
  // Each edit below reaches the data by another route: through a pointer, a list inside a list, a
  // map value or a null list. Any storage shared with r would change the text that r gives at the
  // end.
  c.Peers[0]->Endpoints.clear();
  c.Node->Addresses.push_back(platform::net::MustParsePrefix("fd7a::1/128"));
  c.DERPMap->Regions.at(1)->RegionCode = "zz";
  c.DNSConfig->Resolvers[0]->Addr = "8.8.8.8";
  c.DNSConfig->Routes.at("corp.example.").push_back(nullptr);
  c.PacketFilter[0].SrcIPs.push_back("*");
  c.DisplayMessages.at("m1")->Title = "changed";
  c.PeersChangedPatch[0]->DERPRegion = 7;
  EXPECT_EQ(EncodeMapResponse(r), kMapResponse);
}

TEST(MapResponse, HostileInput) {
  // The inputs fail at different depths: a wrong type at the top or in a member, a malformed key,
  // address or time inside a valid structure, and a text that ends early. Among the numbers, 70000
  // is past the 65535 that a port can hold, and the month 13 does not exist.
  for (const char* in : {"[]", R"({"Peers":{}})", R"({"Peers":[{"Key":"nodekey:xyz"}]})",
                         R"({"PeersRemoved":["a"]})", R"({"PeerSeenChange":{"x":true}})",
                         R"({"DNSConfig":{"Nameservers":["1.1.1"]}})", R"({"Seq":1.5})", R"({"Seq":99999999999999999999})",
                         R"({"PacketFilter":[{"DstPorts":[{"Ports":{"First":70000}}]}]})",
                         R"({"PeersChangedPatch":[{"Endpoints":["x"]}]})", R"({"ControlTime":"2026-13-01T00:00:00Z"})",
                         R"({"Node":{"Hostinfo":{"NetInfo":{"DERPLatency":{"1-v4":"slow"}}}}})", "{\"Domain\":\"a", ""}) {
    MapResponse r;
    EXPECT_TRUE(DecodeMapResponse(in, r)) << in;
  }
  // Unknown members are ignored.
  MapResponse r;
  // The unknown member comes first and is nested, so the decoder has to step over its whole value
  // before it reaches Seq.
  EXPECT_FALSE(DecodeMapResponse(R"({"Future":{"x":[1,2]},"Seq":2})", r));
  EXPECT_EQ(r.Seq, 2);
}

TEST(MapRequest, JSON) {
  MapRequest req;
  req.Version = kCurrentCapabilityVersion;
  req.Compress = "zstd";
  req.KeepAlive = true;
  req.Stream = true;
  req.Endpoints = {platform::net::MustParseAddrPort("192.0.2.1:41641")};
  req.EndpointTypes = {EndpointType::EndpointSTUN};
  // Shows which members stay when unset: NodeKey, DiscoKey and Hostinfo. The flags left false,
  // such as ReadOnly, do not appear.
  EXPECT_EQ(json::Marshal(req), R"({"Version":152,"Compress":"zstd","KeepAlive":true,"NodeKey":")" + kZeroKey +
                                    R"(","DiscoKey":"discokey:)" + Hex('0', 64) +
                                    R"(","Stream":true,"Hostinfo":null,"Endpoints":["192.0.2.1:41641"],"EndpointTypes":[2]})");
}

TEST(PeerChange, OptionalMembers) {
  PeerChange pc;
  pc.NodeID = NodeID(4);
  EXPECT_EQ(json::Marshal(pc), R"({"NodeID":4})");
  // Setting an optional is enough to have it written, whatever value it holds. Key is assigned
  // after Online but comes out before it, because the record list decides the order.
  pc.Online = false;
  pc.Key = key::NodePublic();
  EXPECT_EQ(json::Marshal(pc), R"({"NodeID":4,"Key":")" + kZeroKey + R"(","Online":false})");
}

TEST(DisplayMessage, Equal) {
  DisplayMessage a{"T", "x", "high", false, nullptr};
  DisplayMessage b = a;
  EXPECT_TRUE(a.Equal(b));
  // The two actions are separate objects. They first differ in Label alone and then become equal
  // in content, so the later EXPECT_TRUE passes just when Equal looks behind the pointers.
  a.PrimaryAction = std::make_shared<DisplayMessageAction>(DisplayMessageAction{"https://a", "Open"});
  b.PrimaryAction = std::make_shared<DisplayMessageAction>(DisplayMessageAction{"https://a", "Go"});
  EXPECT_FALSE(a.Equal(b));
  b.PrimaryAction->Label = "Open";
  EXPECT_TRUE(a.Equal(b));
  // With the action gone on one side, Equal must return false without dereferencing the null
  // pointer.
  b.PrimaryAction.reset();
  EXPECT_FALSE(a.Equal(b));
}

TEST(AuxRecords, JSON) {
  EXPECT_EQ(json::Marshal(SetDNSRequest{}),
            R"({"Version":0,"NodeKey":")" + kZeroKey + R"(","Name":"","Type":"","Value":""})");
  EXPECT_EQ(json::Marshal(SetDNSResponse{}), "{}");
  EXPECT_EQ(json::Marshal(QueryFeatureRequest{}), "{}");
  EXPECT_EQ(json::Marshal(C2NDebugNetmapResponse{}), R"({"current":null})");
  VKAInitFinishRequest fin;
  // Node IDs become text keys, and "12" is expected before "3", so the output is not in numeric
  // order. The signatures are base64: the bytes 1, 2 give "AQI=" and the byte 3 gives "Aw==".
  fin.Signatures[NodeID(12)] = json::Bytes{1, 2};
  fin.Signatures[NodeID(3)] = json::Bytes{3};
  EXPECT_EQ(json::Marshal(fin), R"({"Version":0,"NodeKey":")" + kZeroKey + R"(","Signatures":{"12":"AQI=","3":"Aw=="}})");
  SetDeviceAttributesRequest attrs;
  // The attribute values have no fixed type: an object with a null inside and a plain string must
  // both be written back as they were read.
  ASSERT_FALSE(json::Unmarshal(R"({"Version":1,"Update":{"a":{"b":[1,null]},"c":"d"}})", attrs));
  EXPECT_EQ(json::Marshal(attrs.Update), R"({"a":{"b":[1,null]},"c":"d"})");
  OverTLSPublicKeyResponse keys;
  EXPECT_TRUE(json::Unmarshal(R"({"publicKey":"nodekey:00"})", keys));
}

}  // namespace
}  // namespace vd::veldcfg
