/*
 * These tests pin down how a StatusBuilder gathers peers, users and addresses into a Status, and
 * the exact JSON that the status, ping and lock records produce. The builder tests add several
 * contributions under one key, then read the merged entry from the snapshot that Status() returns;
 * taking that snapshot also closes the builder. The JSON tests compare literal text, so field
 * order, null against empty, and omitted fields are all part of what they hold fixed. Most then
 * parse the text into a fresh value and compare it with the source, by its text, by equality or by
 * single fields.
 */
#include "ipn/ipnstate/ipnstate.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/log/log.h"
#include "platform/log/bug.h"
#include "veldcfg/derpmap.h"

namespace vd::ipnstate {
namespace {

// Builds a key from its text form by repeating one character 64 times, so c has to be a hex digit.
// The same character gives an equal key, which is how the tests below address one peer several
// times.
key::NodePublic Key(char c) {
  key::NodePublic k;
  EXPECT_FALSE(k.UnmarshalText("nodekey:" + std::string(64, c)));
  return k;
}

TEST(StatusBuilder, MergesContributions) {
  StatusBuilder sb;
  auto first = std::make_shared<PeerStatus>();
  first->RxBytes = 10;
  first->Online = true;
  first->HostName = "h";
  first->Location = std::make_shared<veldcfg::Location>();
  first->Tags = std::make_shared<json::List<std::string>>(json::List<std::string>{"tag:a"});
  sb.AddPeer(Key('1'), first);

  auto second = std::make_shared<PeerStatus>();
  second->Online = false;
  second->CurAddr = "192.0.2.1:41641";
  second->Addrs = json::List<std::string>::Empty();
  second->Tags = std::make_shared<json::List<std::string>>();  // a view without a list
  second->KeyExpiry = platform::Time::FromUnix(5);
  sb.AddPeer(Key('1'), second);

  auto third = std::make_shared<PeerStatus>();
  third->TxBytes = 3;
  third->RxBytes = 20;
  sb.AddPeer(Key('1'), third);

  Status st = sb.Status();
  const PeerStatus& e = *st.Peer.at(Key('1'));
  EXPECT_EQ(e.PublicKey, Key('1'));
  // The counter is replaced, not summed: 10, then an unset 0, then 20 gives 20 and not 30. TxBytes
  // comes from the third contribution alone.
  EXPECT_EQ(e.RxBytes, 20);
  EXPECT_EQ(e.TxBytes, 3);
  EXPECT_TRUE(e.Online) << "a later false never clears";
  EXPECT_EQ(e.HostName, "h");
  EXPECT_EQ(e.CurAddr, "192.0.2.1:41641");
  EXPECT_FALSE(e.Addrs.IsNil()) << "a present empty list overwrites";
  // The second contribution's Tags pointer is set but holds no list, so it must not displace
  // "tag:a" from the first. Addrs above differs in that its list is present and merely empty.
  EXPECT_TRUE(e.IsTagged());
  EXPECT_EQ(e.Location, nullptr) << "the last contribution's location wins, also when absent";
  // Only the second contribution sets an expiry; the third, which has none, must leave it in
  // place.
  ASSERT_TRUE(e.KeyExpiry);

  // A zero counter counts as "nothing to say": the second, blank contribution leaves the 10 alone.
  StatusBuilder zero;
  auto a = std::make_shared<PeerStatus>();
  a->RxBytes = 10;
  zero.AddPeer(Key('2'), a);
  zero.AddPeer(Key('2'), std::make_shared<PeerStatus>());
  EXPECT_EQ(zero.Status().Peer.at(Key('2'))->RxBytes, 10);

  PeerStatus untagged;
  untagged.Tags = std::make_shared<json::List<std::string>>(json::List<std::string>::Empty());
  EXPECT_FALSE(untagged.IsTagged());
  // The death test runs the call in a child process and matches the text against what that process
  // writes to stderr.
  EXPECT_DEATH(StatusBuilder().AddPeer(Key('3'), nullptr), "nil PeerStatus");
}

TEST(StatusBuilder, LockedDropsAdditions) {
  std::vector<std::string> lines;
  // The sink captures lines by reference, so it has to be removed before this test returns. That
  // happens ahead of the first ASSERT, which could otherwise leave early with the sink still set.
  platform::log::SetOutput([&](std::string_view l) { lines.emplace_back(l); });
  StatusBuilder sb;
  sb.AddVeldrosinIP(platform::net::MustParseAddr("100.64.0.1"));
  veldcfg::UserProfile up{veldcfg::UserID(1), "u", "U", "", {"g"}};
  sb.AddUser(veldcfg::UserID(1), up);
  // Taking the status locks the builder. Each of the three additions that follow is dropped and
  // leaves one log line, in call order.
  Status st = sb.Status();
  platform::log::ExpectBugs expect_bugs;  // a caller's bug, driven on purpose
  sb.AddPeer(Key('1'), std::make_shared<PeerStatus>());
  sb.AddUser(veldcfg::UserID(2), up);
  sb.AddVeldrosinIP(platform::net::MustParseAddr("100.64.0.2"));
  platform::log::SetOutput(nullptr);
  EXPECT_EQ(st.VeldrosinIPs.size(), 1u);
  EXPECT_EQ(st.User.size(), 1u);
  // Fatal on purpose, since the checks below index lines[0] to lines[2].
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("[unexpected] ipnstate: AddPeer after Locked"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("[unexpected] ipnstate: AddUser after Locked"), std::string::npos);
  EXPECT_NE(lines[2].find("[unexpected] ipnstate: AddIP after Locked"), std::string::npos);
}

TEST(Status, JSON) {
  Status st;
  st.BackendState = "Running";
  // A default Status still writes every field listed here. Unset lists, maps and pointers come out
  // as null, not as [] or {}.
  EXPECT_EQ(json::Marshal(st),
            R"({"Version":"","TUN":false,"BackendState":"Running","AuthURL":"","VeldrosinIPs":null,"Self":null,)"
            R"("Health":null,"VeldDNSSuffix":"","CurrentVeldnet":null,"CertDomains":null,"ExtraRecords":null,)"
            R"("Peer":null,"User":null,"ClientVersion":null})");
  StatusBuilder sb;
  auto p = std::make_shared<PeerStatus>();
  p->DNSName = "peer.net1.";
  p->AllowedIPs = std::make_shared<json::List<platform::net::Prefix>>(
      json::List<platform::net::Prefix>{platform::net::MustParsePrefix("100.64.0.2/32")});
  p->Protocol = "wg-v1";
  sb.AddPeer(Key('a'), p);
  sb.AddUser(veldcfg::UserID(7), veldcfg::UserProfile{veldcfg::UserID(7), "u@x", "U", "", {}});
  sb.MutateSelfStatus([](PeerStatus& self) { self.HostName = "me"; });
  Status full = sb.Status();
  std::string js = json::Marshal(full);
  Status back;
  ASSERT_FALSE(json::Unmarshal(js, back));
  // Comparing the re-marshalled text covers the whole tree at once: a value lost while parsing
  // would change the second text.
  EXPECT_EQ(json::Marshal(back), js);
  EXPECT_NE(js.find(R"("Peer":{"nodekey:)" + std::string(64, 'a') + R"(":{"ID":"","NodeID":0,"PublicKey":"nodekey:)"),
            std::string::npos)
      << js;
  EXPECT_NE(js.find(R"("AllowedIPs":["100.64.0.2/32"],"Addrs":null)"), std::string::npos) << js;
  EXPECT_NE(js.find(R"("Protocol":"wg-v1","Active":false)"), std::string::npos) << js;
  // JSON object keys are strings, so user 7 is filed under "7" while its ID stays a number. The
  // profile's empty trailing fields are left out.
  EXPECT_NE(js.find(R"("User":{"7":{"ID":7,"LoginName":"u@x","DisplayName":"U"}})"), std::string::npos) << js;
  // A time that was never set is written as the year 1 instead of being omitted.
  EXPECT_NE(js.find(R"("LastWrite":"0001-01-01T00:00:00Z")"), std::string::npos);
}

// AltSharerUserID is left out when zero and written once a sharer is known.
TEST(PeerStatus, AltSharerOmittedWhenZero) {
  PeerStatus p;
  p.UserID = veldcfg::UserID(3);
  std::string js = json::Marshal(p);
  EXPECT_EQ(js.find("AltSharerUserID"), std::string::npos) << js;
  // The fragment has VeldrosinIPs directly after UserID, so it fixes the neighbouring fields as
  // well as the gap.
  EXPECT_NE(js.find(R"("UserID":3,"VeldrosinIPs":null)"), std::string::npos) << js;
  p.AltSharerUserID = veldcfg::UserID(9);
  js = json::Marshal(p);
  EXPECT_NE(js.find(R"("UserID":3,"AltSharerUserID":9,"VeldrosinIPs":null)"), std::string::npos) << js;
  PeerStatus back;
  ASSERT_FALSE(json::Unmarshal(js, back));
  EXPECT_EQ(back.AltSharerUserID, veldcfg::UserID(9));
}

TEST(VKARecords, JSON) {
  VeldnetLockUpdate u;
  u.Hash[0] = 255;
  u.Change = "add-key";
  u.Raw = json::Bytes{1};
  std::string js = json::Marshal(u);
  // The hash is an array of numbers, not base64. The 14 characters compared are the 9 of {"Hash":[
  // and the 5 of 255,0.
  EXPECT_EQ(js.substr(0, 14), R"({"Hash":[255,0)");
  // Raw, in contrast, is base64: the single byte 1 becomes "AQ==".
  EXPECT_NE(js.find(R"(],"Change":"add-key","Raw":"AQ=="})"), std::string::npos) << js;
  VeldnetLockUpdate back;
  ASSERT_FALSE(json::Unmarshal(js, back));
  EXPECT_EQ(back, u);
  EXPECT_EQ(json::Marshal(VKAKey{}), R"({"Kind":"","Key":"nlpub:)" + std::string(64, '0') +
                                         R"(","Metadata":null,"Votes":0})");
}

// Region IDs reach 2^53-1: the ping result carries them whole both ways.
TEST(VKAPeer, CloneCopiesAddressesAndSignatureChain) {
  VKAPeer p;
  p.Name = "peer";
  p.VeldrosinIPs = {platform::net::MustParseAddr("100.64.0.2")};
  p.NodeKeySignature.SigKind = vka::SigKind::SigRotation;
  p.NodeKeySignature.Signature = json::Bytes{1, 2};
  p.NodeKeySignature.Nested = std::make_shared<vka::NodeKeySignature>();
  p.NodeKeySignature.Nested->SigKind = vka::SigKind::SigDirect;
  p.NodeKeySignature.Nested->KeyID = json::Bytes{7};

  VKAPeer c = p.Clone();
  // Equality goes by content: it holds although the two Nested pointers differ, as checked below.
  EXPECT_TRUE(c == p);
  ASSERT_TRUE(c.NodeKeySignature.Nested);
  EXPECT_NE(c.NodeKeySignature.Nested.get(), p.NodeKeySignature.Nested.get());
  // Nested is a shared pointer, so a memberwise copy would let this write reach the original. The
  // clone is changed in the chain, the signature and the address list, and p must keep 7, 1 and
  // 100.64.0.2.
  c.NodeKeySignature.Nested->KeyID[0] = 8;
  c.NodeKeySignature.Signature[0] = 9;
  c.VeldrosinIPs[0] = platform::net::MustParseAddr("100.64.0.3");
  EXPECT_EQ(p.NodeKeySignature.Nested->KeyID[0], 7);
  EXPECT_EQ(p.NodeKeySignature.Signature[0], 1);
  EXPECT_EQ(p.VeldrosinIPs[0].String(), "100.64.0.2");
  EXPECT_FALSE(c == p);
}

TEST(VeldnetLockStatus, JSON) {
  const std::string zero_key = std::string(64, '0');
  VeldnetLockStatus st;
  EXPECT_EQ(json::Marshal(st), R"({"Enabled":false,"Head":null,"PublicKey":"nlpub:)" + zero_key +
                                   R"(","NodeKey":null,"NodeKeySigned":false,"NodeKeySignature":null,)"
                                   R"("TrustedKeys":null,"VisiblePeers":null,"FilteredPeers":null,"StateID":0})");
  st.Enabled = true;
  // Head is optional: null in the text above while absent, an array of numbers once present. Only
  // its last element is set, hence the ",0,5]" looked for below.
  st.Head.emplace();
  (*st.Head)[31] = 5;
  st.NodeKeySignature = std::make_shared<vka::NodeKeySignature>();
  st.NodeKeySignature->SigKind = vka::SigKind::SigDirect;
  // The two bytes 'n' and 'p' encode to "bnA=" in base64.
  st.NodeKeySignature->Pubkey = json::Bytes{'n', 'p'};
  auto peer = std::make_shared<VKAPeer>();
  peer->ID = veldcfg::NodeID(4);
  st.FilteredPeers = {peer};
  // This is 2^64-1. Parsing it through a double would round it to 2^64, so the round trip shows
  // that the ID stays an integer.
  st.StateID = 18446744073709551615u;
  std::string js = json::Marshal(st);
  EXPECT_NE(js.find(R"("Head":[0,)"), std::string::npos) << js;
  EXPECT_NE(js.find(R"(,0,5],"PublicKey")"), std::string::npos) << js;
  EXPECT_NE(js.find(R"("NodeKeySignature":{"SigKind":1,"Pubkey":"bnA=","KeyID":null,"Signature":null,)"
                    R"("Nested":null,"WrappingPubkey":null})"),
            std::string::npos)
      << js;
  EXPECT_NE(js.find(R"("FilteredPeers":[{"Name":"","ID":4,"StableID":"")"), std::string::npos) << js;
  EXPECT_NE(js.find(R"("StateID":18446744073709551615})"), std::string::npos) << js;
  VeldnetLockStatus back;
  ASSERT_FALSE(json::Unmarshal(js, back));
  EXPECT_EQ(json::Marshal(back), js);
  EXPECT_TRUE(back == st);
}

TEST(PingResult, LargeRegionID) {
  PingResult r;
  r.DERPRegionID = veldcfg::kMaxDERPRegionID;
  std::string js = json::Marshal(r);
  // 9007199254740991 is 2^53-1, the end of the range in which a double holds each integer exactly.
  EXPECT_NE(js.find(R"("DERPRegionID":9007199254740991,)"), std::string::npos) << js;
  PingResult back;
  ASSERT_FALSE(json::Unmarshal(js, back));
  EXPECT_EQ(back.DERPRegionID, veldcfg::kMaxDERPRegionID);
  EXPECT_EQ(back.ToPingResponse("disco").DERPRegionID, veldcfg::kMaxDERPRegionID);
}

TEST(PingResult, ToPingResponse) {
  PingResult r{"100.64.0.2", "100.64.0.2", "peer", "", 0.25, "192.0.2.1:41641", "", 0, "", 51000, "http://x", true};
  veldcfg::PingResponse resp = r.ToPingResponse("disco");
  EXPECT_EQ(json::Marshal(resp),
            R"({"Type":"disco","IP":"100.64.0.2","NodeIP":"100.64.0.2","NodeName":"peer","LatencySeconds":0.25,)"
            R"("Endpoint":"192.0.2.1:41641","PeerAPIPort":51000,"IsLocalIP":true})");
}

}  // namespace
}  // namespace vd::ipnstate
