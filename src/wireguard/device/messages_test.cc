/*
 * Checks the wire records, the datagram classifier, and the transport header and nonce helpers
 * against fixed offsets and byte values. The record tests decode a buffer of counting bytes behind
 * a chosen type word, compare fields with the offsets they must come from, then encode the record
 * and expect the input back. The other tests cover lengths just off the valid sizes, a table of
 * type words against sizes, and literal header and nonce bytes.
 */
#include "wireguard/device/messages.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace vd::device {
namespace {

// Bytes 0, 1, 2, ... so that every field's source offset shows in its value.
std::vector<uint8_t> Counting(size_t n, uint32_t type_word) {
  std::vector<uint8_t> b(n);
  // The counter is a uint8_t and wraps after 255, so a byte holds its offset modulo 256: offset
  // 1240 holds 216. This is why the expectations below cast large offsets to uint8_t.
  std::iota(b.begin(), b.end(), uint8_t{0});
  // The type word replaces bytes 0 to 3, lowest byte first: 0x80000001 becomes 01 00 00 80, and
  // the count goes on with 4 at offset 4. The buffer must hold at least four bytes.
  for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(type_word >> (8 * i));
  return b;
}

TEST(MessageInitiation, BothVariantsAndTheRetryFlag) {
  struct Case {
    size_t size;
    uint32_t word;
    bool hybrid, retry;
    // Offset of the sealed static key: 8 + 32 = 40 in the classical form, and 1200 bytes later in
    // the hybrid one, 1240.
    size_t static_at;
  };
  // All four pairings of size and retry bit must decode, since the length alone selects the form.
  for (Case c : {Case{148, 1, false, false, 40}, Case{148, 0x80000001, false, true, 40},
                 Case{1348, 0x80000001, true, true, 1240}, Case{1348, 1, true, false, 1240}}) {
    std::vector<uint8_t> in = Counting(c.size, c.word);
    MessageInitiation m;
    ASSERT_FALSE(m.unmarshal(in)) << c.size;
    EXPECT_EQ(m.Type, 1u);
    EXPECT_EQ(m.IsRetry, c.retry);
    EXPECT_EQ(m.HasKEM, c.hybrid);
    EXPECT_EQ(m.Sender, 0x07060504u);
    EXPECT_EQ(m.Ephemeral[0], 8);
    if (c.hybrid) {
      EXPECT_EQ(m.EphemeralKEM[0], 40);
      EXPECT_EQ(m.EphemeralKEM[1199], static_cast<uint8_t>(1239));
    }
    EXPECT_EQ(m.Static[0], static_cast<uint8_t>(c.static_at));
    EXPECT_EQ(m.Static[47], static_cast<uint8_t>(c.static_at + 47));
    EXPECT_EQ(m.Timestamp[0], static_cast<uint8_t>(c.static_at + 48));
    // The two MACs fill the last 32 bytes. For the classical form, 40 + 48 + 28 = 116 = 148 - 32.
    EXPECT_EQ(m.MAC1[0], static_cast<uint8_t>(c.size - 32));
    EXPECT_EQ(m.MAC2[15], static_cast<uint8_t>(c.size - 1));
    // Encoding gives the same bytes back.
    std::vector<uint8_t> out(c.size);
    ASSERT_FALSE(m.marshal(out));
    EXPECT_EQ(out, in);
  }
}

TEST(MessageResponse, BothVariantsAndTheRetryFlag) {
  for (auto [size, word, hybrid] : {std::tuple{size_t{92}, 2u, false}, std::tuple{size_t{1196}, 0x80000002u, true}}) {
    std::vector<uint8_t> in = Counting(size, word);
    MessageResponse m;
    ASSERT_FALSE(m.unmarshal(in));
    EXPECT_EQ(m.Type, 2u);
    EXPECT_EQ(m.IsRetry, word >> 31 == 1);
    EXPECT_EQ(m.HasKEM, hybrid);
    EXPECT_EQ(m.Receiver, 0x0b0a0908u);
    EXPECT_EQ(m.Ephemeral[0], 12);
    // The response has a second index, so its ephemeral key ends at 12 + 32 = 44; the hybrid form
    // adds 1104 bytes, giving 1148.
    size_t empty_at = hybrid ? 1148 : 44;
    EXPECT_EQ(m.Empty[0], static_cast<uint8_t>(empty_at));
    if (hybrid) {
      EXPECT_EQ(m.EphemeralKEM[0], 44);
    }
    std::vector<uint8_t> out(size);
    ASSERT_FALSE(m.marshal(out));
    EXPECT_EQ(out, in);
  }
}

TEST(Messages, LengthMismatchLeavesTheBufferUntouched) {
  MessageInitiation init;
  init.Type = 1;
  init.HasKEM = true;
  // A hybrid record needs 1348 bytes, so a buffer that fits the classical form is refused. The
  // 0xee fill would reveal a partial write.
  std::vector<uint8_t> small(148, 0xee);
  EXPECT_EQ(init.marshal(small), ErrMessageLengthMismatch);
  EXPECT_EQ(small, std::vector<uint8_t>(148, 0xee));

  MessageResponse resp;
  resp.Type = 2;
  // The reverse case: a classical response does not accept a larger buffer, even one of the hybrid
  // size.
  std::vector<uint8_t> big(1196, 0xee);
  EXPECT_EQ(resp.marshal(big), ErrMessageLengthMismatch);
  EXPECT_EQ(big, std::vector<uint8_t>(1196, 0xee));

  for (size_t n : {0, 147, 149, 1347, 1349}) {
    EXPECT_EQ(init.unmarshal(std::vector<uint8_t>(n, 1)), ErrMessageLengthMismatch) << n;
  }
  for (size_t n : {91, 93, 1195, 1197}) {
    EXPECT_EQ(resp.unmarshal(std::vector<uint8_t>(n, 2)), ErrMessageLengthMismatch) << n;
  }
  MessageCookieReply reply;
  EXPECT_EQ(reply.unmarshal(std::vector<uint8_t>(63)), ErrMessageLengthMismatch);
  EXPECT_EQ(ErrMessageLengthMismatch.Message(), "message length mismatch");
}

TEST(MessageCookieReply, FieldsInOrder) {
  std::vector<uint8_t> in = Counting(64, 3);
  MessageCookieReply r;
  ASSERT_FALSE(r.unmarshal(in));
  EXPECT_EQ(r.Type, 3u);
  EXPECT_EQ(r.Receiver, 0x07060504u);
  EXPECT_EQ(r.Nonce[0], 8);
  // The nonce takes bytes 8 to 31, so the cookie runs from 32 to the last byte, 63.
  EXPECT_EQ(r.Cookie[0], 32);
  EXPECT_EQ(r.Cookie[31], 63);
  std::vector<uint8_t> out(64);
  ASSERT_FALSE(r.marshal(out));
  EXPECT_EQ(out, in);
}

TEST(ClassifyDatagram, Table) {
  struct Case {
    uint32_t word;
    size_t size;
    DatagramKind kind;
  };
  // Handshake types need an exact length, transport data takes 32 bytes or more, and anything
  // shorter is dropped whatever its type. The retry bit is masked first, so 0x80000000 counts as
  // type 0.
  const Case cases[] = {
      {1, 31, DatagramKind::kDrop},
      {4, 31, DatagramKind::kDrop},
      {1, 148, DatagramKind::kHandshake},
      {1, 149, DatagramKind::kDrop},
      {1, 1347, DatagramKind::kDrop},
      {0x80000001, 1348, DatagramKind::kHandshake},
      {2, 92, DatagramKind::kHandshake},
      {2, 93, DatagramKind::kDrop},
      {0x80000002, 1196, DatagramKind::kHandshake},
      {3, 64, DatagramKind::kHandshake},
      {3, 65, DatagramKind::kDrop},
      {4, 32, DatagramKind::kTransport},
      {4, 1500, DatagramKind::kTransport},
      {0x80000004, 100, DatagramKind::kTransport},
      {0, 32, DatagramKind::kUnknownType},
      {5, 148, DatagramKind::kUnknownType},
      {0x80000000, 64, DatagramKind::kUnknownType},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> d = Counting(c.size, c.word);
    DatagramClass got = ClassifyDatagram(d);
    EXPECT_EQ(got.kind, c.kind) << std::hex << c.word << " at " << std::dec << c.size;
    if (got.kind != DatagramKind::kDrop) {
      EXPECT_EQ(got.msgType, c.word & ~MessageRetryFlag);
    }
  }
}

TEST(Transport, HeaderAndNonce) {
  uint8_t h[16];
  WriteTransportHeader(h, 0xa1b2c3d4, 0x0102030405060708ULL);
  const uint8_t want[16] = {4, 0, 0, 0, 0xd4, 0xc3, 0xb2, 0xa1, 8, 7, 6, 5, 4, 3, 2, 1};
  EXPECT_EQ(std::vector<uint8_t>(h, h + 16), std::vector<uint8_t>(want, want + 16));
  EXPECT_EQ(TransportReceiver(h), 0xa1b2c3d4u);
  EXPECT_EQ(TransportCounter(h), 0x0102030405060708ULL);
  platform::crypto::Nonce12 n = NonceOf(1);
  // The counter starts after the four zero bytes, so 1 lands in byte 4.
  EXPECT_EQ(n, (platform::crypto::Nonce12{0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}));
}

}  // namespace
}  // namespace vd::device
