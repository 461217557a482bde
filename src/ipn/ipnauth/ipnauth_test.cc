/*
 * Checks the two forms of a ClientID and the answers of the unrestricted actor. Each table row is
 * decoded from JSON, then compared as plain text and as JSON encoded again.
 */
#include "ipn/ipnauth/ipnauth.h"

#include <gtest/gtest.h>

namespace vd::ipnauth {
namespace {

namespace json = platform::json;

TEST(ClientIDTest, TextAndJSON) {
  ClientID none;
  EXPECT_EQ(none.String(), "(none)");
  EXPECT_EQ(json::Marshal(none), "null");

  // The string row differs between text and out by its quotes; the object row shows that keys come
  // back sorted, b before a becoming a before b.
  struct Case {
    const char* in;
    const char* text;
    const char* out;
  } cases[] = {
      {"42", "42", "42"},
      {"\"client-7\"", "client-7", "\"client-7\""},
      {"true", "true", "true"},
      {"{\"b\":1,\"a\":[1,\"x\"]}", "{\"a\":[1,\"x\"],\"b\":1}", "{\"a\":[1,\"x\"],\"b\":1}"},
  };
  for (const Case& c : cases) {
    ClientID id;
    // An Error converts to true on failure, so false means the input decoded.
    ASSERT_FALSE(json::Unmarshal(std::string_view(c.in), id)) << c.in;
    EXPECT_FALSE(id.IsEmpty());
    EXPECT_EQ(id.String(), c.text);
    EXPECT_EQ(json::Marshal(id), c.out);
  }
}

TEST(UnrestrictedTest, GrantsEverythingWithoutAuditing) {
  const Actor& a = Unrestricted();
  bool audited = false;
  AuditLogFunc audit = [&](std::string_view, std::string_view) {
    audited = true;
    return platform::Error();
  };
  ipn::LoginProfile p;
  p.ID = "ab12";
  // Sets every bit of the access mask, so that no kind of access is left out.
  EXPECT_FALSE(a.CheckProfileAccess(json::ViewOf(p), 0xffffffff, audit));
  EXPECT_FALSE(audited);
  EXPECT_EQ(a.UserID(), "");
  auto name = a.Username();
  ASSERT_TRUE(name.ok());
  EXPECT_EQ(*name, "");
  auto [id, ok] = a.GetClientID();
  EXPECT_FALSE(ok);
  EXPECT_TRUE(id.IsEmpty());
  EXPECT_FALSE(a.IsLocalAdmin("S-1-5-32-544"));
}

}  // namespace
}  // namespace vd::ipnauth
