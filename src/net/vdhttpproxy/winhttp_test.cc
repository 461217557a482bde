// The WinHTTP lookup over a strict fake of WinHTTP and of the registry, on
// a fake clock: each discovery error's metric, back-off and log line, a
// query slower than the lookup waits, the cache, WPAD switched off, and
// every handle and string released.
#include "net/vdhttpproxy/winhttp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/chan/event.h"
#include "vdtest/clock/fake_clock.h"
#include "vdtest/loglines/loglines.h"
#include "vdtest/wait/wait_until.h"

namespace vd::vdhttpproxy {
namespace {

namespace http = platform::http;
using platform::Error;
using platform::Second;

// One scripted answer of GetProxyForUrl.
struct Script {
  // Not explicit, so a test can write an answer as a braced list: {u"", 12180} is a query that
  // fails with 12180, {u"late.corp:1", 0, release} one that succeeds once release is set.
  Script(std::u16string p = {}, uint32_t e = 0, std::shared_ptr<platform::Event> r = nullptr)
      : proxy(std::move(p)), error(e), release(std::move(r)) {}
  std::u16string proxy;  // the proxy string; empty: none
  uint32_t error = 0;    // a system error instead
  // When set, the call waits for it (a slow discovery).
  std::shared_ptr<platform::Event> release;
};

// WinHTTP acted out: answers from a script, in order; every handle it opens
// and every string it hands out must come back exactly once.
class FakeWinHTTP final : public WinHTTP {
 public:
  // Read under mu_ by a query but filled by the tests without it, so add entries only while no
  // query can be taking one.
  std::deque<Script> script;
  std::optional<uint32_t> openError;

  platform::Result<uintptr_t> Open(std::u16string_view agent, uint32_t accessType) override {
    platform::MutexLock lock(mu_);
    EXPECT_EQ(agent, u"Veldrosin");
    accessTypes_.push_back(accessType);
    // Fails before a handle is recorded, so a failed Open leaves the caller nothing to close and
    // Released() stays true.
    if (openError) return winutil::NewSysError(*openError, "open failed");
    // Each Open gets a number of its own, from 0x101 up. Handles are never reused, so a second
    // CloseHandle of the same one is always noticed.
    const uintptr_t h = ++next_;
    open_.insert(h);
    return h;
  }
  platform::Result<ProxyInfo> GetProxyForUrl(uintptr_t session, std::u16string_view url,
                                             const AutoProxyOptions& opts) override {
    // The answer is moved out of the script under the lock and acted on after it. Waiting for
    // release with mu_ held would block Entered(), which the tests poll while a slow query hangs.
    Script s;
    {
      platform::MutexLock lock(mu_);
      EXPECT_TRUE(open_.contains(session));
      urls_.emplace_back(url.begin(), url.end());
      options_.push_back(opts);
      if (script.empty()) {
        ADD_FAILURE() << "an unscripted query";
        return winutil::NewSysError(1, "unscripted");
      }
      s = script.front();
      script.pop_front();
      // Counted before the wait and returned_ after it, so a query that hangs shows as entered but
      // not yet returned.
      ++entered_;
    }
    if (s.release) s.release->Wait();
    platform::MutexLock lock(mu_);
    ++returned_;
    // An error wins over a proxy in the same entry, and is returned before any string is handed
    // out, so the caller has nothing to free.
    if (s.error) return winutil::NewSysError(s.error, "system error " + std::to_string(s.error));
    ProxyInfo info;
    info.accessType = 3;
    // An empty script string leaves info.proxy null instead of pointing to an empty string, so the
    // "no proxy" cases exercise the null pointer.
    if (!s.proxy.empty()) {
      // The strings live until the fake is destroyed, even after GlobalFree. Each sits behind its
      // own unique_ptr so that its characters stay put when the vector grows, and since no address
      // is reused, a second free cannot hit a newer string.
      strings_.push_back(std::make_unique<std::u16string>(s.proxy));
      info.proxy = strings_.back()->c_str();
      live_.insert(info.proxy);
    }
    // Each successful answer carries a bypass list, with or without a proxy. A lookup that freed
    // just the proxy string would leave this one in live_ and fail Released().
    strings_.push_back(std::make_unique<std::u16string>(u"<local>"));
    info.bypass = strings_.back()->c_str();
    live_.insert(info.bypass);
    return info;
  }
  void GlobalFree(const char16_t* p) override {
    platform::MutexLock lock(mu_);
    // A null pointer is never in live_, so freeing the missing proxy of an empty answer fails here
    // too.
    EXPECT_EQ(live_.erase(p), 1u) << "freed twice or never handed out";
  }
  void CloseHandle(uintptr_t h) override {
    platform::MutexLock lock(mu_);
    EXPECT_EQ(open_.erase(h), 1u) << "closed twice or never opened";
  }

  int Entered() {
    platform::MutexLock lock(mu_);
    return entered_;
  }
  int Returned() {
    platform::MutexLock lock(mu_);
    return returned_;
  }
  // Nothing is held: every handle closed, every string freed.
  bool Released() {
    platform::MutexLock lock(mu_);
    return open_.empty() && live_.empty();
  }
  std::vector<std::string> URLs() {
    platform::MutexLock lock(mu_);
    return urls_;
  }
  std::vector<uint32_t> AccessTypes() {
    platform::MutexLock lock(mu_);
    return accessTypes_;
  }
  std::vector<AutoProxyOptions> Options() {
    platform::MutexLock lock(mu_);
    return options_;
  }

 private:
  platform::Mutex mu_;
  uintptr_t next_ GUARDED_BY(mu_) = 0x100;
  std::set<uintptr_t> open_ GUARDED_BY(mu_);
  std::set<const char16_t*> live_ GUARDED_BY(mu_);
  std::vector<std::unique_ptr<std::u16string>> strings_ GUARDED_BY(mu_);
  std::vector<std::string> urls_ GUARDED_BY(mu_);
  std::vector<uint32_t> accessTypes_ GUARDED_BY(mu_);
  std::vector<AutoProxyOptions> options_ GUARDED_BY(mu_);
  int entered_ GUARDED_BY(mu_) = 0;
  int returned_ GUARDED_BY(mu_) = 0;
};

// The machine registry with one WinHttp key, or none.
class FakeRegistry final : public winutil::Sys {
 public:
  // No map makes opening the key fail; an empty map opens the key and makes reading the value
  // fail. Both end in kErrorFileNotFound, but at different steps of the lookup.
  std::optional<std::map<std::string, uint64_t>> winhttp;  // the key's values; none: no key

  platform::Result<std::unique_ptr<winutil::RegKey>> OpenLocalMachineKey(std::string_view path) override {
    EXPECT_EQ(path, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\WinHttp");
    if (!winhttp) return winutil::NewSysError(winutil::kErrorFileNotFound, "not found");
    // The key holds a copy of the values, so changing winhttp later does not affect a key already
    // open.
    return std::unique_ptr<winutil::RegKey>(std::make_unique<Key>(*winhttp));
  }
  platform::Result<winutil::UserSIDs> CurrentProcessSIDs() override { return Unmodelled("CurrentProcessSIDs"); }
  bool VerifyWorkstationProductType() override {
    ADD_FAILURE() << "VerifyWorkstationProductType";
    return true;
  }
  platform::Result<winutil::Account> LookupUser(std::string_view) override { return Unmodelled("LookupUser"); }
  platform::Result<winutil::Group> LookupGroup(std::string_view) override { return Unmodelled("LookupGroup"); }
  platform::Result<std::vector<std::string>> GroupIds(const winutil::Account&) override {
    return Unmodelled("GroupIds");
  }

 private:
  class Key final : public winutil::RegKey {
   public:
    explicit Key(std::map<std::string, uint64_t> v) : v_(std::move(v)) {}
    platform::Result<std::string> GetStringValue(std::string_view) override {
      return platform::NewError("no string values");
    }
    platform::Result<uint64_t> GetIntegerValue(std::string_view name) override {
      auto it = v_.find(std::string(name));
      if (it == v_.end()) return winutil::NewSysError(winutil::kErrorFileNotFound, "not found");
      return it->second;
    }

   private:
    std::map<std::string, uint64_t> v_;
  };
  // Fails the test at the call itself and returns a plain Error, which converts to whichever
  // Result type the calling method declares.
  static Error Unmodelled(const char* what) {
    ADD_FAILURE() << "unexpected call of " << what;
    return platform::NewError("not modelled");
  }
};

// A lookup wired to the fakes, which the tests keep hold of to script answers, move the clock and
// read the logs. The default version and build lead to access type 4 and flags 0x101.
struct Harness {
  std::shared_ptr<FakeWinHTTP> winhttp = std::make_shared<FakeWinHTTP>();
  std::shared_ptr<FakeRegistry> registry = std::make_shared<FakeRegistry>();
  std::shared_ptr<vdtest::FakeClock> clock = std::make_shared<vdtest::FakeClock>();
  vdtest::LogLines log, limited;
  std::unique_ptr<WinHTTPLookup> lookup;

  explicit Harness(std::string osVersion = "10.0.19045", int build = 19045) {
    WinHTTPOptions o;
    o.winhttp = winhttp;
    o.registry = registry;
    o.osVersion = std::move(osVersion);
    o.build = build;
    o.clock = clock;
    o.logf = log.Logf();
    o.rateLimitedLogf = limited.Logf();
    lookup = std::make_unique<WinHTTPLookup>(std::move(o));
  }
  ~Harness() {
    // This has to come before the check: a query still running may hold a handle or strings. It
    // also means that a scripted release must be set before the harness goes, or this waits
    // forever.
    lookup.reset();  // waits for queries still running
    EXPECT_TRUE(winhttp->Released());
  }
  SystemAnswer Lookup(const std::string& url = "https://control.test/key") {
    http::Request r;
    r.url = *http::ParseURL(url);
    return lookup->Lookup(r);
  }
};

// An answer with an error and one with no proxy both give "", so a test that cares must look at
// err as well.
std::string Text(const SystemAnswer& a) { return a.proxy ? a.proxy->String() : ""; }

// The metrics' values, in a fixed order.
std::vector<int64_t> Counts() {
  // The tables of expected counts rely on this order: {0, 0, 0, 0, 1, 0} would be one timeout, {0,
  // 0, 0, 0, 0, 1} one other error.
  const Metrics& m = metrics();
  return {m.success->Value(),  m.detection_failed->Value(), m.invalid_param->Value(),
          m.download_script->Value(), m.timeout->Value(),   m.other->Value()};
}

// Versions must be compared as numbers: as text "10.0.19045" sorts before "6.3" and would get 0.
// For the flags, 14393 lies below 15063 and gives 1, while 15063 itself already gives 1 | 0x100 =
// 0x101.
TEST(WinHTTP, AccessTypeAndOptionsByWindowsVersion) {
  EXPECT_EQ(AccessTypeFor("6.2.9200"), 0u);
  EXPECT_EQ(AccessTypeFor("6.3"), 4u);
  EXPECT_EQ(AccessTypeFor("6.3.9600"), 4u);
  EXPECT_EQ(AccessTypeFor("10.0.19045"), 4u);
  EXPECT_EQ(AutoProxyOptionsFor(14393), (AutoProxyOptions{1, 3}));
  EXPECT_EQ(AutoProxyOptionsFor(15063), (AutoProxyOptions{0x101, 3}));
  EXPECT_EQ(AutoProxyOptionsFor(22631), (AutoProxyOptions{0x101, 3}));
}

// An empty answer is a success that holds no proxy, not an error, hence the ok() check before the
// optional is looked at. The trailing ";" in the last case must not add to the result.
TEST(WinHTTP, TheAnswersProxy) {
  struct Case {
    std::u16string answer;
    std::string want;
  };
  const std::vector<Case> cases = {
      {u"", ""},
      {u"proxy1.corp:8080;proxy2.corp:8080", "http://proxy1.corp:8080"},
      {u"https://secure.corp:443", "https://secure.corp:443"},
      {u"10.1.2.3:8080;", "http://10.1.2.3:8080"},
  };
  for (const Case& c : cases) {
    auto p = ParseWinHTTPProxy(c.answer);
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(*p ? (*p)->String() : "", c.want);
  }
}

// The three discovery errors 12180, 87 and 12167 ask for a back-off and hide the error from the
// caller; other errors are returned without a back-off. 12180 is the one failure that writes no
// rate-limited line. A failed Open counts as "other" and writes two lines, one for the open and
// one for the query.
TEST(WinHTTP, EachOutcomeOfADiscovery) {
  struct Case {
    std::string name;
    Script script;
    std::optional<uint32_t> openError;
    std::string proxy;
    bool backOff;
    std::string error;
    std::vector<int64_t> counts;  // the metrics' changes
    std::vector<std::string> limited;
  };
  const std::string url = "https://control.test/key";
  const std::vector<Case> cases = {
      {"a proxy", {u"proxy.corp:3128"}, {}, "http://proxy.corp:3128", false, "", {1, 0, 0, 0, 0, 0}, {}},
      {"no proxy", {u""}, {}, "", false, "", {1, 0, 0, 0, 0, 0}, {}},
      {"automatic detection failed", {u"", 12180}, {}, "", true, "", {0, 1, 0, 0, 0, 0}, {}},
      {"an invalid parameter", {u"", 87}, {}, "", true, "", {0, 0, 1, 0, 0, 0},
       {"vdhttpproxy: winhttp: GetProxyForURL(\"" + url + "\"): ERROR_INVALID_PARAMETER [unexpected]"}},
      {"the script could not be downloaded", {u"", 12167}, {}, "", true, "", {0, 0, 0, 1, 0, 0},
       {"vdhttpproxy: winhttp: GetProxyForURL(\"" + url + "\"): system error 12167/0x2f87"}},
      {"any other error is returned", {u"", 5}, {}, "", false, "system error 5", {0, 0, 0, 0, 0, 1},
       {"vdhttpproxy: winhttp: GetProxyForURL(\"" + url + "\"): system error 5/0x5"}},
      {"WinHTTP does not open", {}, 6, "", false, "open failed", {0, 0, 0, 0, 0, 1},
       {"winhttp: Open: open failed", "vdhttpproxy: winhttp: GetProxyForURL(\"" + url + "\"): open failed/0x6"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.winhttp->openError = c.openError;
    // With a failing Open the query never reaches GetProxyForUrl, so an entry would stay in the
    // script unused.
    if (!c.openError) h.winhttp->script.push_back(c.script);
    // The metrics outlive the harness and add up from case to case, so the test compares
    // differences.
    const std::vector<int64_t> before = Counts();
    SystemAnswer a = h.Lookup(url);
    EXPECT_EQ(Text(a), c.proxy);
    EXPECT_EQ(a.backOff, c.backOff);
    EXPECT_EQ(a.err ? a.err.Message() : "", c.error);
    std::vector<int64_t> delta = Counts();
    for (size_t i = 0; i < delta.size(); ++i) delta[i] -= before[i];
    EXPECT_EQ(delta, c.counts);
    EXPECT_EQ(h.limited.Lines(), c.limited);
    // After a failed Open no URL or options were recorded, so these checks would not hold.
    if (!c.openError) {
      EXPECT_EQ(h.winhttp->URLs(), (std::vector<std::string>{url}));
      EXPECT_EQ(h.winhttp->AccessTypes(), (std::vector<uint32_t>{4}));
      EXPECT_EQ(h.winhttp->Options(), (std::vector<AutoProxyOptions>{{0x101, 3}}));
    }
  }
}

// In the cases that expect no query the script stays empty, so a stray query fails twice: as
// unscripted, and by an answer that is not the expected one.
TEST(WinHTTP, NoQueryWithoutAURLOrWithWPADSwitchedOff) {
  struct Case {
    std::string name;
    std::optional<std::map<std::string, uint64_t>> key;
    std::string url;
    bool queried;
  };
  const std::vector<Case> cases = {
      {"DisableWpad is 1", std::map<std::string, uint64_t>{{"DisableWpad", 1}}, "https://a.test/", false},
      {"DisableWpad is 0", std::map<std::string, uint64_t>{{"DisableWpad", 0}}, "https://a.test/", true},
      {"no DisableWpad", std::map<std::string, uint64_t>{}, "https://a.test/", true},
      {"no key", std::nullopt, "https://a.test/", true},
      {"no URL", std::nullopt, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.registry->winhttp = c.key;
    if (c.queried) h.winhttp->script.push_back({u"proxy.corp:1"});
    http::Request r;
    if (!c.url.empty()) r.url = *http::ParseURL(c.url);
    SystemAnswer a = h.lookup->Lookup(r);
    EXPECT_EQ(h.winhttp->Entered(), c.queried ? 1 : 0);
    EXPECT_EQ(Text(a), c.queried ? "http://proxy.corp:1" : "");
  }
}

// A discovery of 6 s: the request goes on after 5 s with the cached proxy
// (none before any query succeeded, then the last one found), and the late
// answer is logged and dropped.
TEST(WinHTTP, ASlowDiscoveryServesTheCachedProxyAfterFiveSeconds) {
  Harness h;
  const std::string url = "https://control.test/key";
  // Both rounds share one lookup. The first starts with an empty cache; the quick query at its end
  // stores proxy.corp:3128, which the second round is then served on its timeout.
  for (const std::string cached : {"<nil>", "http://proxy.corp:3128"}) {
    SCOPED_TRACE(cached);
    auto release = std::make_shared<platform::Event>();
    h.winhttp->script.push_back({u"late.corp:1", 0, release});
    const int entered = h.winhttp->Entered(), returned = h.winhttp->Returned();
    const int64_t timeouts = metrics().timeout->Value();
    std::optional<SystemAnswer> got;
    // Lookup blocks until the fake clock reaches its limit, so it needs a thread while this one
    // moves the clock.
    std::thread t([&] { got = h.Lookup(url); });
    ASSERT_TRUE(vdtest::WaitUntil([&] { return h.winhttp->Entered() == entered + 1; }));
    // One unit short of 5 s must not end the wait; the next Advance lands on exactly 5 s and must.
    h.clock->Advance(5 * Second - platform::Duration(1));
    EXPECT_EQ(metrics().timeout->Value(), timeouts) << "still waiting";
    h.clock->Advance(platform::Duration(1));
    // The query is still held by release here, so the join returns only if the lookup gives up
    // without it.
    t.join();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->proxy ? got->proxy->String() : "<nil>", cached);
    EXPECT_FALSE(got->backOff);
    EXPECT_EQ(metrics().timeout->Value(), timeouts + 1);
    EXPECT_TRUE(h.limited.Has("vdhttpproxy: winhttp: GetProxyForURL(\"" + url + "\"): timeout; using cached proxy " +
                              cached));
    // 5 s + 1 s gives the "after 6s" in the log line. The clock must move before the release, or
    // the query could end while it still reads 5 s.
    h.clock->Advance(Second);
    release->Set();
    ASSERT_TRUE(vdtest::WaitUntil([&] {
      return h.log.Has("vdhttpproxy: winhttp: context canceled, ignoring GetProxyForURL(\"" + url + "\") after 6s");
    }));
    // Giving up did not cut the call short: the query ran to its end and only its answer was
    // dropped.
    EXPECT_EQ(h.winhttp->Returned(), returned + 1);
    // The late answer changed nothing; a quick one fills the cache.
    h.log.Take();
    h.winhttp->script.push_back({u"proxy.corp:3128"});
    EXPECT_EQ(Text(h.Lookup(url)), "http://proxy.corp:3128");
  }
  // The first round's update line was removed by the Take of the second round, so a line here
  // could come only from the second fill.
  EXPECT_EQ(h.log.Lines(), (std::vector<std::string>{}))
      << "the second fill found the cache unchanged: no update line";
}

TEST(WinHTTP, TheCacheChangesOnlyWithASuccessfulQuery) {
  Harness h;
  // Five lookups, three lines. Had the failed second query cleared the cache, the third would log
  // a change from <nil> to a.corp:1. The last query succeeds without a proxy, and that does clear
  // it.
  h.winhttp->script = {{u"a.corp:1"}, {u"", 12180}, {u"a.corp:1"}, {u"b.corp:2"}, {u""}};
  for (int i = 0; i < 5; ++i) (void)h.Lookup();
  EXPECT_EQ(h.log.Lines(), (std::vector<std::string>{
                               "vdhttpproxy: winhttp: updating cached proxy setting from <nil> to http://a.corp:1",
                               "vdhttpproxy: winhttp: updating cached proxy setting from http://a.corp:1 to "
                               "http://b.corp:2",
                               "vdhttpproxy: winhttp: updating cached proxy setting from http://b.corp:2 to <nil>",
                           }));
}

// Through a detector: a failed discovery backs off, InvalidateCache ends it.
TEST(WinHTTP, TheDetectorBacksOffAfterAFailedDiscovery) {
  Harness h;
  Options o;
  // Every variable reads as empty, so proxy settings of the machine running the test cannot answer
  // in place of the system lookup.
  o.getenv = [](std::string_view) { return std::string(); };
  o.clock = h.clock;
  o.systemProxy = [&h](const http::Request& r) { return h.lookup->Lookup(r); };
  o.logf = h.log.Logf();
  Detector d(std::move(o));
  http::Request r;
  r.url = *http::ParseURL("https://control.test/");
  // Each round ends with a successful query after InvalidateCache, so the next one starts without
  // a back-off.
  for (uint32_t code : {12180u, 87u, 12167u}) {
    SCOPED_TRACE(code);
    h.winhttp->script.push_back({u"", code});
    const int entered = h.winhttp->Entered();
    auto p = d.ProxyFromEnvironment(r);
    ASSERT_TRUE(p.ok());
    // From the second round on the lookup has proxy.corp:3128 cached, yet the answer is no proxy:
    // the cache stands in for a timeout, not for these errors.
    EXPECT_FALSE(*p);
    // The clock stands still, so the back-off cannot run out by itself, and the script is empty,
    // so another query would fail the test.
    auto again = d.ProxyFromEnvironment(r);
    ASSERT_TRUE(again.ok());
    EXPECT_FALSE(*again) << "backing off";
    EXPECT_EQ(h.winhttp->Entered(), entered + 1);
    d.InvalidateCache();
    h.winhttp->script.push_back({u"proxy.corp:3128"});
    auto after = d.ProxyFromEnvironment(r);
    ASSERT_TRUE(after.ok() && *after);
    EXPECT_EQ((*after)->String(), "http://proxy.corp:3128");
    EXPECT_EQ(h.winhttp->Entered(), entered + 2);
  }
}

}  // namespace
}  // namespace vd::vdhttpproxy
