// The interface's files as outside programs see them: curl through zstd for
// a browser that takes zstd, a gzip-only ranged request, and the inline
// script's digest by openssl against the served security policy.

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "client/web/embedded.h"
#include "client/web/testing.h"
#include "platform/exec/exec.h"
#include "platform/http/server.h"
#include "platform/net/dial.h"
#include "platform/zstd/zstd.h"
#include "vdtest/tempdir/temp_dir.h"

namespace vd::web {
namespace {

bool Have(const char* name) { return platform::exec::LookSystemPath(name).ok(); }

// Runs a shell pipeline; its standard output, or the failure.
std::string Sh(const std::string& script) {
  // The failure comes back as text rather than stopping the test, so it shows up in the caller's
  // comparison. The shell reports the status of a pipeline's last command, so a curl failure ahead
  // of a pipe is not caught here.
  platform::exec::Command c;
  c.Path = "/bin/sh";
  c.Args = {"sh", "-c", script};
  c.MaxOutput = 4 << 20;
  auto out = platform::exec::Run(platform::Background(), c);
  if (!out) return "run failed: " + out.error().Message();
  if (!out->Success()) return "failed: " + out->StatusError().Message() + ": " + out->Combined;
  return out->Combined;
}

class BlackBox : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping returns from SetUp before the thread starts, and TearDown still runs; its joinable
    // check covers that case.
    for (const char* tool : {"curl", "zstd", "openssl", "base64"}) {
      if (!Have(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    // Port 0 lets the system pick a free port, so base must be built from the listener's own
    // address.
    auto l = platform::net::Listen("tcp", "127.0.0.1:0");
    ASSERT_TRUE(l) << l.error().Message();
    listener = std::move(*l);
    base = "http://" + listener->Addr().String();
    // Set before the thread starts, since Serve may call it at once.
    srv.handler = [this](http::ResponseWriter& w, http::Request& r) { fixture.srv->ServeHTTP(w, r); };
    serve = std::thread([this] { (void)srv.Serve(*listener); });
  }
  void TearDown() override {
    if (serve.joinable()) {
      (void)srv.Close();
      // Joined after Close, which ends Serve; destroying a thread that is still joinable would
      // terminate the program.
      serve.join();
    }
  }
  // The connection goes to loopback while the Host header names the service address.
  std::string Curl(const std::string& args) { return Sh("curl -sS -H 'Host: 100.100.100.100' " + args); }

  webtest::ServerFixture fixture{kManageServerMode};
  std::unique_ptr<platform::net::Listener> listener;
  http::Server srv;
  std::thread serve;
  std::string base;
  vdtest::TempDir dir;
};

std::string PlainScript(std::string* name) {
  for (const auto& f : EmbeddedFiles()) {
    // Takes the first script in the table and drops the four characters of ".zst", so "app.js.zst"
    // is requested as "app.js".
    if (!f.name.ends_with(".js.zst")) continue;
    *name = std::string(f.name.substr(0, f.name.size() - 4));
    std::vector<uint8_t> out;
    EXPECT_FALSE(platform::zstd::AppendDecompress(
        out, platform::zstd::ByteView(reinterpret_cast<const uint8_t*>(f.data.data()), f.data.size())));
    return std::string(out.begin(), out.end());
  }
  return "";
}

TEST_F(BlackBox, ScriptThroughZstdAndGzipRanges) {
  std::string name;
  const std::string plain = PlainScript(&name);
  // Guards against a missing script, which gives an empty string, and makes the range below a true
  // part of the file.
  ASSERT_GT(plain.size(), 100u);
  EXPECT_EQ(Curl("-H 'Accept-Encoding: zstd' " + base + "/" + name + " | zstd -d -q -c"), plain);
  // Both ends of the range count, so 0-99 is 100 bytes.
  EXPECT_EQ(Curl("-H 'Accept-Encoding: gzip' -r 0-99 " + base + "/" + name), plain.substr(0, 100));
  // Without zstd the answer is the plain script, not a coding curl knows.
  std::string head = Curl("-D - -o /dev/null -H 'Accept-Encoding: gzip' " + base + "/" + name);
  EXPECT_EQ(head.find("Content-Encoding"), std::string::npos) << head;
  EXPECT_NE(head.find("Cache-Control: public, max-age=31535996"), std::string::npos) << head;
}

TEST_F(BlackBox, InlineScriptDigestMatchesThePolicy) {
  std::string page = Curl(base + "/");
  size_t open = page.find("<script>");
  ASSERT_NE(open, std::string::npos) << page;
  // Skips the 8 characters of "<script>"; the digest covers the exact text between the tags,
  // whitespace included.
  open += 8;
  std::string script = page.substr(open, page.find("</script>", open) - open);
  std::string file = dir.WriteFile("inline.js", script);
  // With -w0 base64 adds no line breaks, not even a final one, so the digest can be joined
  // straight into the expected header.
  std::string digest = Sh("openssl dgst -sha384 -binary " + file + " | base64 -w0");
  std::string head = Curl("-D - -o /dev/null " + base + "/");
  EXPECT_NE(head.find("Content-Security-Policy: default-src 'self'; img-src * data:; script-src 'self' 'sha384-" +
                      digest + "'\r\n"),
            std::string::npos)
      << head << "\ndigest " << digest;
}

}  // namespace
}  // namespace vd::web
