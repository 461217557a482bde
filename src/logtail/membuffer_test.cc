/*
 * Checks the memory buffer through the Buffer interface: what a full buffer refuses, where the
 * loss marker appears, and that stored text is independent of the caller's string.
 */
#include "logtail/membuffer.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vd::logtail {
namespace {

std::vector<std::string> Drain(Buffer& b) {
  std::vector<std::string> got;
  // Copies each line, because the next TryReadLine overwrites it.
  for (ReadLine r = b.TryReadLine(); r.line; r = b.TryReadLine()) got.emplace_back(*r.line);
  return got;
}

TEST(MemBufferTest, DroppedCountComesJustBeforeTheNextAcceptedEntry) {
  auto buf = NewMemoryBuffer(256);
  std::vector<std::string> want;
  for (int i = 0; i < 256; ++i) {
    const std::string e = "entry " + std::to_string(i);
    ASSERT_FALSE(buf->Write(e).err) << i;
    want.push_back(e);
  }
  for (int i = 0; i < 2; ++i) {
    platform::io::IoResult r = buf->Write(std::string_view("lost"));
    EXPECT_EQ(r.n, 0u);
    EXPECT_EQ(r.err.Message(), "logtail: buffer full");
  }
  // No marker yet, since no entry was accepted after the two losses.
  EXPECT_EQ(Drain(*buf), want);
  platform::io::IoResult r = buf->Write(std::string_view("after"));
  EXPECT_EQ(r.n, 5u);
  EXPECT_FALSE(r.err);
  ASSERT_FALSE(buf->Write(std::string_view("later")).err);
  // The count is reset once "after" has taken it, so "later" has no marker of its own.
  EXPECT_EQ(Drain(*buf), (std::vector<std::string>{"----------- 2 logs dropped ----------", "after", "later"}));
  ReadLine none = buf->TryReadLine();
  // An empty buffer gives neither a line nor an error.
  EXPECT_FALSE(none.line);
  EXPECT_FALSE(none.err);
}

// The logger reuses its write buffer for the next line, so an entry that merely pointed into it
// would change while stored.
TEST(MemBufferTest, EntriesAreCopies) {
  auto buf = NewMemoryBuffer(2);
  std::string s = "abc";
  ASSERT_FALSE(buf->Write(s).err);
  s[0] = 'x';
  ReadLine r = buf->TryReadLine();
  ASSERT_TRUE(r.line);
  EXPECT_EQ(*r.line, "abc");
}

}  // namespace
}  // namespace vd::logtail
