#include "wgengine/rozivodod/endpoint_tracker.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace vd::rozivodod {
namespace {

using veldcfg::Endpoint;
using veldcfg::EndpointType;

Endpoint ep(const char* ap, EndpointType t = EndpointType::EndpointSTUN) {
  return Endpoint{platform::net::MustParseAddrPort(ap), t};
}

bool has(const std::vector<Endpoint>& v, const Endpoint& e) { return std::find(v.begin(), v.end(), e) != v.end(); }

const mono::Time t0(1'000'000'000'000);
mono::Time at(platform::Duration d) { return t0.Add(d); }

TEST(EndpointTracker, RemembersFor310Seconds) {
  endpointTracker tr;
  const auto a = ep("1.1.1.1:1"), b = ep("2.2.2.2:2");
  EXPECT_EQ(tr.update(t0, {a, b}), (std::vector<Endpoint>{a, b}));
  // Later passes that miss a get it appended after their own endpoints.
  EXPECT_EQ(tr.update(at(platform::Second * 100), {b}), (std::vector<Endpoint>{b, a}));
  // Exactly at until it is still returned; just after, it is gone for good.
  EXPECT_EQ(tr.update(at(platform::Second * 310), {b}), (std::vector<Endpoint>{b, a}));
  EXPECT_EQ(tr.update(at(platform::Second * 310 + platform::Nanosecond), {b}), (std::vector<Endpoint>{b}));
  EXPECT_EQ(tr.update(at(platform::Second * 311), {}), (std::vector<Endpoint>{b}));
}

TEST(EndpointTracker, ReportedEveryPassNeverExpires) {
  endpointTracker tr;
  const auto a = ep("1.1.1.1:1");
  for (int i = 0; i < 20; ++i) EXPECT_EQ(tr.update(at(platform::Second * 200 * i), {a}), (std::vector<Endpoint>{a}));
  EXPECT_EQ(tr.update(at(platform::Second * 200 * 20), {}), (std::vector<Endpoint>{a}));
}

TEST(EndpointTracker, AtMostSixPerAddressTheEarliestGoes) {
  endpointTracker tr;
  // One older endpoint, then seven of the same IP in one pass.
  const auto old = ep("9.9.9.9:100");
  (void)tr.update(t0, {old});
  std::vector<Endpoint> seven;
  for (int i = 1; i <= 7; ++i) seven.push_back(ep(("9.9.9.9:" + std::to_string(i)).c_str()));
  EXPECT_EQ(tr.update(at(platform::Second), seven), seven);
  // The next empty pass shows what was kept: six, and the older one was the
  // first to be pushed out.
  const auto kept = tr.update(at(platform::Second * 2), {});
  EXPECT_EQ(kept.size(), 6u);
  EXPECT_FALSE(has(kept, old));
}

TEST(EndpointTracker, TypesAreSeparateEntries) {
  endpointTracker tr;
  const auto stun = ep("3.3.3.3:3", EndpointType::EndpointSTUN);
  const auto local = ep("3.3.3.3:3", EndpointType::EndpointLocal);
  (void)tr.update(t0, {stun});
  // While the ip:port is reported, only the reported record is returned.
  EXPECT_EQ(tr.update(at(platform::Second), {local}), (std::vector<Endpoint>{local}));
  // Once neither is reported, both remembered records come back.
  const auto both = tr.update(at(platform::Second * 2), {});
  EXPECT_EQ(both.size(), 2u);
  EXPECT_TRUE(has(both, stun) && has(both, local));
}

}  // namespace
}  // namespace vd::rozivodod
