#include "platform/http2/byte_queue.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace vd::platform::http2 {
namespace {

// Appends and takes of many sizes against a plain string as the model: the
// bytes come out in order, none lost or repeated, whether the queue is empty,
// mostly taken (its front dropped on the next append) or barely taken.
TEST(ByteQueueTest, TakesWhatWasAppendedInOrder) {
  struct Case {
    const char* name;
    std::vector<size_t> appends, takes;  // used in turn, cyclically
  };
  const Case cases[] = {
      {"frames from a large body", {200000, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {16384}},
      {"small takes behind large appends", {70000, 5}, {1, 7, 300}},
      {"takes that empty it between appends", {100}, {100, 4096}},
      {"appends while half taken", {3000, 1}, {2999, 2}},
      {"nothing taken", {10, 0}, {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(3);
    ByteQueue q;
    std::string model, out;
    size_t next = 0;
    std::vector<uint8_t> buf(1 << 20);
    for (size_t i = 0; i < 400; ++i) {
      std::string add(c.appends[i % c.appends.size()], '\0');
      for (char& ch : add) ch = static_cast<char>(next++ * 131 % 251);
      q.Append(add);
      model += add;
      const size_t want = c.takes[i % c.takes.size()];
      const size_t n = q.Take(buf.data(), want);
      ASSERT_EQ(n, std::min(want, model.size() - out.size()));
      out.append(reinterpret_cast<char*>(buf.data()), n);
      ASSERT_EQ(q.size(), model.size() - out.size());
      ASSERT_EQ(q.empty(), q.size() == 0);
    }
    while (!q.empty()) out.append(reinterpret_cast<char*>(buf.data()), q.Take(buf.data(), 1 + rng() % 9000));
    ASSERT_EQ(out.size(), model.size());
    EXPECT_TRUE(out == model);
    EXPECT_EQ(q.Take(buf.data(), 10), 0u);
  }
}

TEST(ByteQueueTest, ClearDropsEverything) {
  ByteQueue q;
  q.Append("abcdef");
  uint8_t b[2];
  ASSERT_EQ(q.Take(b, 2), 2u);
  q.Clear();
  EXPECT_TRUE(q.empty());
  q.Append("xy");
  ASSERT_EQ(q.Take(b, 2), 2u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b), 2), "xy");
}

// A queue that ran empty keeps its storage for the next small body but lets
// a large body's go, by whichever way it emptied.
TEST(ByteQueueTest, AnEmptiedQueueKeepsOnlyASmallBuffer) {
  struct Case {
    const char* name;
    size_t body;
    bool by_clear;  // emptied by Clear rather than by taking every byte
    bool kept;      // the storage stays for the next body
  };
  const Case cases[] = {
      {"a small body taken", 1000, false, true},
      {"a small body cleared", 1000, true, true},
      {"a large body taken", 4 * ByteQueue::kKeptCapacity, false, false},
      {"a large body cleared", 4 * ByteQueue::kKeptCapacity, true, false},
  };
  std::vector<uint8_t> buf(1 << 20);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ByteQueue q;
    q.Append(std::string(c.body, 'x'));
    const size_t held = q.capacity();
    ASSERT_GE(held, c.body);
    if (c.by_clear) {
      q.Clear();
    } else {
      while (!q.empty()) q.Take(buf.data(), 16384);
    }
    EXPECT_TRUE(q.empty());
    if (c.kept) {
      EXPECT_EQ(q.capacity(), held);
    } else {
      EXPECT_LE(q.capacity(), ByteQueue::kKeptCapacity);
    }
    q.Append("next");
    EXPECT_EQ(q.size(), 4u);
  }
}

}  // namespace
}  // namespace vd::platform::http2
