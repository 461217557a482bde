/*
 * Checks the header helpers and the URL parser by exact strings, covering both what is accepted
 * and what is refused. The header test builds up one Header step by step, so its later
 * expectations depend on the earlier calls.
 */
#include "platform/http/header.h"

#include <gtest/gtest.h>

#include "platform/http/url.h"

namespace vd::platform::http {
namespace {

TEST(HeaderTest, CanonicalKeysAndTokens) {
  EXPECT_EQ(CanonicalHeaderKey("content-type"), "Content-Type");
  EXPECT_EQ(CanonicalHeaderKey("X-FORWARDED-FOR"), "X-Forwarded-For");
  EXPECT_EQ(CanonicalHeaderKey("bad key"), "bad key");
  Header h;
  // The two spellings must land under one key, with the first value added being the one Get
  // returns.
  h.Add("connection", "keep-alive, Upgrade");
  h.Add("Connection", "x");
  EXPECT_EQ(h.Get("CONNECTION"), "keep-alive, Upgrade");
  EXPECT_EQ(h.Values("connection")->size(), 2u);
  EXPECT_TRUE(HeaderHasToken(h, "Connection", "upgrade"));
  EXPECT_TRUE(HeaderHasToken(h, "Connection", "X"));
  EXPECT_FALSE(HeaderHasToken(h, "Connection", "keep"));
  h.Set("Evil", "a\r\nInjected: 1");
  std::string out;
  h.WriteTo(out);
  // Connection comes before Evil because the map sorts its keys, and the CR LF pair in the value
  // has become two spaces.
  EXPECT_EQ(out, "Connection: keep-alive, Upgrade\r\nConnection: x\r\nEvil: a  Injected: 1\r\n");
  h.Del("connection");
  EXPECT_FALSE(h.Has("Connection"));
  EXPECT_EQ(FormatHTTPDate(Time::FromUnix(1136214245)), "Mon, 02 Jan 2006 15:04:05 GMT");
  EXPECT_EQ(StatusText(404), "Not Found");
}

TEST(URLTest, ParseAndPrint) {
  // One URL exercises several rules at once: an upper-case scheme, user info, a bracketed IPv6
  // host with a port, an escaped space, and a "+" that means a space in the query.
  Result<URL> u = ParseURL("HTTP://user@[::1]:8080/a%20b/c?x=1&y=a+b#frag");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->scheme, "http");
  EXPECT_EQ(u->host, "[::1]:8080");
  EXPECT_EQ(u->Hostname(), "::1");
  EXPECT_EQ(u->Port(), "8080");
  EXPECT_EQ(u->path, "/a b/c");
  EXPECT_EQ(u->RequestURI(), "/a%20b/c?x=1&y=a+b");
  EXPECT_EQ(u->Query().Get("y"), "a b");
  EXPECT_EQ(u->String(), "http://user@[::1]:8080/a%20b/c?x=1&y=a+b#frag");
  // An escaped slash keeps its form on the wire.
  Result<URL> s = ParseRequestURI("/a%2Fb");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->path, "/a/b");
  EXPECT_EQ(s->RequestURI(), "/a%2Fb");
  EXPECT_EQ(ParseURL("http://h")->RequestURI(), "/");
  // With true as the second argument the target is a host and port, as CONNECT sends it; the bare
  // "h" below fails for lack of a port.
  EXPECT_EQ(ParseRequestURI("h:443", true)->RequestURI(), "h:443");
  for (const char* bad : {"", "a b", "no-slash", "/%zz"}) EXPECT_FALSE(ParseRequestURI(bad).ok()) << bad;
  EXPECT_FALSE(ParseRequestURI("h", true).ok());
  Values v;
  v.Add("b", "2 3");
  v.Add("a", "&");
  // The output is sorted by key, so "a" leads although "b" was added first.
  EXPECT_EQ(v.Encode(), "a=%26&b=2+3");
  EXPECT_FALSE(ParseQuery("a=%").ok());
}

}  // namespace
}  // namespace vd::platform::http
