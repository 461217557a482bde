/*
 * Exercises the limiter on string bodies of known length: exactly at the limit, one byte over,
 * limited twice, and limited through a context. Drain collects what a limited body delivers
 * together with the error that ended it, so the tests can check both.
 */
#include "util/httpbody/httpbody.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/io/io.h"

namespace vd::httpbody {
namespace {

using platform::Background;
using platform::http::ReadAll;
using platform::http::Response;
using platform::http::StringBody;

Response WithBody(std::string text) {
  Response r;
  r.body = StringBody(std::move(text));
  return r;
}

// Reads in small pieces to the end; returns the bytes and the final error.
std::pair<std::string, platform::Error> Drain(Response& r) {
  std::string got;
  // Three does not divide the limit of 10, so the limit falls inside a read: full reads give 3, 3
  // and 3 bytes, then one cut to 1.
  uint8_t buf[3];
  for (;;) {
    platform::io::IoResult res = r.body->Read(buf);
    // Appended before the error is looked at, since one result can carry both bytes and an error.
    got.append(reinterpret_cast<const char*>(buf), res.n);
    if (res.err) return {got, res.err};
  }
}

TEST(LimitTest, ExactlyAtTheLimitEndsNormally) {
  Response r = WithBody("0123456789");
  LimitSizeTo(r, 10);
  auto [got, err] = Drain(r);
  EXPECT_EQ(got, "0123456789");
  // The end has to arrive as the body's own EOF, passed through by the probe at the limit.
  EXPECT_TRUE(platform::Is(err, platform::io::ErrEOF)) << err.Message();
}

TEST(LimitTest, OneByteOverFails) {
  Response r = WithBody("0123456789X");
  LimitSizeTo(r, 10);
  auto [got, err] = Drain(r);
  // All ten allowed bytes are still delivered; the eleventh is taken by the probe and never
  // reaches the caller.
  EXPECT_EQ(got, "0123456789");
  EXPECT_EQ(err.Message(), "response body too large: limit 10 bytes");
  EXPECT_TRUE(platform::Is(err, ErrTooLarge));
  uint8_t b[4];
  EXPECT_TRUE(platform::Is(r.body->Read(b).err, ErrTooLarge));  // repeats
  EXPECT_FALSE(r.body->Read(std::span<uint8_t>()).err);       // a zero-length read
  EXPECT_FALSE(r.body->Close());
}

TEST(LimitTest, NewestLimitWinsAndZeroRemoves) {
  const std::string text(50, 'a');
  Response r = WithBody(text);
  LimitSizeTo(r, 10);
  // If limits nested, the inner one of 10 would still stop this 50-byte body.
  LimitSizeTo(r, 100);
  auto all = ReadAll(*r.body);
  ASSERT_TRUE(all.ok()) << all.error().Message();
  EXPECT_EQ(*all, text);

  Response u = WithBody(text);
  LimitSizeTo(u, 10);
  LimitSizeTo(u, 0);
  auto unlimited = ReadAll(*u.body);
  ASSERT_TRUE(unlimited.ok());
  EXPECT_EQ(unlimited->size(), 50u);
}

TEST(LimitTest, SizeFromTheRequestContext) {
  EXPECT_EQ(MaxSize(Background()), 1 << 20);
  platform::Context ctx = WithMaxSize(Background(), 4);
  EXPECT_EQ(MaxSize(ctx), 4);
  Response r = WithBody("abcdef");
  LimitSize(r, ctx);
  auto [got, err] = Drain(r);
  EXPECT_EQ(got, "abcd");
  EXPECT_TRUE(platform::Is(err, ErrTooLarge));

  // One byte over the default, so reading it all proves that a context value of 0 lifts the limit
  // and does not fall back to 1 MiB.
  Response lifted = WithBody(std::string((1 << 20) + 1, 'z'));
  LimitSize(lifted, WithMaxSize(Background(), 0));
  auto all = ReadAll(*lifted.body);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), (1u << 20) + 1);

  // The same length under a context with no limit set must fail.
  Response def = WithBody(std::string((1 << 20) + 1, 'z'));
  LimitSize(def, Background());
  EXPECT_FALSE(ReadAll(*def.body).ok());
}

}  // namespace
}  // namespace vd::httpbody
