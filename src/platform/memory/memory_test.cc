#include "platform/memory/memory.h"

#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vdtest/buildkind/buildkind.h"

namespace vd::platform::memory {
namespace {

long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return 0;
}

// 64 MiB freed in small pieces between pieces still in use stays resident
// until it is released: the allocator cannot shrink its heap past the
// pieces in use, so only the release hands those pages back.
TEST(ReleaseFreeMemory, HandsBackFreedPagesBetweenLiveOnes) {
  if (vdtest::kSanitizedBuild) GTEST_SKIP() << "the sanitizer's allocator keeps pages of its own";
  constexpr size_t kPiece = 4096, kPieces = (64 << 20) / kPiece;
  std::vector<std::unique_ptr<char[]>> pieces(kPieces);
  for (auto& p : pieces) {
    p = std::make_unique<char[]>(kPiece);
    p[0] = p[kPiece - 1] = 1;  // touched: resident
  }
  // Every 64th piece stays, so no run of free pages reaches the heap's top.
  for (size_t i = 0; i < kPieces; ++i) {
    if (i % 64 != 63) pieces[i].reset();
  }
  const long held = ResidentKiB();
  ReleaseFreeMemory();
  const long after = ResidentKiB();
  EXPECT_LT(after, held - 32 * 1024) << "held " << held << " KiB, after the release " << after << " KiB";
}

// Under the node's policy a large block freed between blocks in use leaves
// the process at once, also after a larger one was freed (which by default
// makes later large blocks come from the heap, where they stay).
TEST(UseNodeAllocatorPolicy, LargeBlocksLeaveWhenFreed) {
  if (vdtest::kSanitizedBuild) GTEST_SKIP() << "the sanitizer's allocator keeps pages of its own";
  UseNodeAllocatorPolicy();
  constexpr size_t kLarger = 8 << 20, kLarge = 4 << 20;
  auto touch = [](char* p, size_t n) {
    for (size_t i = 0; i < n; i += 4096) p[i] = 1;
  };
  auto larger = std::make_unique<char[]>(kLarger);
  touch(larger.get(), kLarger);
  larger.reset();
  auto large = std::make_unique<char[]>(kLarge);
  auto after_it = std::make_unique<char[]>(64);  // keeps the heap from ending at the large block
  touch(large.get(), kLarge);
  const long held = ResidentKiB();
  large.reset();
  const long after = ResidentKiB();
  EXPECT_LT(after, held - 3 * 1024) << "held " << held << " KiB, after the free " << after << " KiB";
}

}  // namespace
}  // namespace vd::platform::memory
