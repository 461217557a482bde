// NAT-PMP and PCP messages: the bytes of every request, the reply readers'
// cases, and the result-code names.
#include "net/portmapper/pxp.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/fmt/fmt.h"
#include "platform/strings/hex.h"

namespace vd::portmapper {
namespace {

using platform::Millisecond;
using platform::Second;
using platform::net::MustParseAddr;
using platform::net::MustParseAddrPort;

// Hex digits with spaces between groups, for reading.
std::string H(std::string_view spaced) {
  // Drops spaces and keeps the rest as it is, so tables can group digits by message field. The
  // case of the digits stays, which matters where the result is compared as text.
  std::string s;
  for (char c : spaced) {
    if (c != ' ') s += c;
  }
  return s;
}

// Reads two digits at a time after the spaces are gone: "00 80" becomes the bytes 0x00 and 0x80.
// An empty string gives an empty vector, and an odd last digit is dropped because the loop needs a
// full pair. A pair that does not begin with a hex digit makes std::stoi throw, which fails the
// test.
std::vector<uint8_t> Bytes(std::string_view spaced) {
  const std::string h = H(spaced);
  std::vector<uint8_t> b;
  for (size_t i = 0; i + 1 < h.size(); i += 2) b.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return b;
}

// N is deduced from the argument, so request builders that return arrays of different sizes share
// this one helper. Comparing text instead of arrays lets a failed case print both messages
// readably.
template <size_t N>
std::string Hex(const std::array<uint8_t, N>& b) {
  return platform::strings::Hex(std::span<const uint8_t>(b));
}

// The bytes differ from one another and count upwards, so a nonce that is shifted, cut or reversed
// shows in the output. MapAnswer and the expected strings spell out the same twelve bytes and must
// change along with it.
const pcpNonce kNonce = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b};

// Numbers go out in network byte order: port 41641 is a2a9, port 56789 is ddd5 and a lifetime of
// 7200 seconds is 00001c20. A deletion is a mapping request with lifetime 0. The NAT-PMP one still
// carries the external port, while the PCP one sends port 0.
TEST(PxPRequests, GoldenBytes) {
  pmpMapping pmp;
  pmp.internal = MustParseAddrPort("192.168.1.10:41641");
  pmp.external = MustParseAddrPort("203.0.113.7:56789");
  pcpMapping pcp4;
  pcp4.internal = MustParseAddrPort("192.168.1.10:41641");
  pcp4.external = MustParseAddrPort("203.0.113.7:56789");
  pcp4.nonce = kNonce;
  pcpMapping pcp6 = pcp4;
  pcp6.external = MustParseAddrPort("[2001:db8::7]:56789");

  const std::string mapped10 = "00000000 00000000 0000ffff c0a8010a";  // ::ffff:192.168.1.10
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  } cases[] = {
      {"pmp public address", Hex(buildPMPRequestPublicAddr()), "0000"},
      {"pmp map, new", Hex(buildPMPRequestMapping(41641, 0, 7200)), "0001 0000 a2a9 0000 00001c20"},
      {"pmp map, renewal", Hex(buildPMPRequestMapping(41641, 56789, 7200)), "0001 0000 a2a9 ddd5 00001c20"},
      {"pmp delete", Hex(pmp.deleteRequest()), "0001 0000 a2a9 ddd5 00000000"},
      {"pcp announce", Hex(buildPCPAnnounceRequest(MustParseAddr("192.168.1.10"))), "0200 0000 00000000" + mapped10},
      {"pcp map, new",
       Hex(buildPCPRequestMappingPacket(MustParseAddr("192.168.1.10"), 41641, 0, 7200, MustParseAddr("0.0.0.0"),
                                        kNonce)),
       "0201 0000 00001c20" + mapped10 + "101112131415161718191a1b 11 000000 a2a9 0000" +
           "00000000 00000000 0000ffff 00000000"},
      {"pcp map, renewal",
       Hex(buildPCPRequestMappingPacket(MustParseAddr("192.168.1.10"), 41641, 56789, 7200, MustParseAddr("0.0.0.0"),
                                        kNonce)),
       "0201 0000 00001c20" + mapped10 + "101112131415161718191a1b 11 000000 a2a9 ddd5" +
           "00000000 00000000 0000ffff 00000000"},
      {"pcp delete, IPv4 external", Hex(pcp4.deleteRequest()),
       "0201 0000 00000000" + mapped10 + "101112131415161718191a1b 11 000000 a2a9 0000" +
           "00000000 00000000 0000ffff 00000000"},
      {"pcp delete, IPv6 external", Hex(pcp6.deleteRequest()),
       "0201 0000 00000000" + mapped10 + "101112131415161718191a1b 11 000000 a2a9 0000" +
           "00000000 00000000 00000000 00000000"},
  };
  // The expected side goes through H because its groups are spaced for reading; the built side
  // comes out without spaces.
  for (const Case& c : cases) EXPECT_EQ(c.got, H(c.want)) << c.name;
}

// There are three outcomes: accepted, refused with nothing read, and refused with the header kept.
// The last is why ok and the response are checked separately: a public address answer of 13 bytes
// fails, yet still yields opcode 128, code 3 and epoch 42 (0x2a). A nonzero result code alone does
// not make an answer unreadable, so the failure case expects ok.
TEST(PxPReplies, NATPMP) {
  struct Case {
    const char* name;
    std::string bytes;
    bool ok;
    pmpResponse want;
  } cases[] = {
      {"public address", "00 80 0000 0000002a cb007107", true,
       {.OpCode = 128, .SecondsSinceEpoch = 42, .PublicAddr = MustParseAddr("203.0.113.7")}},
      {"public address 0.0.0.0 is none", "00 80 0000 0000002a 00000000", true, {.OpCode = 128, .SecondsSinceEpoch = 42}},
      {"public address, 13 bytes: header kept", "00 80 0003 0000002a cb007107 00", false,
       {.OpCode = 128, .ResultCode = {3}, .SecondsSinceEpoch = 42}},
      {"mapping", "00 81 0000 00000009 a2a9 ddd5 00000e10", true,
       {.OpCode = 129, .SecondsSinceEpoch = 9, .MappingValidSeconds = 3600, .InternalPort = 41641, .ExternalPort = 56789}},
      {"mapping, 15 bytes: header kept", "00 81 0002 00000009 a2a9 ddd5 000e10", false,
       {.OpCode = 129, .ResultCode = {2}, .SecondsSinceEpoch = 9}},
      {"TCP mapping answer: header only", "00 82 0000 00000009 a2a9 ddd5 00000e10 ffff", true,
       {.OpCode = 130, .SecondsSinceEpoch = 9}},
      {"failure code", "00 80 0004 00000001 00000000", true,
       {.OpCode = 128, .ResultCode = {4}, .SecondsSinceEpoch = 1}},
      {"11 bytes", "00 80 0000 0000002a cb0071", false, {}},
      {"another version", "01 80 0000 0000002a cb007107", false, {}},
      {"empty", "", false, {}},
  };
  for (const Case& c : cases) {
    // The bytes need a variable of their own because the reader takes a view of them, not a
    // vector.
    const auto b = Bytes(c.bytes);
    auto [got, ok] = parsePMPResponse(b);
    EXPECT_EQ(ok, c.ok) << c.name;
    EXPECT_EQ(got, c.want) << c.name << ": " << got.String();
  }
}

// The header is 24 bytes: 23 are refused, and 25 are accepted with the extra byte ignored. The
// opcode keeps its reply bit, so an ANNOUNCE answer reads as 0x80 and a MAP answer as 0x81. A
// refused header leaves the response at its defaults.
TEST(PxPReplies, PCPHeader) {
  struct Case {
    const char* name;
    std::string bytes;
    bool ok;
    pcpResponse want;
  } cases[] = {
      {"announce answer", "02 80 00 00 00000000 00000007 000000000000000000000000", true,
       {.OpCode = 0x80, .Epoch = 7}},
      {"not authorized", "02 80 00 02 00000000 00000007 000000000000000000000000", true,
       {.OpCode = 0x80, .ResultCode = {2}, .Epoch = 7}},
      {"map answer, longer", "02 81 00 00 00000e10 00000007 000000000000000000000000 ff", true,
       {.OpCode = 0x81, .Lifetime = 3600, .Epoch = 7}},
      {"23 bytes", "02 80 00 00 00000000 00000007 0000000000000000000000", false, {}},
      {"NAT-PMP version", "00 80 00 00 00000000 00000007 000000000000000000000000", false, {}},
  };
  for (const Case& c : cases) {
    const auto b = Bytes(c.bytes);
    auto [got, ok] = parsePCPResponse(b);
    EXPECT_EQ(ok, c.ok) << c.name;
    EXPECT_EQ(got, c.want) << c.name << ": " << got.String();
  }
}

// A MAP answer of 60 bytes: result, lifetime, epoch and the assigned
// external address in 16 bytes.
std::string MapAnswer(std::string_view op, std::string_view result, std::string_view lifetime, std::string_view addr16) {
  // The arguments are hex digits without spaces and must have fixed widths: two for op and result,
  // eight for lifetime, 32 for addr16. Another width shifts the fields after it and changes the
  // total of 120 digits. The epoch is always 5, the internal port a2a9 and the external port ddd5,
  // values the test below relies on.
  return std::string("02") + std::string(op) + "00" + std::string(result) + std::string(lifetime) + "00000005" +
         "000000000000000000000000" + "101112131415161718191a1b" + "11000000" + "a2a9" + "ddd5" + std::string(addr16);
}

// Renewal is due at half the lifetime and expiry at its end: 0xe10 is 3600 seconds, so renewal
// comes after 1800. A lifetime of 1 shows that the halving keeps fractions, with renewal after 500
// ms instead of 0 or 1 second. The cut answer takes 118 digits, which is 59 bytes, one short of a
// MAP answer.
TEST(PxPReplies, PCPMap) {
  const Time now = Time::Date(2026, 1, 1);
  const std::string v4 = "00000000000000000000ffffcb007107";
  struct Case {
    const char* name;
    std::string bytes;
    std::string err;  // empty: accepted
    AddrPort external;
    Duration renew;
  } cases[] = {
      {"accepted", MapAnswer("81", "00", "00000e10", v4), "", MustParseAddrPort("203.0.113.7:56789"), 1800 * Second},
      {"ANNOUNCE opcode, otherwise well formed", MapAnswer("80", "00", "00000e10", v4), "",
       MustParseAddrPort("203.0.113.7:56789"), 1800 * Second},
      {"IPv6 external", MapAnswer("81", "00", "00000e10", "20010db8000000000000000000000007"), "",
       MustParseAddrPort("[2001:db8::7]:56789"), 1800 * Second},
      {"lifetime 1: renewal half a second on", MapAnswer("81", "00", "00000001", v4), "",
       MustParseAddrPort("203.0.113.7:56789"), 500 * Millisecond},
      {"59 bytes, result 0", MapAnswer("81", "00", "00000e10", v4).substr(0, 118),
       "Does not appear to be PCP MAP response", {}, {}},
      {"another version", "03" + MapAnswer("81", "00", "00000e10", v4).substr(2), "Invalid PCP common header", {}, {}},
      {"not authorized", MapAnswer("81", "02", "00000e10", v4), "PCP is implemented but not enabled in the router", {},
       {}},
      {"other code", MapAnswer("81", "08", "00000e10", v4), "PCP response not ok, code 8", {}, {}},
  };
  for (const Case& c : cases) {
    auto m = parsePCPMapResponse(Bytes(c.bytes), now);
    // A refused answer has no mapping to inspect, so the loop moves on once the message matches.
    if (!c.err.empty()) {
      ASSERT_FALSE(m) << c.name;
      EXPECT_EQ(m.error().Message(), c.err) << c.name;
      continue;
    }
    ASSERT_TRUE(m) << c.name << ": " << m.error().Message();
    EXPECT_EQ(m->External(), c.external) << c.name;
    EXPECT_EQ(m->RenewAfter(), now.Add(c.renew)) << c.name;
    // The table stores the renewal delay alone; the whole lifetime is twice that, for instance 2 *
    // 500 ms for the lifetime of 1 second.
    EXPECT_EQ(m->GoodUntil(), now.Add(2 * c.renew)) << c.name;
    EXPECT_EQ(m->epoch, 5u) << c.name;
    EXPECT_EQ(m->nonce, kNonce) << c.name;
  }
}

// A code without a name prints its type and number, up to the largest value of its field: 65535
// for the 16-bit NAT-PMP code and 255 for the 8-bit PCP code. The two tables are separate: code 1
// has a name in NAT-PMP and none here in PCP.
TEST(PxPResultCodes, Names) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {pmpResultCode{0}.String(), "OK"},
      {pmpResultCode{1}.String(), "UnsupportedVersion"},
      {pmpResultCode{2}.String(), "NotAuthorized"},
      {pmpResultCode{3}.String(), "NetworkFailure"},
      {pmpResultCode{4}.String(), "OutOfResources"},
      {pmpResultCode{5}.String(), "UnsupportedOpcode"},
      {pmpResultCode{6}.String(), "pmpResultCode(6)"},
      {pmpResultCode{65535}.String(), "pmpResultCode(65535)"},
      {pcpResultCode{0}.String(), "OK"},
      {pcpResultCode{1}.String(), "pcpResultCode(1)"},
      {pcpResultCode{2}.String(), "NotAuthorized"},
      {pcpResultCode{12}.String(), "AddressMismatch"},
      {pcpResultCode{255}.String(), "pcpResultCode(255)"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

// The times are printed as Unix seconds, so FromUnix(1000) must read 1000. The two lines end
// differently: NAT-PMP shows the gateway's epoch, PCP the nonce in hex.
TEST(PxPMappings, DebugLines) {
  pmpMapping pmp;
  pmp.gw = MustParseAddrPort("192.168.1.1:5351");
  pmp.internal = MustParseAddrPort("192.168.1.10:41641");
  pmp.external = MustParseAddrPort("203.0.113.7:56789");
  pmp.renewAfter = Time::FromUnix(1000);
  pmp.goodUntil = Time::FromUnix(2000);
  pmp.epoch = 7;
  EXPECT_EQ(pmp.MappingDebug(),
            "pmpMapping{gw:192.168.1.1:5351, external:203.0.113.7:56789, internal:192.168.1.10:41641, "
            "renewAfter:1000, goodUntil:2000, epoch:7}");
  pcpMapping pcp;
  pcp.gw = pmp.gw;
  pcp.internal = pmp.internal;
  pcp.external = pmp.external;
  pcp.renewAfter = pmp.renewAfter;
  pcp.goodUntil = pmp.goodUntil;
  pcp.nonce = kNonce;
  EXPECT_EQ(pcp.MappingDebug(),
            "pcpMapping{gw:192.168.1.1:5351, external:203.0.113.7:56789, internal:192.168.1.10:41641, "
            "renewAfter:1000, goodUntil:2000, nonce:101112131415161718191a1b}");
  EXPECT_EQ(pmp.MappingType(), "pmp");
  EXPECT_EQ(pcp.MappingType(), "pcp");
}

}  // namespace
}  // namespace vd::portmapper
