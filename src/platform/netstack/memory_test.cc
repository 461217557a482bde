// The engine's allocator: blocks of every size class and beyond, recycling
// and zeroing.
#include <gtest/gtest.h>
#include <netstack_memory.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace vd::platform::netstack {
namespace {

// Sizes at the edges of the classes (a block holds a 16-byte header), the
// engine's typical ones, and sizes past the largest class.
constexpr size_t kSizes[] = {0,    1,     47,    48,    49,    112,       113,       1500,      2032,
                             2033, 65535, 65536, 131056, 131057, 1 << 20, (1 << 20) + 3};

TEST(EngineMemoryTest, BlocksAreAlignedWholeAndApart) {
  // Twice over: the second round gets the blocks the first one freed.
  for (int round = 0; round < 2; round++) {
    std::vector<uint8_t*> blocks;
    for (size_t i = 0; i < std::size(kSizes); i++) {
      auto* p = static_cast<uint8_t*>(vd_netstack_mem_malloc(kSizes[i]));
      ASSERT_NE(p, nullptr) << kSizes[i];
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u) << kSizes[i];
      std::memset(p, static_cast<int>(i + 1), kSizes[i]);
      blocks.push_back(p);
    }
    // Each block kept what was written into it whole: none overlaps another.
    for (size_t i = 0; i < blocks.size(); i++) {
      for (size_t j = 0; j < kSizes[i]; j++) {
        if (blocks[i][j] != static_cast<uint8_t>(i + 1)) {
          ADD_FAILURE() << "block of " << kSizes[i] << " bytes changed at " << j;
          break;
        }
      }
    }
    for (uint8_t* p : blocks) vd_netstack_mem_free(p);
  }
  vd_netstack_mem_free(nullptr);
}

TEST(EngineMemoryTest, FreedBlocksAreReusedByTheirClass) {
  // A packet's buffer: freed, the next one of its class takes its place;
  // a block too large for any class is not kept.
  void* a = vd_netstack_mem_malloc(1500);
  vd_netstack_mem_free(a);
  void* b = vd_netstack_mem_malloc(1400);
  EXPECT_EQ(a, b);
  void* c = vd_netstack_mem_malloc(1500);
  EXPECT_NE(b, c);
  vd_netstack_mem_free(b);
  vd_netstack_mem_free(c);
}

TEST(EngineMemoryTest, CallocZeroesRecycledBlocksAndRefusesOverflow) {
  for (size_t size : {size_t{40}, size_t{1500}, size_t{200000}}) {
    auto* dirty = static_cast<uint8_t*>(vd_netstack_mem_malloc(size));
    ASSERT_NE(dirty, nullptr);
    std::memset(dirty, 0xa5, size);
    vd_netstack_mem_free(dirty);
    auto* p = static_cast<uint8_t*>(vd_netstack_mem_calloc(size / 4, 4));
    ASSERT_NE(p, nullptr);
    std::vector<uint8_t> zero(size / 4 * 4);
    EXPECT_EQ(std::memcmp(p, zero.data(), zero.size()), 0) << size;
    vd_netstack_mem_free(p);
  }
  EXPECT_EQ(vd_netstack_mem_calloc(SIZE_MAX / 2, 3), nullptr);
  EXPECT_EQ(vd_netstack_mem_malloc(SIZE_MAX - 8), nullptr);
}

}  // namespace
}  // namespace vd::platform::netstack
