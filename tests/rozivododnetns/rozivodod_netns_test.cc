// The peer transport's UDP sockets against the real kernel, inside a network
// namespace of its own (root only; skipped otherwise): an nftables output
// drop makes sends fail with EPERM, which rebinds the sockets at most once
// per 5 s.
//
// Netns.RunInside makes the namespace, runs this binary inside it with the
// filter Inside.*, and deletes it whatever happens.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/fmt/fmt.h"
#include "vdtest/netns/dropped_link.h"
#include "wgengine/rozivodod/testing.h"

namespace vd {
namespace {

constexpr const char* kInsideEnv = "VD_ROZIVODOD_NETNS_INSIDE";
constexpr const char* kDroppedAddr = "10.73.1.2";

TEST(Netns, RunInside) { vdtest::RunInsideDroppedLink("vdroz", kInsideEnv, "10.73.1"); }

class Inside : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv(kInsideEnv)) GTEST_SKIP() << "runs inside the namespace that Netns.RunInside makes";
  }
};

TEST_F(Inside, OutputDropRebindsOncePerFiveSeconds) {
  rozivodod::transportFixture f;
  auto o = f.options();
  o.TestOnlyPacketListener = nullptr;  // the system's sockets, bound as in the product
  auto c = rozivodod::NewConn(o);
  ASSERT_TRUE(c.ok()) << c.error().String();
  const auto dst = platform::net::AddrPort(platform::net::MustParseAddr(kDroppedAddr), 9);
  const std::vector<uint8_t> pkt = {1, 2, 3};
  auto first = (*c)->sendUDP(dst, pkt, false, false);
  EXPECT_TRUE(platform::net::IsErrno(first.err, EPERM)) << first.err.String();
  f.clock->Advance(platform::Second);
  auto second = (*c)->sendUDP(dst, pkt, false, false);
  EXPECT_TRUE(platform::net::IsErrno(second.err, EPERM)) << second.err.String();
  EXPECT_EQ(f.log.count("rozivodod: performing rebind due to \"operation-not-permitted\""), 1) << f.log.all();
  EXPECT_EQ(f.log.count("rozivodod: not performing \"operation-not-permitted\" rebind due to throttle"), 1);
  // The rebind kept the port.
  EXPECT_NE((*c)->LocalPort(), 0);
  EXPECT_FALSE((*c)->Close());
}

}  // namespace
}  // namespace vd
