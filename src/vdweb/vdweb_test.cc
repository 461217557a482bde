/*
 * Tests the error replies and the debug access rule by calling them directly, without a network.
 * Recorder takes the place of the connection, RequestFrom builds the requests, and ScopedEnv sets
 * a knob for the length of a scope. The larger tests walk tables of cases, each run against a
 * fresh Recorder or its own knob values. The access table passes in its own trusted list, while
 * the tests of Protected and of the malformed knob go through the list that is kept for the whole
 * process.
 */
#include "vdweb/vdweb.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "envknob/envknob.h"
#include "platform/context/context.h"
#include "platform/fmt/fmt.h"
#include "vdtest/tempdir/temp_dir.h"

namespace vd::vdweb {
namespace {

using platform::NewError;

// Records what a handler writes; headers are those at the time of the
// status.
class Recorder final : public http::ResponseWriter {
 public:
  http::Header& Header() override { return header; }
  void WriteHeader(int s) override {
    // The first status wins, and 0 means that none was written yet; a second call changes neither
    // status nor sent.
    if (status != 0) return;
    status = s;
    sent = header;
  }
  platform::io::IoResult Write(std::span<const uint8_t> data) override {
    // A body without a status implies 200. Going through WriteHeader also takes the copy of the
    // headers, which the checks on sent need.
    if (status == 0) WriteHeader(200);
    body.append(reinterpret_cast<const char*>(data.data()), data.size());
    return {data.size(), {}};
  }
  platform::Error Flush() override { return {}; }
  platform::Result<http::Hijacked> Hijack() override { return http::ErrNotSupported; }

  // The map that handlers edit. Tests check sent instead, because an edit made after the status
  // would show up here though it came too late for the client.
  http::Header header;
  http::Header sent;
  int status = 0;
  std::string body;
};

// Sets an environment knob for one test and clears it afterwards.
class ScopedEnv {
 public:
  // The body must use name_, as name has been moved from by then.
  ScopedEnv(std::string name, std::string_view value) : name_(std::move(name)) { envknob::Setenv(name_, value); }
  // Leaves the knob empty and does not bring back an earlier value, so scopes for the same name
  // should not be nested. The access check treats an empty knob as not set.
  ~ScopedEnv() { envknob::Setenv(name_, ""); }

 private:
  std::string name_;
};

// The remote address is stored unchecked, so a case can pass one without a port. The query is
// appended as it stands: "debugkey=k" gives "/debug/x?debugkey=k". A URL that does not parse fails
// the test, but the request is still returned, with its default url.
http::Request RequestFrom(std::string remote, std::string method = "GET", std::string query = "") {
  http::Request r;
  r.method = std::move(method);
  r.remote_addr = std::move(remote);
  auto u = http::ParseURL("/debug/x" + (query.empty() ? "" : "?" + query));
  EXPECT_TRUE(u.ok());
  if (u.ok()) r.url = *u;
  return r;
}

TEST(HTTPErrorTest, TextAndWrapping) {
  const platform::Error boom = NewError("boom");
  EXPECT_EQ(Error(404, "not found", boom).Error(), "httperror{404, \"not found\", boom}");
  // %q escapes the quotes inside Msg, and an empty Err prints as <nil>.
  EXPECT_EQ(Error(500, "say \"hi\"", {}).Error(), "httperror{500, \"say \\\"hi\\\"\", <nil>}");

  HTTPError e = Error(409, "conflict", boom);
  e.Header.Set("Retry-After", "3");
  // Puts a layer of text above the reply, so the chain is text, reply, boom. AsHTTPError has to
  // search below the outermost error, and Is has to pass through the reply to reach boom.
  const platform::Error wrapped = platform::Errorf("serving: %w", e.AsError());
  EXPECT_TRUE(platform::Is(wrapped, boom)) << "the reply unwraps to its cause";
  std::optional<HTTPError> found = AsHTTPError(wrapped);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->Code, 409);
  EXPECT_EQ(found->Msg, "conflict");
  EXPECT_EQ(found->Header.Get("Retry-After"), "3");
  // A plain error must give no reply, rather than one with Code 0.
  EXPECT_FALSE(AsHTTPError(boom).has_value());
}

TEST(HTTPErrorTest, WriteHTTPError) {
  auto [live, cancel_live] = platform::WithCancel(platform::Background());
  auto [gone, cancel_gone] = platform::WithCancel(platform::Background());
  // Cancelled before the cases run, so that the context's Err is already set when WriteHTTPError
  // looks at it.
  cancel_gone();
  // Derived from live, so its cases differ from the others only by the request ID.
  const platform::Context with_id = RequestIDKey().WithValue(live, "REQ-7");

  struct Case {
    std::string name;
    HTTPError err;
    platform::Context ctx;
    int want_status = 0;  // 0: nothing written
    std::string want_body;
    std::string want_type;
  };
  HTTPError json = Error(400, R"({"error":"bad"})", {});
  json.Header.Set("Content-Type", "application/json");
  HTTPError two_values = Error(503, "later", {});
  // Two values under one key show that they replace the earlier value without replacing each
  // other.
  two_values.Header.Add("Vary", "A");
  two_values.Header.Add("Vary", "B");
  const std::vector<Case> cases = {
      {"plain text ends with a line break", Error(404, "not found", NewError("x")), live, 404, "not found\n",
       "text/plain; charset=utf-8"},
      {"a header may change the type; then no line break", json, live, 400, R"({"error":"bad"})", "application/json"},
      {"the request ID follows on its own line", Error(500, "oops", {}), with_id, 500, "oops\nREQ-7\n",
       "text/plain; charset=utf-8"},
      {"the request ID after a body of another type", json, with_id, 400, "{\"error\":\"bad\"}REQ-7\n",
       "application/json"},
      {"a request whose client has gone gets nothing", Error(500, "oops", {}), gone, 0, "", ""},
      {"an abandoned handler's reply is not written",
       Error(500, "oops", platform::Errorf("copying: %w", http::ErrAbortHandler)), live, 0, "", ""},
      {"headers keep every value of their key", two_values, live, 503, "later\n", "text/plain; charset=utf-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder w;
    // Present before the error is written: it must survive in cases whose reply has no Vary and
    // disappear in the case that has one.
    w.header.Set("Vary", "stale");
    http::Request r;
    r.ctx = c.ctx;
    WriteHTTPError(w, r, c.err);
    EXPECT_EQ(w.status, c.want_status);
    EXPECT_EQ(w.body, c.want_body);
    // With no status written, sent was never filled, so there are no headers to check.
    if (c.want_status == 0) continue;
    EXPECT_EQ(w.sent.Get("Content-Type"), c.want_type);
    EXPECT_EQ(w.sent.Get("X-Content-Type-Options"), "nosniff");
    const std::vector<std::string>* vary = w.sent.Values("Vary");
    ASSERT_NE(vary, nullptr);
    EXPECT_EQ(*vary, c.err.Header.Has("Vary") ? *c.err.Header.Values("Vary") : std::vector<std::string>{"stale"});
  }
  // Must come after the loop, since WriteHTTPError writes nothing once the context has ended.
  cancel_live();
}

TEST(DebugAccessTest, ParseTrustedCIDRs) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
    std::string want_err;
  };
  // An empty want_err means that parsing succeeds. The last case starts with a valid prefix, yet
  // the result is the error alone and not a shortened list.
  const std::vector<Case> cases = {
      {"", {}, ""},
      {"10.0.0.0/8, ,192.168.1.0/24", {"10.0.0.0/8", "192.168.1.0/24"}, ""},
      {" fd00::/8 ,", {"fd00::/8"}, ""},
      {"10.0.0.0/8,bogus", {}, "invalid CIDR in VD_DEBUG_TRUSTED_CIDRS: \"bogus\": netip.ParsePrefix(\"bogus\"): no '/'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseTrustedCIDRs(c.text);
    if (!c.want_err.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), c.want_err);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Message();
    std::vector<std::string> texts;
    for (const auto& p : *got) texts.push_back(p.String());
    EXPECT_EQ(texts, c.want);
  }
}

// Passes the trusted list in, so neither its knob nor the list kept for the process plays a part.
// Cases name only the fields that matter to them; want defaults to false, so a case without it
// expects a refusal.
TEST(DebugAccessTest, Rule) {
  vdtest::TempDir dir;
  // The file ends with a line break that the query lacks, so a match depends on the trimming.
  const std::string key_file = dir.WriteFile("key", "s3cret-key\n");
  const std::string blank_file = dir.WriteFile("blank", " \n");
  auto trusted = ParseTrustedCIDRs("10.0.0.0/8, ,192.168.1.0/24");
  ASSERT_TRUE(trusted.ok());

  struct Case {
    std::string name = "";
    std::string remote = "";
    std::string method = "GET";
    std::string query = "";
    std::string xff = "";
    std::string key_path = "";
    std::string allow_ip = "";
    bool want = false;
  };
  // Only the path is made, with no file written there, so opening it fails.
  const std::string missing = dir.Path("missing");
  const std::vector<Case> cases = {
      {.name = "loopback v4", .remote = "127.0.0.1:41000", .want = true},
      {.name = "loopback v6", .remote = "[::1]:41000", .want = true},
      {.name = "forwarded from loopback", .remote = "127.0.0.1:41000", .xff = "198.51.100.1"},
      {.name = "forwarded with the key",
       .remote = "127.0.0.1:41000",
       .query = "debugkey=s3cret-key",
       .xff = "198.51.100.1",
       .key_path = key_file,
       .want = true},
      {.name = "the key from anywhere",
       .remote = "203.0.113.9:5",
       .query = "debugkey=s3cret-key",
       .key_path = key_file,
       .want = true},
      {.name = "the key by POST",
       .remote = "203.0.113.9:5",
       .method = "POST",
       .query = "debugkey=s3cret-key",
       .key_path = key_file},
      {.name = "a wrong key", .remote = "203.0.113.9:5", .query = "debugkey=s3cret-kez", .key_path = key_file},
      {.name = "a prefix of the key", .remote = "203.0.113.9:5", .query = "debugkey=s3cret", .key_path = key_file},
      {.name = "the key and more", .remote = "203.0.113.9:5", .query = "debugkey=s3cret-key2", .key_path = key_file},
      {.name = "an empty key against a blank file", .remote = "203.0.113.9:5", .query = "debugkey=", .key_path = blank_file},
      {.name = "a key without a key file", .remote = "203.0.113.9:5", .query = "debugkey=s3cret-key"},
      {.name = "a key file that cannot be read",
       .remote = "203.0.113.9:5",
       .query = "debugkey=s3cret-key",
       .key_path = missing},
      {.name = "a node address", .remote = "100.101.102.103:80", .want = true},
      {.name = "a node IPv6 address", .remote = "[fd7a:115c:a1e0::1]:80", .want = true},
      {.name = "no port", .remote = "127.0.0.1"},
      {.name = "a host name", .remote = "localhost:80"},
      {.name = "the allowed IP", .remote = "198.51.100.7:9", .allow_ip = "198.51.100.7", .want = true},
      {.name = "not the allowed IP", .remote = "198.51.100.8:9", .allow_ip = "198.51.100.7"},
      {.name = "a trusted prefix", .remote = "10.200.0.1:9", .want = true},
      {.name = "the second trusted prefix", .remote = "192.168.1.200:9", .want = true},
      {.name = "outside the trusted prefixes", .remote = "192.168.2.1:9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both knobs are set in each case, if only to an empty value, and cleared when the pass ends,
    // so no case sees the values of the one before.
    ScopedEnv key("VD_DEBUG_KEY_PATH", c.key_path);
    ScopedEnv ip("VD_ALLOW_DEBUG_IP", c.allow_ip);
    http::Request r = RequestFrom(c.remote, c.method, c.query);
    if (!c.xff.empty()) r.header.Set("X-Forwarded-For", c.xff);
    EXPECT_EQ(AllowDebugAccess(r, *trusted), c.want);
  }
}

TEST(DebugAccessTest, ProtectedAndBrowserHeaders) {
  int served = 0;
  http::Handler h = Protected([&](http::ResponseWriter& w, http::Request&) {
    ++served;
    AddBrowserHeaders(w);
    (void)w.Write("page");
  });
  {
    Recorder w;
    http::Request r = RequestFrom("203.0.113.9:5");
    h(w, r);
    EXPECT_EQ(w.status, 403);
    EXPECT_EQ(w.body, "debug access denied\n");
    // The count catches a handler that runs in spite of the refusal; status 403 alone would not
    // show it.
    EXPECT_EQ(served, 0);
  }
  Recorder w;
  // An earlier value lets the check below tell replacing from adding: an added header would give
  // two values.
  w.header.Set("X-Frame-Options", "SAMEORIGIN");
  http::Request r = RequestFrom("127.0.0.1:5");
  h(w, r);
  EXPECT_EQ(served, 1);
  EXPECT_EQ(w.body, "page");
  EXPECT_EQ(w.sent.Get("Strict-Transport-Security"), "max-age=63072000; includeSubDomains");
  EXPECT_EQ(w.sent.Get("Content-Security-Policy"),
            "default-src 'self'; frame-ancestors 'none'; form-action 'self'; base-uri 'self'; "
            "block-all-mixed-content; object-src 'none'");
  EXPECT_EQ(*w.sent.Values("X-Frame-Options"), std::vector<std::string>{"DENY"}) << "replaced, not added";
  EXPECT_EQ(w.sent.Get("X-Content-Type-Options"), "nosniff");
}

// The list is parsed once per process, so an earlier test may have filled it already. The
// "threadsafe" style runs the test binary afresh for the child, where the list is still unparsed
// and the malformed knob is read.
TEST(DebugAccessDeathTest, InvalidTrustedPrefixEndsTheProcessAtFirstUse) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        envknob::Setenv("VD_DEBUG_TRUSTED_CIDRS", "10.0.0.0/8,10.1.2.3");
        RegisterKnobs();
        (void)AllowDebugAccess(RequestFrom("203.0.113.9:5"));
      },
      ::testing::ExitedWithCode(1), "invalid CIDR in VD_DEBUG_TRUSTED_CIDRS: \"10.1.2.3\"");
}

}  // namespace
}  // namespace vd::vdweb
