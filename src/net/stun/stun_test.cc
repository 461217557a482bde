/*
 * Checks the STUN encoders and parsers against byte strings: golden ones from RFC 5769 or an
 * independent computation, and ones built here and then damaged in one place. Msg lays out a
 * message from a list of attributes, and WithFingerprint closes it with a matching CRC, so a row
 * can break one rule while the rest stays valid. Tables of named rows then state the error,
 * transaction ID and address expected. The damaging edits use fixed byte offsets: type at 0,
 * length at 2, cookie at 4, transaction ID at 8, attributes from 20.
 */
#include "net/stun/stun.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/stun/crc32.h"
#include "platform/net/addr.h"

namespace vd::stun {
namespace {

using platform::net::MustParseAddrPort;
using Bytes = std::vector<uint8_t>;

// Two digits make one byte, so "0a1" gives just 0x0a: the loop stops when no full pair is left.
// std::stoi throws on a pair that doesn't start with a hex digit.
Bytes FromHex(std::string_view hex) {
  Bytes b;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) b.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return b;
}

// The value is held unpadded; Msg adds the padding and takes the attribute's length from
// value.size().
struct Attr {
  uint16_t type;
  Bytes value;
};

// A message of the given type: header (length over the attributes), then
// each attribute with its padding.
Bytes Msg(uint16_t type, const TxID& tx, const std::vector<Attr>& attrs) {
  Bytes body;
  for (const Attr& a : attrs) {
    body.push_back(static_cast<uint8_t>(a.type >> 8));
    body.push_back(static_cast<uint8_t>(a.type));
    // The attribute's own length leaves out the padding, while the header's length counts it. A
    // value of one byte gives length 1 here, but the four head bytes, the value and three zeros
    // make 8 in the header. The padding loop can test body.size() because body starts empty and
    // each round ends on a multiple of 4.
    body.push_back(static_cast<uint8_t>(a.value.size() >> 8));
    body.push_back(static_cast<uint8_t>(a.value.size()));
    body.insert(body.end(), a.value.begin(), a.value.end());
    while (body.size() % 4) body.push_back(0);
  }
  // The body is built first because its final size goes into the header. That length covers the
  // body alone, not the 20 header bytes.
  Bytes b = {static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), static_cast<uint8_t>(body.size() >> 8),
             static_cast<uint8_t>(body.size()), 0x21, 0x12, 0xA4, 0x42};
  b.insert(b.end(), tx.begin(), tx.end());
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

// No byte is zero, so an ID that was parsed can't be mistaken for the empty TxID{} that some
// errors return.
const TxID kTx = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
// 192.0.2.1:32853 in the plain and the XOR form (XOR with kTx is irrelevant
// for IPv4).
const Bytes kPlainV4 = {0x00, 0x01, 0x80, 0x55, 192, 0, 2, 1};
// The port is XORed with the first two cookie bytes, 0x8055 ^ 0x2112 = 0xa147, and the address
// with all four: 192 ^ 0x21 = 0xe1, 0 ^ 0x12 = 0x12, 2 ^ 0xa4 = 0xa6, 1 ^ 0x42 = 0x43.
const Bytes kXorV4 = {0x00, 0x01, 0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43};
// 198.51.100.7:1000, plain.
const Bytes kOtherPlainV4 = {0x00, 0x01, 0x03, 0xe8, 198, 51, 100, 7};

// Length 0x14 is 20: 12 bytes of SOFTWARE plus 8 of FINGERPRINT. The CRC covers the header and
// SOFTWARE, 20 + 12 = 32 bytes, with that length already in place.
TEST(Request, GoldenBytesForZeroTxID) {
  RequestBytes req = Request(TxID{});
  // The fingerprint is the CRC-32 of the first 32 bytes XOR 0x5354554E, as
  // an independent implementation (zlib) computes it.
  EXPECT_EQ(Bytes(req.begin(), req.end()),
            FromHex("000100142112a442000000000000000000000000"
                    "8022000876656c646e6f6465"
                    "80280004fc57be0e"));
  BindingRequest got = ParseBindingRequest(req);
  ASSERT_FALSE(got.err) << got.err.Message();
  EXPECT_EQ(got.tx, TxID{});

  // A second ID shows that it reaches both the header and the fingerprint, since
  // ParseBindingRequest checks the CRC against the bytes it is given.
  RequestBytes req2 = Request(kTx);
  got = ParseBindingRequest(req2);
  ASSERT_FALSE(got.err) << got.err.Message();
  EXPECT_EQ(got.tx, kTx);
}

// SOFTWARE is 11 bytes long and padded with 0x20 rather than zero, so the parser must step over
// padding without judging its value. ParseResponse takes no key, so MESSAGE-INTEGRITY is just one
// more attribute to pass on the way to the end.
TEST(ParseResponse, XorMappedGoldenBothFamilies) {
  // The sample responses of RFC 5769 (sections 2.2 and 2.3): SOFTWARE with
  // padding, XOR-MAPPED-ADDRESS, MESSAGE-INTEGRITY and FINGERPRINT.
  const Bytes v4 = FromHex(
      "0101003c2112a442b7e7a701bc34d686fa87dfae"
      "8022000b7465737420766563746f7220"
      "002000080001a147e112a643"
      "000800142b91f599fd9e90c38c7489f92af9ba53f06be7d7"
      "80280004c07d4c96");
  const Bytes v6 = FromHex(
      "010100482112a442b7e7a701bc34d686fa87dfae"
      "8022000b7465737420766563746f7220"
      "002000140002a1470113a9faa5d3f179bc25f4b5bed2b9d9"
      "00080014a382954e4be67bf11784c97c8292c275bfe3ed41"
      "80280004c8fb0b4c");
  const TxID tx = {0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};
  struct Case {
    const Bytes& msg;
    const char* want;
  } cases[] = {
      {v4, "192.0.2.1:32853"},
      {v6, "[2001:db8:1234:5678:11:2233:4455:6677]:32853"},
  };
  for (const Case& c : cases) {
    Response r = ParseResponse(c.msg);
    ASSERT_FALSE(r.err) << c.want << ": " << r.err.Message();
    EXPECT_EQ(r.tx, tx);
    EXPECT_EQ(r.addr, MustParseAddrPort(c.want));
  }
}

// An XOR address wins over a plain one wherever it stands and under either code. The plain rival
// holds a different address, so picking the wrong attribute shows up in the result.
TEST(ParseResponse, AddressChoice) {
  // An IPv4-mapped IPv6 address, XORed: ::ffff:10.1.2.3 port 4000.
  Bytes mapped6 = {0x00, 0x02, 0x0f ^ 0x21, 0xa0 ^ 0x12, 0x21, 0x12, 0xA4, 0x42};
  // The loop adds address bytes 4 to 15; the first four are zero, so after the XOR they are the
  // cookie itself, as written above. Bytes 10 and 11 are 0xff and the last four 10, 1, 2, 3, each
  // XORed with the transaction ID: at i = 8 that is 10 ^ 9 = 3. Port 4000 is 0x0fa0 and goes out
  // as 0x2eb2.
  for (uint8_t i = 0; i < 12; ++i) {
    // The index i - 8 is evaluated only once i has reached 8, so it stays within 0 to 3.
    const uint8_t plain = i < 6 ? 0 : i < 8 ? 0xff : std::array<uint8_t, 4>{10, 1, 2, 3}[i - 8];
    mapped6.push_back(plain ^ kTx[i]);
  }
  struct Case {
    const char* name;
    std::vector<Attr> attrs;
    const char* want;
  } cases[] = {
      {"xor first", {{kAttrXorMappedAddress, kXorV4}, {kAttrMappedAddress, kOtherPlainV4}}, "192.0.2.1:32853"},
      {"xor last", {{kAttrMappedAddress, kOtherPlainV4}, {kAttrXorMappedAddress, kXorV4}}, "192.0.2.1:32853"},
      {"old xor code", {{kAttrMappedAddress, kOtherPlainV4}, {kAttrXorMappedAddressOld, kXorV4}}, "192.0.2.1:32853"},
      {"plain only", {{kAttrSoftware, Bytes{'x'}}, {kAttrMappedAddress, kPlainV4}}, "192.0.2.1:32853"},
      {"last plain wins", {{kAttrMappedAddress, kPlainV4}, {kAttrMappedAddress, kOtherPlainV4}}, "198.51.100.7:1000"},
      {"mapped IPv6 unmapped", {{kAttrXorMappedAddress, mapped6}}, "10.1.2.3:4000"},
      {"bytes after the address ignored", {{kAttrMappedAddress, Bytes{0, 1, 0x80, 0x55, 192, 0, 2, 1, 9, 9}}},
       "192.0.2.1:32853"},
  };
  for (const Case& c : cases) {
    Response r = ParseResponse(Msg(kBindingSuccess, kTx, c.attrs));
    ASSERT_FALSE(r.err) << c.name << ": " << r.err.Message();
    EXPECT_EQ(r.tx, kTx) << c.name;
    EXPECT_EQ(r.addr, MustParseAddrPort(c.want)) << c.name;
  }

  // Bytes beyond the header's length are not read.
  Bytes extra = Msg(kBindingSuccess, kTx, {{kAttrXorMappedAddress, kXorV4}});
  // The header still says 12, so the walk ends before these. Three bytes are too few for an
  // attribute head, and reading them would give ErrMalformedAttrs, as in the "attribute head cut"
  // row of the Errors test.
  extra.insert(extra.end(), {0xff, 0xff, 0xff});
  Response r = ParseResponse(extra);
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.addr, MustParseAddrPort("192.0.2.1:32853"));
}

// Malformed and foreign datagrams: the error and whether the transaction ID
// still comes back.
TEST(ParseResponse, Errors) {
  // The next three variants each copy this valid message and change a single byte, so the error
  // can only come from that byte.
  Bytes ok = Msg(kBindingSuccess, kTx, {{kAttrXorMappedAddress, kXorV4}});
  Bytes top_bits = ok;
  // The first byte goes from 0x01 to 0x41; in STUN its two top bits are zero.
  top_bits[0] |= 0x40;
  Bytes bad_cookie = ok;
  bad_cookie[7] ^= 1;
  Bytes long_len = ok;
  // The header now claims 16 bytes after itself where 12 follow.
  long_len[3] += 4;
  Bytes cut_attr = Msg(kBindingSuccess, kTx, {{kAttrSoftware, Bytes{1, 2, 3, 4, 5, 6, 7, 8}}});
  cut_attr.resize(cut_attr.size() - 4);  // the value no longer fits
  // The header's length shrinks with the datagram, from 12 to 8, so those two agree. What fails is
  // the attribute, which claims 8 value bytes where 4 are left.
  cut_attr[3] -= 4;
  Bytes short_head = Msg(kBindingSuccess, kTx, {});
  // A type and half a length can't form the four-byte attribute head. The length is then set to 3
  // so that these bytes count as part of the message.
  short_head.insert(short_head.end(), {0x00, 0x20, 0x00});
  short_head[3] = 3;
  // The "bad plain after good xor" row shows that an address already found doesn't rescue a
  // message with a malformed attribute further on.
  struct Case {
    const char* name;
    Bytes msg;
    const Error& err;
    // The ID comes back when the header was accepted but the failure lies outside the attribute
    // walk: a wrong message type, a length past the datagram, or a walk that ended without an
    // address. A failure before that, or inside the walk, leaves the ID empty.
    bool tx_kept;
  } cases[] = {
      {"empty", {}, ErrNotSTUN, false},
      {"19 bytes", Bytes(ok.begin(), ok.begin() + 19), ErrNotSTUN, false},
      {"top bits", top_bits, ErrNotSTUN, false},
      {"no cookie", bad_cookie, ErrNotSTUN, false},
      {"request", Msg(kBindingRequest, kTx, {}), ErrNotSuccessResponse, true},
      {"error response", Msg(0x0111, kTx, {{kAttrXorMappedAddress, kXorV4}}), ErrNotSuccessResponse, true},
      {"length past datagram", long_len, ErrMalformedAttrs, true},
      {"attribute value cut", cut_attr, ErrMalformedAttrs, false},
      {"attribute head cut", short_head, ErrMalformedAttrs, false},
      {"unknown family", Msg(kBindingSuccess, kTx, {{kAttrXorMappedAddress, Bytes{0, 3, 0, 1, 1, 2, 3, 4}}}),
       ErrMalformedAttrs, false},
      {"short address", Msg(kBindingSuccess, kTx, {{kAttrMappedAddress, Bytes{0, 1, 0, 1}}}), ErrMalformedAttrs,
       false},
      {"IPv6 cut", Msg(kBindingSuccess, kTx, {{kAttrXorMappedAddress, Bytes{0, 2, 0, 1, 1, 2, 3, 4, 5, 6, 7, 8}}}),
       ErrMalformedAttrs, false},
      {"bad plain after good xor",
       Msg(kBindingSuccess, kTx, {{kAttrXorMappedAddress, kXorV4}, {kAttrMappedAddress, Bytes{0, 9, 0, 0}}}),
       ErrMalformedAttrs, false},
      {"no address", Msg(kBindingSuccess, kTx, {{kAttrSoftware, Bytes{'x', 'y'}}}), ErrMalformedAttrs, true},
  };
  for (const Case& c : cases) {
    Response r = ParseResponse(c.msg);
    EXPECT_TRUE(Is(r.err, c.err)) << c.name << ": " << r.err.Message();
    EXPECT_FALSE(r.addr.IsValid()) << c.name;
    EXPECT_EQ(r.tx, c.tx_kept ? kTx : TxID{}) << c.name;
  }
  EXPECT_EQ(ErrNotSTUN.Message(), "response is not a STUN packet");
  EXPECT_EQ(ErrNotSuccessResponse.Message(), "STUN packet is not a response");
  EXPECT_EQ(ErrMalformedAttrs.Message(), "STUN response has malformed attributes");
}

// Appends a FINGERPRINT attribute to m, with the header's length field set
// to length (or to the true length when negative) before the CRC is taken.
Bytes WithFingerprint(Bytes m, int length = -1) {
  // The fingerprint isn't in m yet, so its 8 bytes are added: a 32-byte message gets 32 - 20 + 8 =
  // 20.
  const size_t len = length >= 0 ? static_cast<size_t>(length) : m.size() - kHeaderSize + 8;
  m[2] = static_cast<uint8_t>(len >> 8);
  m[3] = static_cast<uint8_t>(len);
  // The CRC must run after the length is patched and before the attribute is appended. Patching
  // the length later would leave a fingerprint that doesn't fit its own message.
  const uint32_t v = internal::CRC32(m) ^ kFingerprintXor;
  m.insert(m.end(), {0x80, 0x28, 0x00, 0x04, static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                     static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)});
  return m;
}

// Takes the characters without a terminating zero, so the attribute's length equals the text's.
Bytes Software(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(ParseBindingRequest, Errors) {
  const RequestBytes good = Request(kTx);
  Bytes not_last(good.begin(), good.end());
  // The header's length stays as it was. ParseBindingRequest still meets this attribute because it
  // walks to the end of the datagram.
  not_last.insert(not_last.end(), {0x80, 0x22, 0x00, 0x00});  // an empty attribute after the fingerprint
  Bytes bogus(good.begin(), good.end());
  // Flips the lowest bit of the stored CRC; the bytes it covers stay as they were.
  bogus.back() ^= 1;
  Bytes response(good.begin(), good.end());
  // The stored CRC no longer fits after this change, yet ErrNotBindingRequest is expected, so the
  // message type has to be judged before the fingerprint.
  response[0] = 0x01;
  response[1] = 0x01;
  // The software rows carry a matching fingerprint, so SOFTWARE is the one thing wrong. One value
  // has the right length but another last character, the other is the right name plus one
  // character, which rules out a mere prefix match.
  struct Case {
    const char* name;
    Bytes msg;
    const Error& err;
  } cases[] = {
      {"short", Bytes(good.begin(), good.begin() + 10), ErrNotSTUN},
      {"response", response, ErrNotBindingRequest},
      {"other software", WithFingerprint(Msg(kBindingRequest, kTx, {{kAttrSoftware, Software("veldnod3")}})),
       ErrWrongSoftware},
      {"software of length 9", WithFingerprint(Msg(kBindingRequest, kTx, {{kAttrSoftware, Software("veldnode2")}})),
       ErrWrongSoftware},
      {"no software", WithFingerprint(Msg(kBindingRequest, kTx, {})), ErrWrongSoftware},
      {"fingerprint not last", not_last, ErrNoFingerprint},
      {"bogus fingerprint", bogus, ErrWrongFingerprint},
      {"cut attribute", Bytes(good.begin(), good.end() - 2), ErrMalformedAttrs},
  };
  for (const Case& c : cases) {
    BindingRequest r = ParseBindingRequest(c.msg);
    EXPECT_TRUE(Is(r.err, c.err)) << c.name << ": " << r.err.Message();
    EXPECT_EQ(r.tx, TxID{}) << c.name;
  }
  EXPECT_EQ(ErrNotBindingRequest.Message(), "STUN request not a binding request");
  EXPECT_EQ(ErrWrongSoftware.Message(), "STUN request came from non-Veldrosin software");
  EXPECT_EQ(ErrNoFingerprint.Message(), "STUN request didn't end in fingerprint");
  EXPECT_EQ(ErrWrongFingerprint.Message(), "STUN request had bogus fingerprint");
}

TEST(ParseBindingRequest, WalksToTheDatagramEnd) {
  // The header's length is not consulted: a length field of 0, or one that
  // reaches past the datagram, does not matter; other attributes before the
  // SOFTWARE one are fine.
  const Bytes software = Software("veldnode");
  // The true length is 28: 8 for the first attribute, 12 for SOFTWARE and 8 for the fingerprint.
  // WithFingerprint takes the CRC over the false length, so the fingerprint still matches and the
  // length is the only oddity.
  for (int length : {0, 4, 1000}) {
    Bytes m = WithFingerprint(
        Msg(kBindingRequest, kTx, {{0x0024, Bytes{0, 0, 0, 1}}, {kAttrSoftware, software}}), length);
    BindingRequest r = ParseBindingRequest(m);
    EXPECT_FALSE(r.err) << length << ": " << r.err.Message();
    EXPECT_EQ(r.tx, kTx);
  }
}

// A STUN server's check of a request: any client's binding request passes,
// what is no binding request or is malformed does not.
TEST(ParseAnyBindingRequest, ClientsRequests) {
  // RFC 5769's sample request (section 2.1): SOFTWARE, PRIORITY,
  // ICE-CONTROLLED, USERNAME with padding, MESSAGE-INTEGRITY, FINGERPRINT.
  const Bytes rfc = FromHex(
      "000100582112a442b7e7a701bc34d686fa87dfae"
      "802200105354554e207465737420636c69656e74"
      "002400046e0001ff"
      "80290008932ff9b151263b36"
      "000600096576746a3a68367659202020"
      "000800149aeaa70cbfd8cb56781ef2b5b2d3f249c1b571a2"
      "80280004e57a3bcf");
  const TxID rfc_tx = {0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};
  const RequestBytes ours = Request(kTx);
  Bytes trailing = Msg(kBindingRequest, kTx, {});
  // The header says that 0 bytes follow. ParseAnyBindingRequest goes by that length and ignores
  // these three, where ParseBindingRequest would walk into them.
  trailing.insert(trailing.end(), {1, 2, 3});
  // Neither the node's own SOFTWARE value nor a fingerprint is required here. A fingerprint that
  // is present must still match, as the Errors table below shows.
  struct Case {
    const char* name;
    Bytes msg;
    TxID tx;
  } cases[] = {
      {"RFC 5769 sample", rfc, rfc_tx},
      {"our own request", Bytes(ours.begin(), ours.end()), kTx},
      {"no attributes", Msg(kBindingRequest, kTx, {}), kTx},
      {"other software, no fingerprint", Msg(kBindingRequest, kTx, {{kAttrSoftware, Software("other")}}), kTx},
      {"other software and fingerprint", WithFingerprint(Msg(kBindingRequest, kTx, {{kAttrSoftware, Software("x")}})),
       kTx},
      {"bytes past the length", trailing, kTx},
  };
  for (const Case& c : cases) {
    BindingRequest r = ParseAnyBindingRequest(c.msg);
    ASSERT_FALSE(r.err) << c.name << ": " << r.err.Message();
    EXPECT_EQ(r.tx, c.tx) << c.name;
  }
}

TEST(ParseAnyBindingRequest, Errors) {
  const RequestBytes good = Request(kTx);
  Bytes response(good.begin(), good.end());
  response[1] = 0x01;
  response[0] = 0x01;
  Bytes bogus(good.begin(), good.end());
  bogus.back() ^= 1;
  // An attribute after the FINGERPRINT, counted in the length.
  Bytes not_last(good.begin(), good.end());
  not_last.insert(not_last.end(), {0x80, 0x22, 0x00, 0x00});
  // The length goes from 20 to 24, which also spoils the CRC. ErrNoFingerprint is still the
  // expected error, so the position is judged before the checksum.
  not_last[3] += 4;
  Bytes odd_len = Msg(kBindingRequest, kTx, {{kAttrSoftware, Software("abcd")}});
  // The length drops from 8 to 6. Padding keeps attributes on 4-byte boundaries, so 6 can't be a
  // true length.
  odd_len[3] -= 2;
  Bytes long_len = Msg(kBindingRequest, kTx, {});
  long_len[3] = 4;
  Bytes cut_attr = Msg(kBindingRequest, kTx, {{kAttrSoftware, Software("abcdefgh")}});
  // Index 23 is the low byte of the first attribute's length: 20 header bytes, a two-byte type,
  // then the two length bytes. Only 8 value bytes follow.
  cut_attr[23] = 12;  // SOFTWARE claims more than the message holds
  // Msg pads the value to 4 bytes, so the header's length is in order and only the attribute's
  // length of 2 is wrong.
  Bytes short_fp = Msg(kBindingRequest, kTx, {{kAttrFingerprint, Bytes{1, 2}}});
  struct Case {
    const char* name;
    Bytes msg;
    const Error& err;
  } cases[] = {
      {"empty", {}, ErrNotSTUN},
      {"short", Bytes(good.begin(), good.begin() + 19), ErrNotSTUN},
      {"response", response, ErrNotBindingRequest},
      {"indication", Msg(0x0011, kTx, {}), ErrNotBindingRequest},
      {"length not a multiple of 4", odd_len, ErrMalformedAttrs},
      {"length past the datagram", long_len, ErrMalformedAttrs},
      {"attribute past the length", cut_attr, ErrMalformedAttrs},
      {"fingerprint of 2 bytes", short_fp, ErrMalformedAttrs},
      {"fingerprint not last", not_last, ErrNoFingerprint},
      {"bogus fingerprint", bogus, ErrWrongFingerprint},
  };
  for (const Case& c : cases) {
    BindingRequest r = ParseAnyBindingRequest(c.msg);
    EXPECT_TRUE(Is(r.err, c.err)) << c.name << ": " << r.err.Message();
    EXPECT_EQ(r.tx, TxID{}) << c.name;
  }
}

// The server's answer: RFC 5769's XOR-MAPPED-ADDRESS values for both
// families, an IPv4-mapped address sent as IPv4, and what the node's own
// parser reads back.
TEST(BindingResponse, GoldenAndReadBack) {
  const TxID tx = {0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};
  // Length 0x0c is a 4-byte head plus 8 bytes of IPv4 value, and 0x18 is the head plus 20 bytes of
  // IPv6. The IPv4-mapped row expects the very bytes of the first row.
  struct Case {
    const char* mapped;
    const char* want_hex;
    const char* read_back;
  } cases[] = {
      {"192.0.2.1:32853", "0101000c2112a442b7e7a701bc34d686fa87dfae002000080001a147e112a643", "192.0.2.1:32853"},
      {"[2001:db8:1234:5678:11:2233:4455:6677]:32853",
       "010100182112a442b7e7a701bc34d686fa87dfae002000140002a1470113a9faa5d3f179bc25f4b5bed2b9d9",
       "[2001:db8:1234:5678:11:2233:4455:6677]:32853"},
      {"[::ffff:192.0.2.1]:32853", "0101000c2112a442b7e7a701bc34d686fa87dfae002000080001a147e112a643",
       "192.0.2.1:32853"},
  };
  for (const Case& c : cases) {
    const Bytes b = BindingResponse(tx, MustParseAddrPort(c.mapped));
    // The fixed hex is needed beside the read-back: a mistake made alike in BindingResponse and
    // ParseResponse would cancel out there.
    EXPECT_EQ(b, FromHex(c.want_hex)) << c.mapped;
    Response r = ParseResponse(b);
    ASSERT_FALSE(r.err) << c.mapped << ": " << r.err.Message();
    EXPECT_EQ(r.tx, tx) << c.mapped;
    EXPECT_EQ(r.addr, MustParseAddrPort(c.read_back)) << c.mapped;
  }
}

}  // namespace
}  // namespace vd::stun
