#include "alloc_count.h"

#include <atomic>
#include <cstdlib>
#include <new>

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

void* operator new(std::size_t n) {
  vd::bench::Count();
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
