// The app connector on a real bus: what each configuration and answer
// advertises and withdraws, what a route advertiser is asked, the rate of
// route-info publications on a fake clock, and silence after Close.

#include "appc/appconnector.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "platform/dnsmessage/builder.h"
#include "platform/fmt/fmt.h"
#include "util/eventbus/eventbus.h"
#include "util/eventbus/subscribe.h"
#include "vdtest/clock/fake_clock.h"
#include "vdtest/metric/metric.h"
#include "vdtest/wait/wait_until.h"

namespace vd::appc {
namespace {

namespace dm = platform::dnsmessage;
namespace json = platform::json;
using platform::net::MustParseAddr;
using platform::net::MustParsePrefix;

// One record of an answer: type "A", "AAAA", "CNAME" or "TXT"; class IN
// unless chaos.
struct RR {
  // value is the address, the CNAME target or the TXT text, depending on type. Names are written
  // with their trailing dot, as they are handed to the builder unchanged.
  std::string type, name, value;
  bool chaos = false;
};

// Builds the wire form of a response, with the questions before the answers as the format
// requires. The question repeats the first record's name; with no records there is none. A build
// error fails the test and gives an empty message.
std::vector<uint8_t> Answer(const std::vector<RR>& rrs) {
  dm::Header h;
  h.Response = true;
  dm::Builder b({}, h);
  EXPECT_FALSE(b.StartQuestions());
  if (!rrs.empty()) {
    EXPECT_FALSE(b.AddQuestion(dm::Question{dm::Name::MustNew(rrs[0].name), dm::Type::A, dm::Class::INET}));
  }
  EXPECT_FALSE(b.StartAnswers());
  for (const RR& r : rrs) {
    dm::ResourceHeader rh;
    rh.Name = dm::Name::MustNew(r.name);
    rh.Class = r.chaos ? dm::Class::CHAOS : dm::Class::INET;
    rh.TTL = 60;
    if (r.type == "A") {
      EXPECT_FALSE(b.AddA(rh, dm::AResource{MustParseAddr(r.value).As4()}));
    } else if (r.type == "AAAA") {
      EXPECT_FALSE(b.AddAAAA(rh, dm::AAAAResource{MustParseAddr(r.value).As16()}));
    } else if (r.type == "CNAME") {
      EXPECT_FALSE(b.AddCNAME(rh, dm::CNAMEResource{dm::Name::MustNew(r.value)}));
    } else {
      EXPECT_FALSE(b.AddTXT(rh, dm::TXTResource{{r.value}}));
    }
  }
  auto msg = b.Finish();
  EXPECT_TRUE(msg.ok());
  return msg.ok() ? *msg : std::vector<uint8_t>{};
}

std::string Text(const std::vector<Prefix>& ps) {
  std::string s = "[";
  for (size_t i = 0; i < ps.size(); ++i) s += (i ? " " : "") + ps[i].String();
  return s + "]";
}

std::string Text(const std::map<std::string, std::vector<Addr>>& m) {
  std::string s;
  for (const auto& [d, addrs] : m) {
    s += (s.empty() ? "" : " ") + d + ":[";
    for (size_t i = 0; i < addrs.size(); ++i) s += (i ? " " : "") + addrs[i].String();
    s += "]";
  }
  return s;
}

// Published after the events a test waits for: once it arrives, everything
// published before it has been delivered.
struct Flush {
  int n = 0;
};

// What the bus carried, in order.
class BusRecorder {
 public:
  // The handlers write under mu_ because the test thread reads the same lists. One update is
  // recorded as "+[advertised] -[withdrawn]", the form the expected strings use. The three
  // subscriptions share one client, which Sync relies on for their order.
  explicit BusRecorder(const std::shared_ptr<eventbus::Bus>& bus) : bus_(bus) {
    sub_ = bus->Client("test.recorder");
    eventbus::SubscribeFunc<appctype::RouteUpdate>(*sub_, [this](const appctype::RouteUpdate& u) {
      platform::MutexLock lock(mu_);
      updates_.push_back("+" + Text(u.Advertise) + " -" + Text(u.Unadvertise));
    });
    eventbus::SubscribeFunc<appctype::RouteInfo>(*sub_, [this](const appctype::RouteInfo& i) {
      platform::MutexLock lock(mu_);
      infos_.push_back(i);
    });
    eventbus::SubscribeFunc<Flush>(*sub_, [this](const Flush& f) {
      platform::MutexLock lock(mu_);
      flushed_ = f.n;
    });
    pub_ = bus->Client("test.flusher");
    flush_ = eventbus::Publish<Flush>(*pub_);
  }
  // The handlers capture this, so the subscriptions end before the lists they write to are
  // destroyed.
  ~BusRecorder() {
    sub_->Close();
    pub_->Close();
  }
  // Waits until everything published so far has been delivered.
  void Sync() {
    // Each call sends a new number, so an earlier Flush cannot end this wait. mu_ is taken anew at
    // each poll, leaving the handlers free to run in between.
    const int n = ++sent_;
    flush_.Publish(Flush{n});
    EXPECT_TRUE(vdtest::WaitUntil([&] {
      platform::MutexLock lock(mu_);
      return flushed_ == n;
    }));
  }
  std::string Updates() {
    platform::MutexLock lock(mu_);
    std::string s;
    for (const auto& u : updates_) s += (s.empty() ? "" : "; ") + u;
    return s;
  }
  std::vector<appctype::RouteInfo> Infos() {
    platform::MutexLock lock(mu_);
    return infos_;
  }
  void Clear() {
    platform::MutexLock lock(mu_);
    updates_.clear();
    infos_.clear();
  }

 private:
  std::shared_ptr<eventbus::Bus> bus_;
  std::shared_ptr<eventbus::Client> sub_, pub_;
  eventbus::Publisher<Flush> flush_;
  int sent_ = 0;
  platform::Mutex mu_;
  std::vector<std::string> updates_ GUARDED_BY(mu_);
  std::vector<appctype::RouteInfo> infos_ GUARDED_BY(mu_);
  int flushed_ GUARDED_BY(mu_) = 0;
};

// Records what it is asked; fails advertisements while told to; holds every
// call while held.
class FakeAdvertiser final : public RouteAdvertiser {
 public:
  platform::Error AdvertiseRoute(const std::vector<Prefix>& routes) override {
    return record("advertise " + Text(routes));
  }
  platform::Error UnadvertiseRoute(const std::vector<Prefix>& routes) override {
    return record("unadvertise " + Text(routes));
  }
  void Fail(bool on) {
    std::lock_guard lock(mu_);
    fail_ = on;
  }
  void Hold(bool on) {
    {
      std::lock_guard lock(mu_);
      held_ = on;
    }
    cv_.notify_all();
  }
  std::string Calls() {
    std::lock_guard lock(mu_);
    std::string s;
    for (const auto& c : calls_) s += (s.empty() ? "" : "; ") + c;
    return s;
  }
  int Returned() {
    std::lock_guard lock(mu_);
    return returned_;
  }

 private:
  // The call is noted before it can be held, so a test can see in Calls that the connector is
  // inside the advertiser while Returned still lacks it. fail_ is read after the wait, so its
  // value at release decides.
  platform::Error record(std::string call) {
    std::unique_lock lock(mu_);
    // Taken before call is moved away. "unadvertise" does not start with "advertise", so
    // withdrawals are told apart and do not fail.
    const bool advertise = call.starts_with("advertise");
    calls_.push_back(std::move(call));
    cv_.wait(lock, [&] { return !held_; });
    ++returned_;
    return fail_ && advertise ? platform::NewError("nope") : platform::Error();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  bool fail_ = false, held_ = false;
  int returned_ = 0;
  std::vector<std::string> calls_;
};

// Gives each test a fresh bus and a fake clock, and collects the connector's log lines so that
// tests can count them. The lines are locked because the connector logs from its queue as well as
// from the test thread.
class AppConnectorTest : public ::testing::Test {
 protected:
  std::shared_ptr<AppConnector> New(bool stored, std::shared_ptr<RouteAdvertiser> adv = nullptr,
                                    std::optional<appctype::RouteInfo> info = std::nullopt) {
    Config c;
    c.Logf = logger::Logf::FromLines([this](std::string_view line) {
      platform::MutexLock lock(mu_);
      lines_.emplace_back(line);
    });
    c.EventBus = bus;
    c.Advertiser = std::move(adv);
    c.RouteInfo = std::move(info);
    c.HasStoredRoutes = stored;
    c.Clock = vdtime::DefaultClock(clock);
    return AppConnector::NewAppConnector(std::move(c));
  }
  int Logged(std::string_view part) {
    platform::MutexLock lock(mu_);
    int n = 0;
    for (const auto& l : lines_) n += l.find(part) != std::string::npos;
    return n;
  }
  void TearDown() override { bus->Close(); }

  std::shared_ptr<vdtest::FakeClock> clock = std::make_shared<vdtest::FakeClock>();
  std::shared_ptr<eventbus::Bus> bus = eventbus::New();
  platform::Mutex mu_;
  std::vector<std::string> lines_ GUARDED_BY(mu_);
};

TEST_F(AppConnectorTest, WhatConfigurationsAndAnswersAdvertiseAndWithdraw) {
  struct Step {
    bool update = false;  // a configuration (domains, routes); else an answer
    std::vector<std::string> domains;
    std::vector<std::string> routes;
    std::vector<RR> answer;
  };
  auto U = [](std::vector<std::string> d, std::vector<std::string> r = {}) {
    return Step{true, std::move(d), std::move(r), {}};
  };
  auto O = [](std::vector<RR> rrs) { return Step{false, {}, {}, std::move(rrs)}; };
  struct Case {
    const char* name;
    bool stored;
    std::vector<Step> steps;
    std::string updates;  // the RouteUpdate events, in order
    std::string routes;   // DomainRoutes at the end
  };
  const Case cases[] = {
      {"a configured domain learns its address once",
       false,
       {U({"example.com"}), O({{"A", "Example.COM.", "192.0.2.1"}}), O({{"A", "example.com.", "192.0.2.1"}})},
       "+[192.0.2.1/32] -[]",
       "example.com:[192.0.2.1]"},
      {"a CNAME target's address is learned under the configured name",
       false,
       {U({"app.example.com"}),
        O({{"CNAME", "app.example.com.", "edge.cdn.test."}, {"A", "edge.cdn.test.", "192.0.2.7"}})},
       "+[192.0.2.7/32] -[]",
       "app.example.com:[192.0.2.7]"},
      {"a wildcard makes a subdomain a domain, not its own name",
       false,
       {U({"*.Example.com"}), O({{"A", "a.example.com.", "192.0.2.2"}}), O({{"A", "example.com.", "192.0.2.3"}})},
       "+[192.0.2.2/32] -[]",
       "a.example.com:[192.0.2.2]"},
      {"an address inside a control route is recorded, not advertised again",
       false,
       {U({"example.com"}, {"192.0.2.0/24"}), O({{"A", "example.com.", "192.0.2.9"}})},
       "+[192.0.2.0/24] -[]",
       "example.com:[192.0.2.9]"},
      {"a new control route withdraws a learned host route; the same routes again publish nothing",
       false,
       {U({"example.com"}), O({{"A", "example.com.", "10.1.2.3"}}), U({"example.com"}, {"10.0.0.0/8"}),
        U({"example.com"}, {"10.0.0.0/8"})},
       "+[10.1.2.3/32] -[]; +[10.0.0.0/8] -[10.1.2.3/32]",
       "example.com:[10.1.2.3]"},
      {"dropping a domain with storing withdraws its addresses",
       true,
       {U({"example.com", "other.test"}), O({{"A", "other.test.", "192.0.2.5"}}), U({"example.com"})},
       "+[192.0.2.5/32] -[]; +[] -[192.0.2.5/32]",
       "example.com:[]"},
      {"dropping a domain without storing withdraws nothing",
       false,
       {U({"example.com", "other.test"}), O({{"A", "other.test.", "192.0.2.5"}}), U({"example.com"})},
       "+[192.0.2.5/32] -[]",
       "example.com:[]"},
      {"a domain learned under a wildcard stays while the wildcard does",
       true,
       {U({"*.example.com", "other.test"}), O({{"A", "a.example.com.", "192.0.2.6"}}), U({"*.example.com"})},
       "+[192.0.2.6/32] -[]; +[] -[]",
       "a.example.com:[192.0.2.6]"},
      {"removed control routes are withdrawn with storing",
       true,
       {U({}, {"10.0.0.0/8"}), U({}, {"10.1.0.0/16"})},
       "+[10.0.0.0/8] -[]; +[10.1.0.0/16] -[10.0.0.0/8]",
       ""},
      {"removed control routes stay without storing",
       false,
       {U({}, {"10.0.0.0/8"}), U({}, {"10.1.0.0/16"})},
       "+[10.0.0.0/8] -[]; +[10.1.0.0/16] -[]",
       ""},
      {"a cycle of CNAME records ends the search",
       false,
       {U({"example.com"}),
        O({{"CNAME", "a.test.", "b.test."}, {"CNAME", "b.test.", "a.test."}, {"A", "a.test.", "192.0.2.4"}})},
       "",
       "example.com:[]"},
      {"a record owned by the root is ignored", false, {U({"example.com"}), O({{"A", ".", "192.0.2.4"}})}, "",
       "example.com:[]"},
      {"IPv6, and an IPv4-mapped address stays IPv6",
       false,
       {U({"example.com"}), O({{"AAAA", "example.com.", "2001:db8::1"},
                               {"AAAA", "example.com.", "::ffff:192.0.2.1"},
                               {"A", "example.com.", "192.0.2.1"}})},
       "+[2001:db8::1/128 ::ffff:192.0.2.1/128 192.0.2.1/32] -[]",
       "example.com:[192.0.2.1 ::ffff:192.0.2.1 2001:db8::1]"},
      {"other types and classes are skipped",
       false,
       {U({"example.com"}), O({{"TXT", "example.com.", "v=spf1"}, {"A", "example.com.", "192.0.2.8", true}})},
       "",
       "example.com:[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made before the connector, so it has subscribed before anything is published, and destroyed
    // after it.
    BusRecorder rec(bus);
    auto ac = New(c.stored);
    for (const Step& s : c.steps) {
      if (s.update) {
        std::vector<Prefix> routes;
        for (const auto& r : s.routes) routes.push_back(MustParsePrefix(r));
        ac->UpdateDomainsAndRoutes(s.domains, routes);
      } else {
        EXPECT_FALSE(ac->ObserveDNSResponse(Answer(s.answer)));
      }
      // Matching reads domains_, which the queue fills, so each step must finish before the next.
      // Learned addresses are recorded from the queue too.
      ASSERT_FALSE(ac->Wait(platform::Background()));
    }
    rec.Sync();
    EXPECT_EQ(rec.Updates(), c.updates);
    EXPECT_EQ(Text(ac->DomainRoutes()), c.routes);
    ac->Close();
  }
}

// Checks that a message is learned as a whole or not at all: the first record is complete and its
// owner configured, yet its address must not be learned when the second record fails.
TEST_F(AppConnectorTest, AnAnswerThatDoesNotParseTeachesNothing) {
  auto ac = New(false);
  ac->UpdateDomainsAndRoutes({"example.com"}, {});
  ASSERT_FALSE(ac->Wait(platform::Background()));  // the domains are set from the queue
  std::vector<uint8_t> msg = Answer({{"A", "example.com.", "192.0.2.1"}, {"A", "example.com.", "192.0.2.2"}});
  // An A record ends in four address bytes, so this leaves half of the second address.
  msg.resize(msg.size() - 2);  // the second record's body cut short
  EXPECT_TRUE(ac->ObserveDNSResponse(msg));
  // Three bytes are fewer than the twelve of a DNS header, so this fails at the start.
  EXPECT_TRUE(ac->ObserveDNSResponse(std::vector<uint8_t>{1, 2, 3}));
  ASSERT_FALSE(ac->Wait(platform::Background()));
  EXPECT_EQ(Text(ac->DomainRoutes()), "example.com:[]");
}

TEST_F(AppConnectorTest, ARouteAdvertiserIsAskedFromTheQueue) {
  auto adv = std::make_shared<FakeAdvertiser>();
  BusRecorder rec(bus);
  auto ac = New(true, adv);
  ac->UpdateDomainsAndRoutes({"example.com"}, {MustParsePrefix("10.0.0.0/8")});
  ASSERT_FALSE(ac->Wait(platform::Background()));  // the domains are set from the queue
  ASSERT_FALSE(ac->ObserveDNSResponse(Answer({{"A", "example.com.", "192.0.2.1"}})));
  ASSERT_FALSE(ac->Wait(platform::Background()));
  // updateRoutes queues its advertiser calls, so they may still be waiting when the first Wait
  // returns; they are ahead of the learned address in the queue, which fixes this order. The
  // withdrawal is asked for even with nothing to withdraw.
  EXPECT_EQ(adv->Calls(), "advertise [10.0.0.0/8]; unadvertise []; advertise [192.0.2.1/32]");

  // A failing advertiser: nothing is recorded or published, and the next
  // answer tries again.
  adv->Fail(true);
  // The second round shows that the first recorded nothing: a known address would not be
  // advertised again, and the message would be logged once.
  for (int i = 0; i < 2; ++i) {
    ASSERT_FALSE(ac->ObserveDNSResponse(Answer({{"A", "example.com.", "192.0.2.2"}})));
    ASSERT_FALSE(ac->Wait(platform::Background()));
  }
  EXPECT_EQ(Logged("appc: failed to advertise routes for example.com: [192.0.2.2/32]: nope"), 2);
  rec.Sync();
  EXPECT_EQ(rec.Updates(), "+[10.0.0.0/8] -[]; +[192.0.2.1/32] -[]");
  EXPECT_EQ(Text(ac->DomainRoutes()), "example.com:[192.0.2.1]");
}

// Starts from a stored state instead of an update, then follows the snapshots that one new address
// and ClearRoutes publish. stored leaves Wildcards unset, so the snapshots have no such key.
TEST_F(AppConnectorTest, StoredRouteInfoIsTheStartAndEveryChangeIsPublished) {
  appctype::RouteInfo stored;
  stored.Domains["example.com"] = json::List<Addr>(std::vector<Addr>{MustParseAddr("192.0.2.1")});
  stored.Control = json::List<Prefix>(std::vector<Prefix>{MustParsePrefix("10.0.0.0/8")});
  BusRecorder rec(bus);
  auto ac = New(true, nullptr, stored);
  EXPECT_EQ(Text(ac->DomainRoutes()), "example.com:[192.0.2.1]");
  // Known already: nothing advertised.
  ASSERT_FALSE(ac->ObserveDNSResponse(Answer({{"A", "example.com.", "192.0.2.1"}})));
  ASSERT_FALSE(ac->ObserveDNSResponse(Answer({{"A", "example.com.", "192.0.2.3"}})));
  ASSERT_FALSE(ac->Wait(platform::Background()));
  rec.Sync();
  EXPECT_EQ(rec.Updates(), "+[192.0.2.3/32] -[]");
  std::vector<appctype::RouteInfo> infos = rec.Infos();
  // One snapshot for two answers: the first brought a known address and queued nothing.
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(json::Marshal(infos[0]), R"({"Control":["10.0.0.0/8"],"Domains":{"example.com":["192.0.2.1","192.0.2.3"]}})");

  // Publishes on this thread, so Sync is enough and no Wait is needed.
  ASSERT_FALSE(ac->ClearRoutes());
  rec.Sync();
  infos = rec.Infos();
  ASSERT_EQ(infos.size(), 2u);
  EXPECT_EQ(json::Marshal(infos[1]), "{}");
  EXPECT_EQ(Text(ac->DomainRoutes()), "");
  EXPECT_EQ(rec.Updates(), "+[192.0.2.3/32] -[]") << "clearing withdraws nothing";
}

TEST_F(AppConnectorTest, RouteInfoWritesAreCountedPerMinuteAndDay) {
  BusRecorder rec(bus);  // someone subscribes: route info is published
  auto ac = New(true);
  // Empty routes equal the initial ones, so this writes no route info and the counts start with
  // the first learned address.
  ac->UpdateDomainsAndRoutes({"example.com"}, {});
  ASSERT_FALSE(ac->Wait(platform::Background()));  // the domains are set from the queue
  auto learn = [&](const char* ip) {
    ASSERT_FALSE(ac->ObserveDNSResponse(Answer({{"A", "example.com.", ip}})));
    ASSERT_FALSE(ac->Wait(platform::Background()));
  };
  // The counters belong to the process and other tests may have moved them, so the checks compare
  // with the values before.
  const int64_t rate2 = vdtest::MetricValue("appc_store_routes_rate_2");
  const int64_t rate1 = vdtest::MetricValue("appc_store_routes_rate_1");
  const int64_t routes3 = vdtest::MetricValue("appc_store_routes_n_routes_3");
  const int64_t routes1 = vdtest::MetricValue("appc_store_routes_n_routes_1");
  learn("192.0.2.1");
  learn("192.0.2.2");
  EXPECT_EQ(Logged("routeInfo write rate"), 0);
  clock->Advance(61 * platform::Second);
  learn("192.0.2.3");
  EXPECT_EQ(Logged("appc: routeInfo write rate: 2 in minute starting at 2026-01-01 00:00:00 +0000 UTC (3 routes)"), 1);
  EXPECT_EQ(vdtest::MetricValue("appc_store_routes_rate_2"), rate2 + 1);
  EXPECT_EQ(vdtest::MetricValue("appc_store_routes_n_routes_3"), routes3 + 1);
  // Two minutes without writes log nothing of their own.
  clock->Advance(2 * platform::Minute);
  // At 181 s this write closes the minute from 00:01:00, which held one write. The lists are
  // already empty, so 0 routes are reported, which falls in the bucket for 1. The next period
  // starts at 180 s; the minute from 00:02:00 gets no line.
  ASSERT_FALSE(ac->ClearRoutes());
  EXPECT_EQ(Logged("appc: routeInfo write rate: 1 in minute starting at 2026-01-01 00:01:00 +0000 UTC (0 routes)"), 1);
  EXPECT_EQ(Logged("in minute starting at"), 2);
  EXPECT_EQ(vdtest::MetricValue("appc_store_routes_rate_1"), rate1 + 1);
  EXPECT_EQ(vdtest::MetricValue("appc_store_routes_n_routes_1"), routes1 + 1);
  EXPECT_EQ(Logged("in 24 hours"), 0);
  clock->Advance(24 * platform::Hour);
  // Reports 4 writes for the first day: three learned addresses and the first ClearRoutes. This
  // call counts in the next day.
  ASSERT_FALSE(ac->ClearRoutes());
  EXPECT_EQ(Logged("appc: routeInfo write rate: 4 in 24 hours starting at 2026-01-01 00:00:00 +0000 UTC (0 routes)"),
            1);
}

// Closes the connector with one advertisement inside the advertiser and one behind it in the
// queue, and then calls each input again. Neither events nor further advertiser calls may follow.
TEST_F(AppConnectorTest, NothingIsPublishedAfterClose) {
  auto adv = std::make_shared<FakeAdvertiser>();
  BusRecorder rec(bus);
  auto ac = New(true, adv);
  ac->UpdateDomainsAndRoutes({"example.com"}, {});
  ASSERT_FALSE(ac->Wait(platform::Background()));
  rec.Sync();
  rec.Clear();
  // The first advertisement is under way and held; the second waits.
  adv->Hold(true);
  ASSERT_FALSE(ac->ObserveDNSResponse(Answer({{"A", "example.com.", "192.0.2.1"}})));
  ASSERT_FALSE(ac->ObserveDNSResponse(Answer({{"A", "example.com.", "192.0.2.2"}})));
  // The advertiser must have been entered before Close, or the first advertisement could be
  // dropped from the queue as well.
  ASSERT_TRUE(vdtest::WaitUntil([&] { return adv->Calls() == "advertise [192.0.2.1/32]"; }));
  ac->Close();
  // The released call succeeds, so its function goes on to publish, now through a closed client.
  adv->Hold(false);
  ASSERT_TRUE(vdtest::WaitUntil([&] { return adv->Returned() == 1; }));
  // Work after Close is dropped too.
  ASSERT_FALSE(ac->ObserveDNSResponse(Answer({{"A", "example.com.", "192.0.2.3"}})));
  ac->UpdateDomainsAndRoutes({"other.test"}, {MustParsePrefix("10.0.0.0/8")});
  // Not queued, so it does run after Close; its snapshot must be stopped by the closed client.
  ASSERT_FALSE(ac->ClearRoutes());
  ac.reset();  // waits for the function in progress
  rec.Sync();
  EXPECT_EQ(rec.Updates(), "");
  EXPECT_TRUE(rec.Infos().empty());
  // The second address was still queued at Close and the later ones came after it, so the
  // advertiser has seen one call.
  EXPECT_EQ(adv->Calls(), "advertise [192.0.2.1/32]");
}

}  // namespace
}  // namespace vd::appc
