/*
 * Checks route parsing, label names and the connection wrappers through their public functions.
 * The connection tests wrap a FakeConn, which serves a fixed string and sets a flag owned by the
 * test when it is closed, so a test can tell whether a wrapper forwarded a call. ReadAll drains a
 * wrapper up to its first error, which turns bytes from several sources into one string whose
 * order can be compared.
 */
#include "net/netutil/netutil.h"

#include <gtest/gtest.h>

#include <string>

namespace vd::netutil {
namespace {

using platform::net::NetAddr;

// The cases also pin rules between routes: duplicates collapse, and at equal length IPv4 sorts
// before IPv6. "::/0" with def set still fails, so the check for a missing counterpart looks at
// the routes in the text and is not satisfied by those the flag adds.
TEST(CalcAdvertiseRoutes, Cases) {
  struct Case {
    std::string text;
    bool def;
    std::string want;  // routes joined with " ", or the error text
  } cases[] = {
      {"10.0.0.0/8,192.168.1.0/24", false, "10.0.0.0/8 192.168.1.0/24"},
      {"192.168.1.0/24,10.0.0.0/8", false, "10.0.0.0/8 192.168.1.0/24"},
      {"192.168.1.0/24,192.168.1.0/24", false, "192.168.1.0/24"},
      {"", false, ""},
      {"", true, "0.0.0.0/0 ::/0"},
      {"10.0.0.1/8", false, "10.0.0.1/8 has non-address bits set; expected 10.0.0.0/8"},
      {"10.0.0.1", false, "\"10.0.0.1\" is not a valid IP address or CIDR prefix"},
      {"10.0.0.0/8, 192.168.1.0/24", false, "\" 192.168.1.0/24\" is not a valid IP address or CIDR prefix"},
      {"10.0.0.0/8,", false, "\"\" is not a valid IP address or CIDR prefix"},
      {"0.0.0.0/0", false, "0.0.0.0/0 advertised without its IPv6 counterpart, please also advertise ::/0"},
      {"::/0", true, "::/0 advertised without its IPv4 counterpart, please also advertise 0.0.0.0/0"},
      {"::/0,0.0.0.0/0,fd00::/8", false, "0.0.0.0/0 ::/0 fd00::/8"},
      {"fd7a:115c:a1e0:b1a:0:ffff::/96", false, "fd7a:115c:a1e0:b1a:0:ffff::/96"},
      {"fd7a:115c:a1e0:b1a:1:0::/96", false,
       "route fd7a:115c:a1e0:b1a:1::/96 contains invalid site ID 00010000; must be 0xffff or less"},
      {"fd7a:115c:a1e0:b1a::/64", false, "fd7a:115c:a1e0:b1a::/64 4-in-6 prefix must be at least a /96"},
  };
  for (const auto& c : cases) {
    auto r = CalcAdvertiseRoutes(c.text, c.def);
    std::string got;
    if (!r.ok()) {
      got = r.error().Message();
    } else {
      // An empty list leaves got empty, which is what the case with no text and no default route
      // expects.
      for (const Prefix& p : *r) got += (got.empty() ? "" : " ") + p.String();
    }
    EXPECT_EQ(got, c.want) << c.text;
  }
  EXPECT_EQ(ValidateViaPrefix(platform::net::MustParsePrefix("10.0.0.0/8")).Message(), "10.0.0.0/8 is not a 4-in-6 prefix");
}

TEST(Label, Names) {
  EXPECT_EQ(String(Label::ControlClientAuto), "ControlClientAuto");
  EXPECT_EQ(String(Label::DNSForwarderTCP), "DNSForwarderTCP");
  // 13 is one past the last label. The enum's fixed uint8_t base makes the cast well defined, and
  // the name falls back to the number.
  EXPECT_EQ(String(static_cast<Label>(13)), "Label(13)");
}

// A connection over fixed bytes that records whether it was closed.
class FakeConn final : public platform::net::Conn {
 public:
  // The flag is borrowed, so it must outlive every call to Close.
  explicit FakeConn(std::string data, bool* closed) : data_(std::move(data)), closed_(closed) {}
  platform::io::IoResult Read(std::span<uint8_t> buf) override {
    // End of stream is reported alone, on the read after the last byte, never together with data.
    if (data_.empty()) return {0, platform::io::ErrEOF};
    const size_t n = std::min(buf.size(), data_.size());
    std::copy_n(data_.begin(), n, buf.begin());
    data_.erase(0, n);
    return {n, Error()};
  }
  platform::io::IoResult Write(std::span<const uint8_t> d) override { return {d.size(), Error()}; }
  Error Close() override {
    *closed_ = true;
    return Error();
  }
  Error SetReadDeadline(platform::Time) override { return Error(); }
  Error SetWriteDeadline(platform::Time) override { return Error(); }
  NetAddr LocalAddr() const override { return NetAddr("pipe", "local"); }
  NetAddr RemoteAddr() const override { return NetAddr("pipe", "remote"); }

 private:
  std::string data_;
  bool* closed_;
};

std::string ReadAll(Conn& c) {
  std::string out;
  // Smaller than the six bytes buffered in the DrainBufConn test, so that buffer has to survive a
  // partial read.
  uint8_t buf[3];
  for (;;) {
    auto r = c.Read(buf);
    // Appending before looking at the error keeps data that arrives along with one. Any error ends
    // the loop, not just end of stream.
    out.append(reinterpret_cast<char*>(buf), r.n);
    if (r.err) return out;
  }
}

TEST(OneConnListener, AcceptOnceAndCloseKeepsConnOpen) {
  bool closed = false;
  auto l = NewOneConnListener(std::make_unique<FakeConn>("", &closed));
  EXPECT_EQ(l->Addr().String(), "one-conn-listener");
  EXPECT_EQ(l->Addr().Network(), "one-conn-listener");
  auto c = l->Accept();
  ASSERT_TRUE(c.ok());
  auto again = l->Accept();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), platform::io::ErrEOF);

  bool closed2 = false;
  auto l2 = NewOneConnListener(std::make_unique<FakeConn>("", &closed2));
  EXPECT_FALSE(l2->Close());
  EXPECT_FALSE(l2->Accept().ok());
  // Destroying a FakeConn does not set the flag, so this shows that Close was not called on the
  // connection, whether or not it has been freed.
  EXPECT_FALSE(closed2);
}

TEST(DrainBufConn, BufferedBytesFirst) {
  bool closed = false;
  auto c = NewDrainBufConn(std::make_unique<FakeConn>("world", &closed), {'h', 'e', 'l', 'l', 'o', ' '});
  EXPECT_EQ(ReadAll(*c), "hello world");
  EXPECT_EQ(c->RemoteAddr().String(), "remote");
  EXPECT_FALSE(c->Close());
  EXPECT_TRUE(closed);
}

TEST(AltReadWriteCloserConn, StreamAndAddresses) {
  struct Stream final : ReadWriteCloser {
    platform::io::IoResult Read(std::span<uint8_t> buf) override {
      if (done) return {0, platform::io::ErrEOF};
      done = true;
      buf[0] = 'x';
      return {1, Error()};
    }
    platform::io::IoResult Write(std::span<const uint8_t> d) override {
      written += d.size();
      return {d.size(), Error()};
    }
    Error Close() override {
      closed = true;
      return Error();
    }
    bool done = false, closed = false;
    size_t written = 0;
  };
  auto s = std::make_shared<Stream>();
  bool conn_closed = false;
  // The text "ignored" would turn up in the ReadAll result if reads reached the connection instead
  // of the stream.
  auto c = NewAltReadWriteCloserConn(s, std::make_unique<FakeConn>("ignored", &conn_closed));
  EXPECT_EQ(ReadAll(*c), "x");
  const uint8_t data[4] = {1, 2, 3, 4};
  EXPECT_EQ(c->Write(data).n, 4u);
  EXPECT_EQ(s->written, 4u);
  EXPECT_EQ(c->LocalAddr().String(), "local");
  EXPECT_FALSE(c->Close());
  EXPECT_TRUE(s->closed);
  EXPECT_FALSE(conn_closed);
}

}  // namespace
}  // namespace vd::netutil
