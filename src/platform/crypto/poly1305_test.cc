#include "platform/crypto/poly1305.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <vector>

#include "platform/crypto/cpu.h"
#include "platform/crypto/rand.h"
#include "platform/crypto/sodium_init.h"
#include "platform/crypto/test_util.h"

namespace vd::platform::crypto::internal {
namespace {

using testing::Hex;
using testing::HexArray;
using testing::ToHex;

// The core runs only on the AVX2 path's processors (its block uses BMI2).
#define SKIP_WITHOUT_BMI2() \
  if (!HaveAvx2()) GTEST_SKIP() << "this processor lacks AVX2 and BMI2, which the Poly1305 core is built for"

// Our tag of whole 16-byte blocks, absorbed in two calls split at `split`
// bytes (a multiple of 16), the state going through memory between them as
// it does between the vector passes.
Tag16 Ours(const Key32& key, const std::vector<uint8_t>& msg, size_t split) {
  Poly1305 p;
  Poly1305Init(p, key.data());
  Poly1305Blocks(p, msg.data(), split);
  Poly1305Blocks(p, msg.data() + split, msg.size() - split);
  Poly1305Regs regs = Poly1305Regs::Load(p);
  Tag16 tag;
  regs.Tag(p, tag.data());
  return tag;
}

// Our tag of msg padded to whole blocks, absorbed and finished in registers:
// the tag is taken with the last block's fold still pending, as the AEAD
// passes take it.
Tag16 OursInRegisters(const Key32& key, const std::vector<uint8_t>& msg) {
  Poly1305 p;
  Poly1305Init(p, key.data());
  Poly1305Regs regs = Poly1305Regs::Load(p);
  regs.Padded(msg.data(), msg.size());
  Tag16 tag;
  regs.Tag(p, tag.data());
  return tag;
}

// libsodium's Poly1305, independent of ours; on whole blocks its padding is
// ours (the 2^128 bit on every block).
Tag16 Sodium(const Key32& key, const std::vector<uint8_t>& msg) {
  EnsureSodium();
  Tag16 tag;
  crypto_onetimeauth_poly1305(tag.data(), NonNull(msg.data()), msg.size(), key.data());
  return tag;
}

// RFC 8439 A.3 vectors #5 and #6: h lands at or above p (2^130 - 2 with r =
// 2), which only the final subtraction brings back; and h + s wraps 2^128.
TEST(Poly1305, Rfc8439EdgeVectors) {
  SKIP_WITHOUT_BMI2();
  struct Vector {
    const char* key;
    const char* msg;
    const char* tag;
  } const vectors[] = {
      {"0200000000000000000000000000000000000000000000000000000000000000", "ffffffffffffffffffffffffffffffff",
       "03000000000000000000000000000000"},
      {"02000000000000000000000000000000ffffffffffffffffffffffffffffffff", "02000000000000000000000000000000",
       "03000000000000000000000000000000"},
  };
  for (const Vector& v : vectors) {
    EXPECT_EQ(ToHex(Ours(HexArray<32>(v.key), Hex(v.msg), 0)), v.tag) << v.key;
    EXPECT_EQ(ToHex(OursInRegisters(HexArray<32>(v.key), Hex(v.msg))), v.tag) << v.key;
  }
}

// Keys that take the products to their bounds (r = 1, 2 and the largest r
// the clamp lets through, with s = 0 and all ones) and messages of all ones
// (the largest h), all zeros and random bytes, of 1 to 40 blocks: the tags
// are libsodium's, however the blocks are split between calls.
TEST(Poly1305, MatchesLibsodium) {
  SKIP_WITHOUT_BMI2();
  std::vector<Key32> keys;
  for (const char* r : {"01000000000000000000000000000000", "02000000000000000000000000000000",
                        "ffffffffffffffffffffffffffffffff"}) {
    for (const char* s : {"00000000000000000000000000000000", "ffffffffffffffffffffffffffffffff"}) {
      keys.push_back(HexArray<32>(std::string(r) + s));
    }
  }
  for (int i = 0; i < 4; i++) keys.push_back(RandomArray<32>());
  for (const Key32& key : keys) {
    for (size_t blocks = 1; blocks <= 40; blocks++) {
      std::vector<uint8_t> ones(16 * blocks, 0xff), zeros(16 * blocks), random(16 * blocks);
      RandomBytes(random);
      for (const auto* msg : {&ones, &zeros, &random}) {
        SCOPED_TRACE(ToHex(key) + " blocks " + std::to_string(blocks));
        Tag16 want = Sodium(key, *msg);
        EXPECT_EQ(Ours(key, *msg, 0), want);
        EXPECT_EQ(Ours(key, *msg, 16 * (blocks / 2)), want);
        EXPECT_EQ(OursInRegisters(key, *msg), want);
      }
    }
  }
}

}  // namespace
}  // namespace vd::platform::crypto::internal
