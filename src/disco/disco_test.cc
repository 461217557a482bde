/*
 * Pins the disco codec to exact bytes written as hex text. Fixed keys, IDs and addresses are
 * defined once as values and once as hex, and the tests combine the two. One test encodes and
 * decodes a sample of every message type, and others check single decoded fields, inputs at the
 * length and version limits, log lines and capture records. A change of the wire layout therefore
 * has to be made in these constants as well.
 */
#include "disco/disco.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/crypto/test_util.h"

namespace vd::disco {
namespace {

using platform::crypto::testing::Hex;
using platform::crypto::testing::ToHex;
using platform::net::MustParseAddrPort;

// byte is a pair of hex digits, so n counts bytes, not characters: Rep("55", 32) is one key.
std::string Rep(std::string_view byte, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += byte;
  return s;
}

// A key of one repeated byte is easy to spot in a hex mismatch, and a different byte for each key
// shows when two have been swapped.
key::DiscoPublic DiscoOf(uint8_t b) {
  std::array<uint8_t, 32> raw;
  raw.fill(b);
  return key::DiscoPublicFromRaw32(raw);
}
key::NodePublic NodeOf(uint8_t b) {
  std::array<uint8_t, 32> raw;
  raw.fill(b);
  return key::NodePublicFromRaw32(raw);
}

// Every byte of the ID differs, so a shifted or reordered copy would show.
const stun::TxID kTx = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
const std::string kTxHex = "000102030405060708090a0b";
const std::string kV4Hex = "00000000000000000000ffff01020304";  // 1.2.3.4 as it travels
const std::string kV6Hex = "20010db8000000000000000000000001";  // 2001:db8::1

// Value form of kRelayEndpointHex; the two must change together. It has one address of each
// family, so both encodings are covered.
UDPRelayEndpoint RelayEndpoint() {
  UDPRelayEndpoint e;
  e.ServerDisco = DiscoOf(0x55);
  e.ClientDisco = {DiscoOf(0x11), DiscoOf(0x33)};
  e.LamportID = 0x0102030405060708;
  e.VNI = 9;
  e.BindLifetime = Duration(5'000'000'000);
  e.SteadyStateLifetime = Duration(300'000'000'000);
  e.AddrPorts = {MustParseAddrPort("1.2.3.4:80"), MustParseAddrPort("[2001:db8::1]:443")};
  return e;
}
// Uses kV4Hex and kV6Hex, which must stay defined above it: namespace-scope objects in one source
// file are initialized from top to bottom. The lifetimes 12a05f200 and 45d964b800 are 5 s and 300
// s in nanoseconds.
const std::string kRelayEndpointHex = Rep("55", 32) + Rep("11", 32) + Rep("33", 32) + "0102030405060708" +
                                      "00000009" + "000000012a05f200" + "00000045d964b800" + kV4Hex + "0050" +
                                      kV6Hex + "01bb";

BindUDPRelayEndpointCommon Bind() {
  BindUDPRelayEndpointCommon b;
  b.VNI = 0xabcdef;
  b.Generation = 7;
  b.RemoteKey = DiscoOf(0x33);
  b.Challenge.fill(0x44);
  return b;
}
// Two string literals cannot be joined with +, so one operand is made a std::string first.
const std::string kBindHex = "00abcdef" + std::string("00000007") + Rep("33", 32) + Rep("44", 32);

// hex is the whole plaintext, including the type and version bytes.
struct Golden {
  std::string name;
  Message msg;
  std::string hex;
};

// One entry or more for each of the nine types, with the variants that change the layout: ping
// with and without key, pong over IPv4 and IPv6. Port 4660 is 0x1234, whose unequal bytes reveal
// the byte order.
std::vector<Golden> Goldens() {
  return {
      {"ping", Ping{kTx, key::NodePublic(), 0}, "0100" + kTxHex},
      {"ping with key and padding", Ping{kTx, NodeOf(0x22), 3}, "0100" + kTxHex + Rep("22", 32) + "000000"},
      {"pong v4", Pong{kTx, MustParseAddrPort("1.2.3.4:4660")}, "0200" + kTxHex + kV4Hex + "1234"},
      {"pong v6", Pong{kTx, MustParseAddrPort("[2001:db8::1]:443")}, "0200" + kTxHex + kV6Hex + "01bb"},
      {"call-me-maybe",
       CallMeMaybe{{MustParseAddrPort("1.2.3.4:80"), MustParseAddrPort("[2001:db8::1]:443")}},
       "0300" + kV4Hex + "0050" + kV6Hex + "01bb"},
      {"bind", BindUDPRelayEndpoint{Bind()}, "0400" + kBindHex},
      {"challenge", BindUDPRelayEndpointChallenge{Bind()}, "0500" + kBindHex},
      {"answer", BindUDPRelayEndpointAnswer{Bind()}, "0600" + kBindHex},
      {"call-me-maybe-via", CallMeMaybeVia{RelayEndpoint()}, "0700" + kRelayEndpointHex},
      {"alloc request", AllocateUDPRelayEndpointRequest{{DiscoOf(0x11), DiscoOf(0x33)}, 0x01020304},
       "0800" + Rep("11", 32) + Rep("33", 32) + "01020304"},
      {"alloc response", AllocateUDPRelayEndpointResponse{2, RelayEndpoint()},
       "0900" + std::string("00000002") + kRelayEndpointHex},
  };
}

std::string Marshal(const Message& m) {
  std::vector<uint8_t> b;
  AppendMarshal(b, m);
  return ToHex(b);
}

// Every message encodes to its bytes, decodes from them to a message that
// encodes the same again, and the encoder appends after what the buffer held.
TEST(DiscoMessage, GoldenBytes) {
  for (const Golden& g : Goldens()) {
    SCOPED_TRACE(g.name);
    EXPECT_EQ(Marshal(g.msg), g.hex);
    // Two hex digits make one byte.
    EXPECT_EQ(MarshalledLen(g.msg), g.hex.size() / 2);

    // Starting with two bytes in the buffer shows that the header and body are placed after them
    // and that they are kept.
    std::vector<uint8_t> b = {0xee, 0xff};
    AppendMarshal(b, g.msg);
    EXPECT_EQ(ToHex(b), "eeff" + g.hex);

    platform::Result<Message> parsed = Parse(Hex(g.hex));
    // An assertion, not an expectation, because the lines below dereference the result.
    ASSERT_TRUE(parsed.ok()) << parsed.error().Message();
    EXPECT_EQ(parsed->index(), g.msg.index());
    // The records define no equality operator, so the decoded message is compared by its
    // alternative and by encoding it again.
    EXPECT_EQ(Marshal(*parsed), g.hex);
  }
}

// What decoding makes of the fields: mapped addresses become IPv4, key and
// padding of pings, the relay endpoint's fields.
TEST(DiscoMessage, DecodedFields) {
  platform::Result<Message> pong = Parse(Hex("0200" + kTxHex + kV4Hex + "1234"));
  ASSERT_TRUE(pong.ok());
  const Pong& p = std::get<Pong>(*pong);
  EXPECT_EQ(p.TxID, kTx);
  // The address traveled as 16 bytes in mapped form and must come back as plain IPv4, or it would
  // not match the same address from elsewhere.
  EXPECT_TRUE(p.Src.Address().Is4());
  EXPECT_EQ(p.Src, MustParseAddrPort("1.2.3.4:4660"));

  // All-zero address bytes are the IPv6 unspecified address, not a missing one.
  platform::Result<Message> unspec = Parse(Hex("0200" + kTxHex + Rep("00", 16) + "0001"));
  ASSERT_TRUE(unspec.ok());
  EXPECT_EQ(std::get<Pong>(*unspec).Src.Address().String(), "::");

  platform::Result<Message> via = Parse(Hex("0700" + kRelayEndpointHex));
  ASSERT_TRUE(via.ok());
  const UDPRelayEndpoint& e = std::get<CallMeMaybeVia>(*via).Endpoint;
  EXPECT_EQ(e.ServerDisco, DiscoOf(0x55));
  EXPECT_EQ(e.ClientDisco[1], DiscoOf(0x33));
  EXPECT_EQ(e.LamportID, 0x0102030405060708u);
  EXPECT_EQ(e.VNI, 9u);
  EXPECT_EQ(e.BindLifetime.Nanoseconds(), 5'000'000'000);
  EXPECT_EQ(e.SteadyStateLifetime.Nanoseconds(), 300'000'000'000);
  // Stops here on a wrong count, before the elements are indexed.
  ASSERT_EQ(e.AddrPorts.size(), 2u);
  EXPECT_EQ(e.AddrPorts[0], MustParseAddrPort("1.2.3.4:80"));
  EXPECT_EQ(e.AddrPorts[1], MustParseAddrPort("[2001:db8::1]:443"));
}

// Plaintexts at the edges of each decoder: what fails with which error, and
// what decodes to what.
TEST(DiscoMessage, ParseEdges) {
  // check may be null when it is enough that the input decodes; it is not run for inputs that must
  // fail.
  struct Case {
    std::string name;
    std::string hex;
    std::string err;  // "" when it decodes
    std::function<void(const Message&)> check;
  };
  // The 124 fixed bytes: three keys (96), then 28 zero bytes for LamportID, VNI and both
  // lifetimes.
  const std::string relayFixed = Rep("55", 32) + Rep("11", 32) + Rep("33", 32) + Rep("00", 28);
  auto pingIs = [](bool zeroKey, int padding) {
    // Captures by value, since the returned lambda is called long after pingIs has returned.
    return [=](const Message& m) {
      const Ping& p = std::get<Ping>(m);
      EXPECT_EQ(p.NodeKey.IsZero(), zeroKey);
      EXPECT_EQ(p.Padding, padding);
    };
  };
  auto callMeMaybeHas = [](size_t n) {
    return [=](const Message& m) { EXPECT_EQ(std::get<CallMeMaybe>(m).MyNumber.size(), n); };
  };
  auto viaHas = [](size_t n) {
    return [=](const Message& m) { EXPECT_EQ(std::get<CallMeMaybeVia>(m).Endpoint.AddrPorts.size(), n); };
  };
  // Lengths in the names count the body without the two header bytes. substr(2) removes one byte,
  // which gives the "of 11" and "of 71" cases. Limits are tried from both sides: a via body fails
  // at 124, decodes at 142, fails at 143 and decodes again at 160. Version cases use a nonzero
  // second byte, which a ping ignores and a call-me-maybe turns into an empty list.
  const std::vector<Case> cases = {
      {"empty", "", "short message", nullptr},
      {"one byte", "01", "short message", nullptr},
      {"type 0", "0000", "unknown message type 0x00", nullptr},
      {"type 10", "0a00" + kTxHex, "unknown message type 0x0a", nullptr},
      {"type ff", "ff00", "unknown message type 0xff", nullptr},
      {"ping header only", "0100", "short message", nullptr},
      {"ping of 11", "0100" + kTxHex.substr(2), "short message", nullptr},
      {"ping of 12", "0100" + kTxHex, "", pingIs(true, 0)},
      {"ping zero key is padding", "0100" + kTxHex + Rep("00", 32) + Rep("00", 10), "", pingIs(true, 42)},
      {"ping key and padding", "0100" + kTxHex + Rep("22", 32) + Rep("00", 10), "", pingIs(false, 10)},
      {"ping of 43 is padding", "0100" + kTxHex + Rep("22", 31), "", pingIs(true, 31)},
      {"ping version ignored", "0107" + kTxHex, "", pingIs(true, 0)},
      {"pong of 29", "0200" + kTxHex + kV4Hex + "12", "short message", nullptr},
      {"pong of 31", "0200" + kTxHex + kV4Hex + "1234ff", "", nullptr},
      {"call-me-maybe empty", "0300", "", callMeMaybeHas(0)},
      {"call-me-maybe of 17", "0300" + kV4Hex + "00", "", callMeMaybeHas(0)},
      {"call-me-maybe version 1", "0301" + kV4Hex + "0050", "", callMeMaybeHas(0)},
      {"call-me-maybe of 36", "0300" + kV4Hex + "0050" + kV6Hex + "0050", "", callMeMaybeHas(2)},
      {"bind of 71", "0400" + kBindHex.substr(2), "short message", nullptr},
      {"answer of 73", "0600" + kBindHex + "ff", "", nullptr},
      {"via of 124", "0700" + relayFixed, "short message", nullptr},
      {"via of 142", "0700" + relayFixed + kV4Hex + "0050", "", viaHas(1)},
      {"via of 143", "0700" + relayFixed + kV4Hex + "0050ff", "short message", nullptr},
      {"via of 160", "0700" + relayFixed + kV4Hex + "0050" + kV6Hex + "0050", "", viaHas(2)},
      {"via version 1", "0701", "", viaHas(0)},
      {"alloc request of 67", "0800" + Rep("11", 67), "short message", nullptr},
      {"alloc request version 1", "0801", "",
       [](const Message& m) {
         EXPECT_TRUE(std::get<AllocateUDPRelayEndpointRequest>(m).ClientDisco[0].IsZero());
       }},
      {"alloc response of 3", "0900" + std::string("000000"), "short message", nullptr},
      {"alloc response without endpoint", "0900" + std::string("00000002"), "short message", nullptr},
      {"alloc response version 1", "0901" + std::string("00000002") + kRelayEndpointHex, "",
       [](const Message& m) {
         const auto& r = std::get<AllocateUDPRelayEndpointResponse>(m);
         // The input carries generation 2 and a complete endpoint, so the zero shows that the
         // version is tested before anything is read.
         EXPECT_EQ(r.Generation, 0u);
         EXPECT_TRUE(r.Endpoint.AddrPorts.empty());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::Result<Message> r = Parse(Hex(c.hex));
    if (!c.err.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Message(), c.err);
      // Equal text is not enough for callers that compare with Is, so the match with the exported
      // error is checked too. Unknown types have no such error, as their text is formatted with
      // the type byte.
      if (c.err == "short message") {
        EXPECT_TRUE(platform::Is(r.error(), ErrShortMessage));
      }
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().Message();
    if (c.check) c.check(*r);
  }
}

TEST(DiscoMessage, Summaries) {
  std::vector<std::pair<Message, std::string>> cases = {
      {Ping{kTx, key::NodePublic(), 42}, "ping tx=000102030405 padding=42"},
      {Pong{kTx, MustParseAddrPort("1.2.3.4:1")}, "pong tx=000102030405"},
      {CallMeMaybe{}, "call-me-maybe"},
      {BindUDPRelayEndpoint{}, "bind-udp-relay-endpoint"},
      {BindUDPRelayEndpointChallenge{}, "bind-udp-relay-endpoint-challenge"},
      {BindUDPRelayEndpointAnswer{}, "bind-udp-relay-endpoint-answer"},
      {CallMeMaybeVia{}, "call-me-maybe-via"},
      {AllocateUDPRelayEndpointRequest{}, "allocate-udp-relay-endpoint-request"},
      {AllocateUDPRelayEndpointResponse{}, "allocate-udp-relay-endpoint-response"},
  };
  // The ID is cut to six bytes in the expected text, and 42 is a padding count, not a length.
  for (const auto& [m, want] : cases) EXPECT_EQ(MessageSummary(m), want);
  EXPECT_EQ(TypeName(Message(CallMeMaybeVia{})), "CallMeMaybeVia");
  // The last alternative has index 8 and type 9, so a record missing from the variant or the enum
  // would shift it.
  EXPECT_EQ(TypeOf(Message(AllocateUDPRelayEndpointResponse{})), MessageType::AllocateUDPRelayEndpointResponse);
}

TEST(DiscoMessage, CaptureRecord) {
  const std::vector<uint8_t> payload = Hex("0100" + kTxHex);
  // Over DERP from region 7.
  EXPECT_EQ(ToHex(ToPCAPFrame(MustParseAddrPort("127.3.3.40:7"), NodeOf(0x22), payload)),
            "01" + Rep("22", 32) + "0700" + "0400" + "7f030328" + "0e00" + "0100" + kTxHex);
  // A socket's IPv6 source with a zone: its bytes follow the address.
  const AddrPort zoned(platform::net::MustParseAddr("fe80::1%eth0"), 0x1234);
  // The address length covers the zone: 16 + 4 bytes of "eth0" is 20, written 1400. The flag stays
  // 00 because the source is not the relay address.
  EXPECT_EQ(ToHex(ToPCAPFrame(zoned, key::NodePublic(), payload)),
            "00" + Rep("00", 32) + "3412" + "1400" + "fe800000000000000000000000000001" + "65746830" + "0e00" +
                "0100" + kTxHex);
  // No address at all.
  EXPECT_EQ(ToHex(ToPCAPFrame(AddrPort(), key::NodePublic(), {})), "00" + Rep("00", 32) + "0000" + "0000" + "0000");
}

}  // namespace
}  // namespace vd::disco
