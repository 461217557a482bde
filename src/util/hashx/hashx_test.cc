/*
 * Checks Block512 against one-shot SHA-256 over a byte vector built beside it. The random test
 * sends the same operations to both and compares digests after each round, while the fixed test
 * pins the byte order and the effect of Reset.
 */
#include "util/hashx/hashx.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/rands/rands.h"

namespace vd::hashx {
namespace {

using platform::crypto::Sha256;

// The digest must equal SHA-256 of the plain concatenation, whatever the mix
// of integer widths and byte runs and however they straddle block borders.
TEST(Block512Test, SameStreamAsPlainSha256) {
  for (int round = 0; round < 200; ++round) {
    Block512 b;
    std::vector<uint8_t> plain;
    const int ops = static_cast<int>(rands::Uint64N(40));
    for (int i = 0; i < ops; ++i) {
      const uint64_t v = rands::Uint64();
      switch (rands::Uint64N(5)) {
        case 0: b.HashUint8(static_cast<uint8_t>(v)); plain.push_back(static_cast<uint8_t>(v)); break;
        // Shifting by 8 * k takes the lowest byte first, so 0x0102 must reach the hash as 02, 01.
        case 1: b.HashUint16(static_cast<uint16_t>(v)); for (int k = 0; k < 2; ++k) plain.push_back(static_cast<uint8_t>(v >> (8 * k))); break;
        case 2: b.HashUint32(static_cast<uint32_t>(v)); for (int k = 0; k < 4; ++k) plain.push_back(static_cast<uint8_t>(v >> (8 * k))); break;
        case 3: b.HashUint64(v); for (int k = 0; k < 8; ++k) plain.push_back(static_cast<uint8_t>(v >> (8 * k))); break;
        default: {
          std::vector<uint8_t> bytes(rands::Uint64N(200));
          for (auto& x : bytes) x = static_cast<uint8_t>(rands::Uint64());
          EXPECT_EQ(b.Write(bytes), bytes.size());
          plain.insert(plain.end(), bytes.begin(), bytes.end());
        }
      }
    }
    // Compared once per round, after all appends, so the digest also covers bytes still waiting in
    // a partly filled block.
    ASSERT_EQ(b.Sum(), Sha256::Sum(plain)) << "round " << round;
    ASSERT_EQ(b.Sum(), Sha256::Sum(plain));  // Sum leaves the state usable
  }
}

TEST(Block512Test, LittleEndianAndReset) {
  Block512 b;
  // The low byte goes first, giving 1, 2, 3, 4; the string then adds its two bytes with no length
  // before them.
  b.HashUint32(0x04030201);
  b.HashString("xy");
  const std::vector<uint8_t> want{1, 2, 3, 4, 'x', 'y'};
  EXPECT_EQ(b.Sum(), Sha256::Sum(want));
  b.Reset();
  EXPECT_EQ(b.Sum(), Sha256::Sum({}));
}

}  // namespace
}  // namespace vd::hashx
