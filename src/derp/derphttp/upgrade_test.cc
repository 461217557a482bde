/*
 * Checks the relay upgrade step without a network: URLs and request heads are compared whole,
 * responses are read from strings through a buffered reader, and certificate chains are made on
 * the spot. A small in-memory stream feeds that reader, and a helper drains it afterwards to show
 * which bytes the response parser left behind. The larger tests are tables where a row holds one
 * input and its expected outcome.
 */
#include "derp/derphttp/upgrade.h"

#include <gtest/gtest.h>

#include <cstring>

#include "vdtest/certs/test_ca.h"

namespace vd::derphttp {
namespace {

namespace bufio = platform::bufio;

// A stream over fixed bytes.
class Bytes final : public platform::io::Reader {
 public:
  explicit Bytes(std::string s) : s_(std::move(s)) {}
  // The end of the stream is reported on a call of its own, with 0 bytes, after the last data has
  // been handed out; a short read near the end carries no error.
  platform::io::IoResult Read(std::span<uint8_t> p) override {
    if (pos_ == s_.size()) return {0, platform::io::ErrEOF};
    size_t n = std::min(p.size(), s_.size() - pos_);
    std::memcpy(p.data(), s_.data() + pos_, n);
    pos_ += n;
    return {n, Error()};
  }

 private:
  std::string s_;
  size_t pos_ = 0;
};

std::string Rest(bufio::Reader& br) {
  std::string out;
  uint8_t b[64];
  for (;;) {
    platform::io::IoResult r = br.Read(b);
    // Bytes are appended before the error is looked at, so data that arrives together with an
    // error still counts.
    out.append(reinterpret_cast<char*>(b), r.n);
    if (r.err) return out;
  }
}

TEST(UpgradeTest, URLs) {
  struct Case {
    std::string host;
    int port;
    bool https;
    std::string want;
  } cases[] = {
      {"relay.test", 0, true, "https://relay.test/derp"},
      {"relay.test", 443, true, "https://relay.test/derp"},
      {"relay.test", 8443, true, "https://relay.test:8443/derp"},
      {"relay.test", 80, false, "http://relay.test/derp"},
      {"relay.test", 443, false, "http://relay.test:443/derp"},
      {"2001:db8::1", 0, true, "https://[2001:db8::1]/derp"},
      {"2001:db8::1", 3340, false, "http://[2001:db8::1]:3340/derp"},
  };
  for (const Case& c : cases) {
    veldcfg::DERPNode n;
    n.HostName = c.host;
    n.DERPPort = c.port;
    // A port is dropped only when it is the default of the scheme in use: 443 vanishes under https
    // but stays in the http row.
    EXPECT_EQ(URLString(n, c.https), c.want);
  }
}

TEST(UpgradeTest, RequestHead) {
  UpgradeRequestOptions o;
  o.host = "relay.test:8443";
  EXPECT_EQ(*UpgradeRequest(o), "GET /derp HTTP/1.1\r\nHost: relay.test:8443\r\nUpgrade: DERP\r\nConnection: Upgrade\r\n\r\n");
  o.ideal_node = "1a\r\nX-Injected: 1";
  o.fast_start = true;
  // The CR and the LF in ideal_node each become a space, hence the two spaces after "1a", and the
  // value stays on one header line. A bad host, below, is refused instead of rewritten.
  EXPECT_EQ(*UpgradeRequest(o),
            "GET /derp HTTP/1.1\r\nHost: relay.test:8443\r\nUpgrade: DERP\r\nConnection: Upgrade\r\n"
            "Ideal-Node: 1a  X-Injected: 1\r\nDerp-Fast-Start: 1\r\n\r\n");
  for (std::string bad : {"", "relay.test\r\nX: 1", "relay test", "rel/ay"}) {
    o.host = bad;
    EXPECT_EQ(UpgradeRequest(o).error().Message(), "http: invalid Host header") << bad;
  }
}

TEST(UpgradeTest, ResponseLeavesWhatFollowsInTheReader) {
  Bytes src("HTTP/1.1 101 Switching Protocols\r\nUpgrade: DERP\r\nConnection: Upgrade\r\n\r\nFRAMES");
  bufio::Reader br(&src, 4096);
  // Up to 1024 body bytes are asked for, yet a 101 response has no body, so "FRAMES" must stay in
  // the reader for whoever speaks next on the connection.
  Result<ResponseHead> r = ReadResponse(br, 1024);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->status, 101);
  EXPECT_EQ(r->status_text, "101 Switching Protocols");
  EXPECT_EQ(r->body, "");
  EXPECT_EQ(Rest(br), "FRAMES");
}

TEST(UpgradeTest, ResponseBodiesAndFailures) {
  struct Case {
    const char* name;
    std::string wire;
    size_t max_body;
    // want_err is a fragment to look for in the message; when it is empty, the read must succeed.
    std::string want_text, want_body, want_err;
  } cases[] = {
      {"length-delimited body, cut", "HTTP/1.1 404 Not Found\r\nContent-Length: 2000\r\n\r\n" + std::string(2000, 'x'),
       1024, "404 Not Found", std::string(1024, 'x'), ""},
      {"chunked body", "HTTP/1.1 500 Internal Server Error\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       1024, "500 Internal Server Error", "abc", ""},
      {"body to the end", "HTTP/1.0 403 Forbidden\r\n\r\nno", 1024, "403 Forbidden", "no", ""},
      {"no body wanted", "HTTP/1.1 200 Connection established\r\n\r\ntunnel", 0, "200 Connection established", "", ""},
      {"cut in the head", "HTTP/1.1 101 Switch", 1024, "", "", "unexpected EOF"},
      {"nothing", "", 1024, "", "", "EOF"},
      {"head over the buffer", "HTTP/1.1 101 OK\r\nX: " + std::string(5000, 'y') + "\r\n\r\n", 1024, "", "", "header"},
      {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", 1024, "", "", "malformed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes src(c.wire);
    // The 4096-byte buffer is what makes the row with 5000 filler bytes fail, since a head has to
    // fit in it.
    bufio::Reader br(&src, 4096);
    Result<ResponseHead> r = ReadResponse(br, c.max_body);
    if (!c.want_err.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_NE(r.error().Message().find(c.want_err), std::string::npos) << r.error().Message();
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->status_text, c.want_text);
    EXPECT_EQ(r->body, c.want_body);
  }
}

TEST(UpgradeTest, MetaCertificates) {
  key::NodePublic k = key::NewNode().Public();
  // 7 letters and 64 hex digits. In the rows below, serial 255 still fits in 8 bits while 256 and
  // 300 need 9, so the chain 300, 3, 4 yields version 3.
  const std::string cn = "derpkey" + k.UntypedHexString();
  vdtest::Issued leaf = vdtest::TestCA::SelfSigned({"relay.test"});
  auto cert = [](const std::string& name, int64_t serial) { return vdtest::TestCA::Named(name, serial).leaf_der; };
  struct Case {
    const char* name;
    std::vector<std::string> chain;
    int version;
    bool has_key;
  } cases[] = {
      {"after the leaf, serial 2", {leaf.leaf_der, cert(cn, 2)}, 2, true},
      {"serial 255", {cert(cn, 255)}, 255, true},
      {"serial 0", {cert(cn, 0)}, 0, true},
      {"serial 256 is too wide", {cert(cn, 256)}, 0, false},
      {"not hex", {cert("derpkey" + std::string(64, 'z'), 2)}, 0, false},
      {"short key", {cert("derpkey" + std::string(62, 'a'), 2)}, 0, false},
      {"the first that qualifies", {cert(cn, 300), cert(cn, 3), cert(cn, 4)}, 3, true},
      {"none", {leaf.leaf_der}, 0, false},
  };
  for (const Case& c : cases) {
    MetaCert m = ParseMetaCert(c.chain);
    EXPECT_EQ(m.version, c.version) << c.name;
    // The key separates a certificate with serial 0 from no match at all, as both give version 0.
    EXPECT_EQ(m.key == k, c.has_key) << c.name;
  }
}

}  // namespace
}  // namespace vd::derphttp
