// The Internet checksum's variants against a plain reference, and the
// pseudo-header sums.
#include "platform/checksum/checksum.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace vd::platform::checksum {
namespace {

// Adds the words one byte pair at a time and leaves all carries to the final loop, so it shares
// neither the byte swap nor the lane arithmetic of the variants it judges. An odd last byte gets a
// zero low byte: {0x12, 0x34, 0x56} sums to 0x1234 + 0x5600 = 0x6834.
uint16_t ReferenceChecksum(std::span<const uint8_t> b, uint16_t initial) {
  uint64_t sum = initial;
  for (size_t i = 0; i < b.size(); i += 2) {
    sum += uint32_t{b[i]} << 8 | (i + 1 < b.size() ? b[i + 1] : 0);
  }
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

TEST(Checksum, VariantsAgreeOnAnyLengthAndAlignment) {
  // The fixed seed repeats the same bytes, lengths and initial values on every run, so a failure
  // can be reproduced.
  std::mt19937 rng(7);
  // The 64 spare bytes keep the longest span in bounds at the largest offset: 70000 + 31.
  std::vector<uint8_t> buf(70000 + 64);
  for (uint8_t& c : buf) c = static_cast<uint8_t>(rng());
  std::vector<size_t> lengths = {0, 1, 2, 3, 7, 8, 15, 16, 31, 32, 33, 63, 64, 65, 127, 128, 1500, 1501, 65535, 70000};
  for (int i = 0; i < 200; ++i) lengths.push_back(rng() % 5000);
  for (size_t len : lengths) {
    // Words are paired from the start of the span, not by address, so an odd offset must not
    // change how bytes combine.
    for (size_t align : {0, 1, 3, 31}) {
      std::span<const uint8_t> b(buf.data() + align, len);
      uint16_t initial = static_cast<uint16_t>(rng());
      uint16_t want = ReferenceChecksum(b, initial);
      ASSERT_EQ(internal::ChecksumAMD64(b, initial), want) << len << " at " << align;
      if (internal::HaveSSE2()) {
        ASSERT_EQ(internal::ChecksumSSE2(b, initial), want) << len << " at " << align;
      }
      if (internal::HaveAVX2()) {
        ASSERT_EQ(internal::ChecksumAVX2(b, initial), want) << len << " at " << align;
      }
      ASSERT_EQ(Checksum(b, initial), want);
    }
  }
  // All ones everywhere: the sums that carry the most.
  std::vector<uint8_t> ones(1 << 20, 0xff);
  // A nonzero sum never folds to 0, so the result here is 0xffff; a variant returning 0 instead
  // would fail. With AVX2, the 1 << 20 bytes take 16384 steps and bring a 32-bit lane to 16384 *
  // 65535 = 1073725440.
  EXPECT_EQ(Checksum(ones, 0xffff), ReferenceChecksum(ones, 0xffff));
  EXPECT_EQ(internal::ChecksumAMD64(ones, 0), ReferenceChecksum(ones, 0));
}

// The copying forms: the sum of the source, an exact copy in front of dst,
// and nothing written past it, at every length around the vector steps and
// at alignments that differ between source and destination.
TEST(Checksum, CopyingFormsCopyAndSumInOnePass) {
  std::mt19937 rng(11);
  std::vector<uint8_t> src(70000 + 64);
  for (uint8_t& c : src) c = static_cast<uint8_t>(rng());
  std::vector<size_t> lengths = {0, 1, 2, 3, 31, 32, 33, 63, 64, 65, 127, 128, 129, 1240, 1460, 1501, 65535, 70000};
  for (int i = 0; i < 100; ++i) lengths.push_back(rng() % 5000);
  using Form = uint16_t (*)(uint8_t*, std::span<const uint8_t>, uint16_t);
  std::vector<std::pair<const char*, Form>> forms = {{"copy then sum", internal::CopyThenChecksum}};
  if (internal::HaveAVX2()) forms.emplace_back("avx2", internal::CopyAndChecksumAVX2);
  // Wider than one 32-byte vector store, so a single stray store starting right at the end of the
  // copy stays inside the buffer and shows up as changed filler.
  constexpr size_t kGuard = 40;
  for (size_t len : lengths) {
    for (auto [src_align, dst_align] : {std::pair<size_t, size_t>{0, 0}, {1, 0}, {0, 3}, {31, 7}}) {
      std::span<const uint8_t> from(src.data() + src_align, len);
      const uint16_t initial = static_cast<uint16_t>(rng());
      const uint16_t want = ReferenceChecksum(from, initial);
      for (auto [name, form] : forms) {
        // Fresh for each form, so bytes copied by an earlier one cannot satisfy the comparison.
        std::vector<uint8_t> dst(dst_align + len + kGuard, 0xa5);
        ASSERT_EQ(form(dst.data() + dst_align, from, initial), want) << name << " " << len;
        ASSERT_TRUE(std::equal(from.begin(), from.end(), dst.begin() + static_cast<ptrdiff_t>(dst_align)))
            << name << " " << len;
        for (size_t i = 0; i < dst_align; ++i) ASSERT_EQ(dst[i], 0xa5) << name << " wrote before, " << len;
        for (size_t i = dst_align + len; i < dst.size(); ++i) ASSERT_EQ(dst[i], 0xa5) << name << " wrote past, " << len;
      }
      // Exactly len bytes, the shortest destination CopyAndChecksum accepts before it calls Fatal.
      std::vector<uint8_t> dst(len);
      ASSERT_EQ(CopyAndChecksum(dst, from, initial), want) << len;
    }
  }
  // The sums that carry the most.
  std::vector<uint8_t> ones(1 << 20, 0xff), copy(1 << 20);
  EXPECT_EQ(CopyAndChecksum(copy, ones, 0xffff), ReferenceChecksum(ones, 0xffff));
  EXPECT_EQ(copy, ones);
}

TEST(Checksum, PseudoHeader) {
  const uint8_t src4[] = {10, 0, 0, 1}, dst4[] = {10, 0, 0, 2};
  // 0x0a00 + 0x0001 + 0x0a00 + 0x0002 + 6 + 40
  EXPECT_EQ(PseudoHeaderChecksum(6, src4, dst4, 40), 0x1431);
  std::vector<uint8_t> src6(16, 0), dst6(16, 0);
  // One high byte and one low byte are set, so swapping the bytes of a word would change the sum.
  src6[0] = 0xfd;
  dst6[15] = 1;
  EXPECT_EQ(PseudoHeaderChecksum(17, src6, dst6, 8), 0xfd00 + 1 + 17 + 8);
}

}  // namespace
}  // namespace vd::platform::checksum
