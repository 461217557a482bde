// The engine's heap: size classes of powers of two with a free list each,
// per thread (in practice the core thread, the only one that runs the
// engine). A block carries its class in a header in front of it, so that a
// free needs no size. Blocks larger than the largest class, and blocks
// beyond what the free lists may keep, come from and go to the C library.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <netstack_memory.h>

#if defined(__SANITIZE_ADDRESS__)
#define VD_NETSTACK_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VD_NETSTACK_ASAN 1
#endif
#endif
#ifdef VD_NETSTACK_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace {

// The header keeps the C library's 16-byte alignment for the block behind it.
constexpr size_t kHeader = 16;
// Classes from 64 bytes (a timer, a TCP segment's descriptor) to 128 KiB (the
// largest IP packet in one buffer).
constexpr unsigned kMinShift = 6;
constexpr unsigned kMaxShift = 17;
constexpr unsigned kClasses = kMaxShift - kMinShift + 1;
constexpr uint32_t kUncached = ~uint32_t{0};
// What the free lists of one thread keep at most, in bytes: enough for the
// churn of fast flows (a segment allocated as another is acknowledged),
// small beside the buffers those flows hold.
constexpr size_t kMaxKept = 16 << 20;

struct Header {
  uint32_t cls;
};
static_assert(sizeof(Header) <= kHeader);

struct FreeBlock {
  FreeBlock* next;
};

struct Cache {
  FreeBlock* free[kClasses];
  size_t kept;
};
// Trivially destructible, so that no thread-exit hook runs: a thread that
// ends leaves its kept blocks behind (only the core thread, which never
// ends, keeps many).
constinit thread_local Cache cache{};

constexpr size_t ClassSize(uint32_t cls) { return size_t{1} << (cls + kMinShift); }

// The smallest class that holds size bytes behind the header.
uint32_t ClassFor(size_t size) {
  if (size > ClassSize(kClasses - 1) - kHeader) return kUncached;
  const size_t total = size + kHeader;
  if (total <= ClassSize(0)) return 0;
  return 64u - static_cast<unsigned>(__builtin_clzll(total - 1)) - kMinShift;
}

void* Body(void* block) { return static_cast<char*>(block) + kHeader; }
void* Block(void* body) { return static_cast<char*>(body) - kHeader; }

// A kept block's body is poisoned for the address sanitizer, so that a use
// after free in the engine is still caught.
void Poison([[maybe_unused]] void* block, [[maybe_unused]] uint32_t cls) {
#ifdef VD_NETSTACK_ASAN
  ASAN_POISON_MEMORY_REGION(static_cast<char*>(block) + sizeof(FreeBlock), ClassSize(cls) - sizeof(FreeBlock));
#endif
}
void Unpoison([[maybe_unused]] void* block, [[maybe_unused]] uint32_t cls) {
#ifdef VD_NETSTACK_ASAN
  ASAN_UNPOISON_MEMORY_REGION(block, ClassSize(cls));
#endif
}

}  // namespace

extern "C" {

void* vd_netstack_mem_malloc(size_t size) {
  const uint32_t cls = ClassFor(size);
  void* block;
  if (cls == kUncached) {
    if (size > SIZE_MAX - kHeader) return nullptr;
    block = std::malloc(size + kHeader);
  } else if (FreeBlock* f = cache.free[cls]) {
    cache.free[cls] = f->next;
    cache.kept -= ClassSize(cls);
    block = f;
    Unpoison(block, cls);
  } else {
    block = std::malloc(ClassSize(cls));
  }
  if (block == nullptr) return nullptr;
  static_cast<Header*>(block)->cls = cls;
  return Body(block);
}

void* vd_netstack_mem_calloc(size_t count, size_t size) {
  if (size != 0 && count > SIZE_MAX / size) return nullptr;
  void* p = vd_netstack_mem_malloc(count * size);
  if (p != nullptr) std::memset(p, 0, count * size);
  return p;
}

void vd_netstack_mem_free(void* p) {
  if (p == nullptr) return;
  void* block = Block(p);
  const uint32_t cls = static_cast<Header*>(block)->cls;
  if (cls == kUncached || cache.kept + ClassSize(cls) > kMaxKept) {
    std::free(block);
    return;
  }
  auto* f = static_cast<FreeBlock*>(block);
  f->next = cache.free[cls];
  cache.free[cls] = f;
  cache.kept += ClassSize(cls);
  Poison(block, cls);
}

}  // extern "C"
