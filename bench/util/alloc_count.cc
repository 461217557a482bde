#include "alloc_count.h"

#include <atomic>
#include <cerrno>
#include <cstddef>

namespace vd::bench {
namespace {
thread_local uint64_t allocations = 0;
std::atomic<uint64_t> process_allocations{0};
}  // namespace

uint64_t ThreadAllocations() { return allocations; }
uint64_t ProcessAllocations() { return process_allocations.load(std::memory_order_relaxed); }

void Count() {
  ++allocations;
  process_allocations.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace vd::bench

// The C library's allocation functions, each counted and forwarded to the
// library's own entry points: operator new allocates through them, and so
// does code in C (the userspace stack's engine), so every heap allocation of
// the process is counted once.
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);

void* malloc(size_t n) {
  vd::bench::Count();
  return __libc_malloc(n);
}
void* calloc(size_t n, size_t size) {
  vd::bench::Count();
  return __libc_calloc(n, size);
}
void* realloc(void* p, size_t n) {
  vd::bench::Count();
  return __libc_realloc(p, n);
}
void free(void* p) { __libc_free(p); }
void* memalign(size_t align, size_t n) {
  vd::bench::Count();
  return __libc_memalign(align, n);
}
void* aligned_alloc(size_t align, size_t n) { return memalign(align, n); }
int posix_memalign(void** out, size_t align, size_t n) {
  if (align < sizeof(void*) || (align & (align - 1)) != 0) return EINVAL;
  void* p = memalign(align, n);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}
}
