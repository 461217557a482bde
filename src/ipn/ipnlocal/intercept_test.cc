// The intercepted-port predicate for every size class, directly and
// through the published cell.

#include "ipn/ipnlocal/intercept.h"

#include <gtest/gtest.h>

namespace vd::ipnlocal {
namespace {

TEST(InterceptPortsTest, TrueExactlyForTheDistinctPortsOfEverySize) {
  // Sizes 0 to 17 reach each branch: empty, one to three inline, the scan from 4 to 16, and the
  // set at 17.
  for (int n = 0; n <= 17; n++) {
    std::vector<uint16_t> ports;
    // Descending and with a duplicate, so the list must be sorted and
    // deduplicated.
    for (int i = n; i >= 1; i--) ports.push_back(static_cast<uint16_t>(1000 + 7 * i));
    if (n > 0) ports.push_back(ports.front());
    // Copied before the call, because the generator sorts and shortens ports in place.
    std::vector<uint16_t> want = ports;
    const interceptPortsFunc f = generateInterceptTCPPortFunc(ports);
    EXPECT_EQ(f.size(), static_cast<size_t>(n));
    EXPECT_TRUE(std::is_sorted(ports.begin(), ports.end()));
    atomicInterceptPorts cell;
    cell.Store(f);
    // The highest port in a list is 1000 + 7 * 17 = 1119, so this range covers the gaps between
    // ports and both sides of them.
    for (uint32_t port = 0; port <= 1200; port++) {
      const bool in = std::find(want.begin(), want.end(), port) != want.end();
      ASSERT_EQ(f(static_cast<uint16_t>(port)), in) << n << " ports, port " << port;
      ASSERT_EQ(cell.Contains(static_cast<uint16_t>(port)), in) << n << " ports, port " << port;
    }
    EXPECT_FALSE(cell.Contains(65535));
  }
}

TEST(InterceptPortsTest, DuplicatesCountOnceAndACellCanShrink) {
  std::vector<uint16_t> ports = {443, 22, 443};
  const interceptPortsFunc two = generateInterceptTCPPortFunc(ports);
  EXPECT_EQ(ports, (std::vector<uint16_t>{22, 443}));
  EXPECT_TRUE(two(22));
  EXPECT_TRUE(two(443));
  EXPECT_FALSE(two(0));

  std::vector<uint16_t> many;
  for (uint16_t p = 1; p <= 20; p++) many.push_back(p);
  atomicInterceptPorts cell;
  cell.Store(generateInterceptTCPPortFunc(many));
  EXPECT_TRUE(cell.Contains(20));
  std::vector<uint16_t> none;
  // An empty predicate has no shared list, so Store leaves the cell's old one in place. The
  // answers below depend on the new word having its large bit clear.
  cell.Store(generateInterceptTCPPortFunc(none));
  EXPECT_FALSE(cell.Contains(20));
  EXPECT_FALSE(cell.Contains(0));
}

}  // namespace
}  // namespace vd::ipnlocal
