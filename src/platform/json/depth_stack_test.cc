// The nesting limit and the task stack agree: a document at the deepest
// nesting accepted is parsed, decoded and written again on a task's default
// stack with room to spare, in every build (sanitizers make frames larger).
#include <gtest/gtest.h>

#include <pthread.h>

#include <cstdint>
#include <cstdio>
#include <functional>

#include "platform/json/json.h"
#include "platform/json/value.h"
#include "platform/task/task.h"

namespace vd::platform::json {
namespace {

constexpr uint64_t kPaint = 0x5ca1ab1e0ddba11ULL;

struct StackBounds {
  uintptr_t low = 0, high = 0;
};

StackBounds CurrentStack() {
  pthread_attr_t attr;
  StackBounds b;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return b;
  void* addr = nullptr;
  size_t size = 0;
  pthread_attr_getstack(&attr, &addr, &size);
  pthread_attr_destroy(&attr);
  b.low = reinterpret_cast<uintptr_t>(addr);
  b.high = b.low + size;
  return b;
}

// Fills the unused stack below this call's frame with a pattern; returns
// the address the pattern ends at. Runs outside the sanitizers' view: this
// memory belongs to no live frame.
__attribute__((noinline, no_sanitize("address", "thread"))) uintptr_t Paint(const StackBounds& b) {
  volatile char here = 0;
  const uintptr_t top = (reinterpret_cast<uintptr_t>(&here) - 4096) & ~uintptr_t{7};
  for (uintptr_t p = (b.low + 64) & ~uintptr_t{7}; p < top; p += 8) *reinterpret_cast<volatile uint64_t*>(p) = kPaint;
  return top;
}

// The lowest address below top whose pattern was overwritten.
__attribute__((noinline, no_sanitize("address", "thread"))) uintptr_t LowestTouched(const StackBounds& b,
                                                                                    uintptr_t top) {
  uintptr_t p = (b.low + 64) & ~uintptr_t{7};
  while (p < top && *reinterpret_cast<volatile uint64_t*>(p) == kPaint) p += 8;
  return p;
}

// Stack bytes fn used on the calling thread, counted from the caller's frame.
size_t StackUse(const std::function<void()>& fn) {
  StackBounds b = CurrentStack();
  volatile char here = 0;
  const uintptr_t frame = reinterpret_cast<uintptr_t>(&here);
  const uintptr_t top = Paint(b);
  fn();
  return frame - LowestTouched(b, top);
}

std::string Nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

struct Use {
  size_t parse = 0, decode = 0, encode = 0, destroy = 0;
};

// The stack that parsing, decoding into a Value and writing a document of
// this depth take on a task (of a pool with room enough to measure any).
Use MeasureOnATask(int depth) {
  const std::string text = Nested(depth);
  Use use;
  TaskPool pool(TaskPool::Options{.stack_size = 16 << 20});
  WaitGroup wg;
  wg.Add();
  pool.Go([&] {
    Document doc;
    use.parse = StackUse([&] { EXPECT_FALSE(doc.Parse(text)); });
    Value v;
    use.decode = StackUse([&] { EXPECT_FALSE(Unmarshal(text, v)); });
    std::string out;
    use.encode = StackUse([&] { out = Marshal(v); });
    EXPECT_EQ(out, text);
    use.destroy = StackUse([&] { v = Value(); });
    wg.Done();
  });
  wg.Wait();
  return use;
}

TEST(DepthStackTest, DeepestDocumentFitsATaskStack) {
  const int deepest = kMaxDepth;
  {
    Document doc;
    ASSERT_FALSE(doc.Parse(Nested(deepest))) << "the deepest accepted nesting";
    ASSERT_TRUE(doc.Parse(Nested(deepest + 1)));
  }
  const int shallow = 10;
  Use low = MeasureOnATask(shallow), high = MeasureOnATask(deepest);
  const size_t stack = DefaultTaskStackSize();
  auto per_level = [&](size_t a, size_t b) { return static_cast<double>(b - a) / (deepest - shallow); };
  std::printf(
      "stack bytes per nesting level: parse %.0f, decode %.0f, encode %.0f, destroy %.0f; at depth %d: %zu, %zu, "
      "%zu, %zu of a %zu stack\n",
      per_level(low.parse, high.parse), per_level(low.decode, high.decode), per_level(low.encode, high.encode),
      per_level(low.destroy, high.destroy), deepest, high.parse, high.decode, high.encode, high.destroy, stack);
  // Half the stack is left to the frames around the document code (a
  // connection's reader, a handler).
  for (size_t use : {high.parse, high.decode, high.encode, high.destroy}) EXPECT_LE(use, stack / 2);
}

}  // namespace
}  // namespace vd::platform::json
