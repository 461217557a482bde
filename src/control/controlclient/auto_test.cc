#include "control/controlclient/auto.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "control/controlclient/registration.h"
#include "control/controlknobs/controlknobs.h"
#include "platform/chan/select.h"
#include "platform/fmt/fmt.h"
#include "vdtest/clock/fake_clock.h"
#include "vdtest/wait/wait_until.h"

namespace vd::controlclient {
namespace {

using platform::Context;
using platform::Error;
using platform::Second;
using vdtest::WaitUntil;

// The test's answer to one request.
struct Answer {
  std::string url;
  Error err;
  // For a map poll: run on the poll's task with its updater; the poll goes
  // on waiting for the next answer unless end is set.
  std::function<void(NetmapUpdater&)> run;
  bool end = true;

  static Answer Ok() { return {}; }
  static Answer URL(std::string u) {
    Answer a;
    a.url = std::move(u);
    return a;
  }
  static Answer Fail(Error e) {
    Answer a;
    a.err = std::move(e);
    return a;
  }
  // Runs f in the poll, which then waits for the next answer.
  static Answer Do(std::function<void(NetmapUpdater&)> f) {
    Answer a;
    a.run = std::move(f);
    a.end = false;
    return a;
  }
};

// One request the client made, waiting for the test's answer.
struct Call {
  std::string op;
  LoginFlags flags = 0;
  std::string url;
  Context ctx;
  platform::Chan<Answer> answer{1};
  // Keep waiting for an answer after the request's context ends (to act out
  // a step that completes although it was abandoned).
  std::atomic<bool> answer_after_cancel{false};

  // Waits while an earlier answer has not been taken yet.
  void Reply(Answer a) { ASSERT_TRUE(answer.Send(std::move(a))); }
};
using CallPtr = std::shared_ptr<Call>;

// The request layer, acted out by the test.
class FakeDirect final : public DirectAPI {
 public:
  explicit FakeDirect(platform::Chan<CallPtr> calls) : calls_(std::move(calls)) {}

  platform::Result<std::string> TryLogin(const Context& ctx, LoginFlags flags) override {
    Answer a = Wait(Make("TryLogin", ctx, flags, ""));
    if (a.err) return a.err;
    return a.url;
  }
  platform::Result<std::string> WaitLoginURL(const Context& ctx, const std::string& url) override {
    Answer a = Wait(Make("WaitLoginURL", ctx, 0, url));
    if (a.err) return a.err;
    return a.url;
  }
  Error TryLogout(const Context& ctx) override { return Wait(Make("TryLogout", ctx, 0, "")).err; }
  Error PollNetMap(const Context& ctx, NetmapUpdater& cb) override {
    CallPtr c = Make("PollNetMap", ctx, 0, "");
    for (;;) {
      Answer a = Wait(c);
      if (a.run) a.run(cb);
      if (a.end) return a.err;
    }
  }
  Error SendUpdate(const Context& ctx) override { return Wait(Make("SendUpdate", ctx, 0, "")).err; }
  persist::PersistView GetPersist() override { return platform::json::NewView(persist); }
  // Auto never makes the backend's own requests.
  Error SetExpirySooner(const Context&, platform::Time) override { return Unmodelled("SetExpirySooner"); }
  Error SetDNS(const Context&, const veldcfg::SetDNSRequest&) override { return Unmodelled("SetDNS"); }
  Error SetDeviceAttrs(const Context&, const veldcfg::AttrUpdate&) override { return Unmodelled("SetDeviceAttrs"); }
  platform::Result<platform::http::Response> DoNoiseRequest(const Context&, platform::http::Request&) override {
    return Unmodelled("DoNoiseRequest");
  }
  bool SetHostinfo(const veldcfg::Hostinfo& hi) override {
    bool changed = !(hi == hostinfo);
    hostinfo = hi;
    return changed;
  }
  bool SetNetInfo(const veldcfg::NetInfo&) override { return false; }
  bool SetVKAHead(const std::string&) override { return false; }
  bool SetEndpoints(const std::vector<veldcfg::Endpoint>&) override { return false; }
  bool SetIPForwardingBroken(bool) override { return false; }
  void SetDiscoPublicKey(key::DiscoPublic) override {}
  bool Tainted() override { return false; }
  int64_t ClientID() override { return 1; }
  controlknobs::Knobs* ControlKnobs() override { return &knobs; }
  logger::Logf Logf() override { return logf; }
  health::Tracker HealthTracker() override { return {}; }
  Error Close() override {
    closed = true;
    return {};
  }

  static Error Unmodelled(const std::string& op) {
    ADD_FAILURE() << "unexpected call of " << op;
    return platform::NewError("not modelled");
  }

  persist::Persist persist;
  veldcfg::Hostinfo hostinfo;
  controlknobs::Knobs knobs;
  logger::Logf logf;
  std::atomic<bool> closed{false};

 private:
  CallPtr Make(std::string op, const Context& ctx, LoginFlags flags, std::string url) {
    auto c = std::make_shared<Call>();
    c->op = std::move(op);
    c->flags = flags;
    c->url = std::move(url);
    c->ctx = ctx;
    (void)calls_.Send(c);
    return c;
  }
  // The test's answer, or the context's error once the request was abandoned.
  static Answer Wait(const CallPtr& c) {
    std::optional<Answer> got;
    platform::Select(platform::OnRecv(c->answer, [&](std::optional<Answer> a) { got = std::move(a); }),
                     platform::OnEvent(c->ctx.Done()));
    if (!got && c->answer_after_cancel) got = c->answer.Recv();
    return got ? std::move(*got) : Answer::Fail(c->ctx.Err());
  }

  platform::Chan<CallPtr> calls_;
};

// An observer recording every status; a gate holds deliveries while closed.
class Recorder final : public Observer, public NetmapDeltaUpdater {
 public:
  void SetControlClientStatus(Client*, const Status& s) override {
    entered++;
    gate.Wait();
    platform::MutexLock lock(mu);
    statuses.push_back(s);
  }
  bool UpdateNetmapDelta(const std::vector<netmap::NodeMutationPtr>&) override {
    delta_gate.Wait();
    deltas_done++;
    return true;
  }
  std::vector<Status> Statuses() {
    platform::MutexLock lock(mu);
    return statuses;
  }
  size_t Count() {
    platform::MutexLock lock(mu);
    return statuses.size();
  }

  platform::Event gate, delta_gate;
  std::atomic<int> entered{0}, deltas_done{0};
  platform::Mutex mu;
  std::vector<Status> statuses GUARDED_BY(mu);
};

class AutoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rec_.gate.Set();
    rec_.delta_gate.Set();
  }
  void TearDown() override {
    if (HasFailure()) {
      platform::MutexLock lock(lines_mu_);
      for (const auto& l : lines_) fprintf(stderr, "log: %s\n", l.c_str());
    }
    rec_.gate.Set();
    rec_.delta_gate.Set();
    if (c_) c_->Shutdown();
  }

  void Start(bool paused = false, Observer* observer = nullptr) {
    Options o;
    o.Clock = clock_;
    o.Logf = logger::Logf::FromLines([this](std::string_view l) {
      platform::MutexLock lock(lines_mu_);
      lines_.emplace_back(l);
    });
    o.Observer = observer ? observer : &rec_;
    o.StartPaused = paused;
    auto d = std::make_unique<FakeDirect>(calls_);
    d->logf = o.Logf;
    direct_ = d.get();
    c_ = Auto::NewWithDirect(o, std::move(d));
  }

  // The next live request named op (requests of other kinds are kept for
  // later; abandoned ones, whose context ended, are dropped: the client
  // no longer waits for them).
  CallPtr Take(const std::string& op) {
    CallPtr found;
    EXPECT_TRUE(WaitUntil([&] {
      for (auto it = pending_.begin(); it != pending_.end(); ++it) {
        if (!(*it)->ctx.Err().ok() && !(*it)->answer_after_cancel) {
          pending_.erase(it);
          return false;
        }
        if ((*it)->op == op) {
          found = *it;
          pending_.erase(it);
          return true;
        }
      }
      if (auto c = calls_.TryRecv()) pending_.push_back(*c);
      return false;
    })) << "no " << op << " request";
    return found;
  }
  // Whether a request named op is waiting (without waiting for one).
  bool Has(const std::string& op) {
    while (auto c = calls_.TryRecv()) pending_.push_back(*c);
    for (const auto& c : pending_) {
      if (c->op == op && c->ctx.Err().ok()) return true;
    }
    return false;
  }
  size_t LinesWith(std::string_view needle) {
    platform::MutexLock lock(lines_mu_);
    size_t n = 0;
    for (const auto& l : lines_) n += l.find(needle) != std::string::npos;
    return n;
  }
  // Waits for the nth status (1-based) and returns it.
  Status StatusAt(size_t n) {
    EXPECT_TRUE(WaitUntil([&] { return rec_.Count() >= n; })) << "no status #" << n;
    auto all = rec_.Statuses();
    return all.size() >= n ? all[n - 1] : Status();
  }
  // Advances the fake clock by d once some routine waits on a timer.
  void AdvanceWhenWaiting(platform::Duration d) {
    ASSERT_TRUE(WaitUntil([&] { return clock_->PendingTimers() > 0; }));
    clock_->Advance(d);
  }
  // Logs in with a single successful TryLogin; returns the map poll.
  CallPtr LogIn() {
    const size_t restarts = LinesWith("restartMap: synced=");
    c_->Login(LoginDefault);
    Take("TryLogin")->Reply(Answer::Ok());
    // A poll may start before the login restarts it: take the one after.
    EXPECT_TRUE(WaitUntil([&] { return LinesWith("restartMap: synced=") == restarts + 1; }));
    return Take("PollNetMap");
  }
  static std::shared_ptr<const netmap::NetworkMap> Map(int peers) {
    auto nm = std::make_shared<netmap::NetworkMap>();
    for (int i = 0; i < peers; ++i) {
      veldcfg::Node n;
      n.ID = veldcfg::NodeID(i + 1);
      nm->Peers.push_back(platform::json::NewView(n));
    }
    return nm;
  }

  std::shared_ptr<vdtest::FakeClock> clock_ = std::make_shared<vdtest::FakeClock>();
  platform::Chan<CallPtr> calls_ = platform::Chan<CallPtr>::Unbounded();
  std::deque<CallPtr> pending_;
  Recorder rec_;
  FakeDirect* direct_ = nullptr;
  std::unique_ptr<Auto> c_;
  platform::Mutex lines_mu_;
  std::vector<std::string> lines_ GUARDED_BY(lines_mu_);
};

TEST_F(AutoTest, InteractiveLoginThenPoll) {
  Start();
  EXPECT_TRUE(c_->AuthCantContinue()) << "fresh: not logged in, no goal";
  c_->Login(LoginInteractive);
  CallPtr first = Take("TryLogin");
  EXPECT_EQ(first->flags, LoginInteractive);
  EXPECT_FALSE(c_->AuthCantContinue()) << "a login without URL is pending";
  first->Reply(Answer::URL("https://login.example/a"));

  Status s = StatusAt(1);
  EXPECT_EQ(s.URL, "https://login.example/a");
  EXPECT_FALSE(s.LoggedIn);
  EXPECT_FALSE(s.NetMap);
  EXPECT_TRUE(c_->AuthCantContinue()) << "waiting for the user";

  // A new URL is followed at once; the URL being waited for again counts as
  // a failure and the next wait comes after a backoff step.
  CallPtr w1 = Take("WaitLoginURL");
  EXPECT_EQ(w1->url, "https://login.example/a");
  w1->Reply(Answer::URL("https://login.example/a"));
  StatusAt(2);
  ASSERT_TRUE(WaitUntil([&] { return LinesWith("authRoutine: [v1] backoff: ") == 1; }));
  EXPECT_FALSE(Has("WaitLoginURL"));
  AdvanceWhenWaiting(Second);
  CallPtr w2 = Take("WaitLoginURL");
  w2->Reply(Answer::Ok());  // the user completed the login

  Status ok = StatusAt(3);
  EXPECT_TRUE(ok.LoggedIn);
  EXPECT_FALSE(ok.Err);
  EXPECT_FALSE(c_->AuthCantContinue());
  EXPECT_EQ(LinesWith("backoff: "), 1u) << "success resets the backoff without a wait";

  // The poll's first full map: a status with the map and the persisted state.
  ASSERT_TRUE(WaitUntil([&] { return LinesWith("restartMap: synced=false") == 1; }));
  CallPtr poll = Take("PollNetMap");
  direct_->persist.NodeID = veldcfg::StableNodeID("stable-1");
  poll->Reply(Answer::Do([](NetmapUpdater& u) { u.UpdateFullNetmap(Map(2)); }));
  Status got = StatusAt(4);
  ASSERT_TRUE(got.NetMap);
  EXPECT_EQ(got.NetMap->Peers.size(), 2u);
  EXPECT_TRUE(got.InMapPoll);
  ASSERT_TRUE(got.Persist.valid());
  EXPECT_EQ(got.Persist.get()->NodeID.v, "stable-1");
  // A light update follows the login.
  Take("SendUpdate")->Reply(Answer::Ok());

  // The poll ends with an error, reported after the backoff step as
  // "PollNetMap: " wrapping it.
  Error boom = platform::NewError("stream broke");
  poll->Reply(Answer::Fail(boom));
  AdvanceWhenWaiting(Second);
  Status failed = StatusAt(5);
  EXPECT_EQ(failed.Err.Message(), "PollNetMap: stream broke");
  EXPECT_TRUE(platform::Is(failed.Err, boom));
  EXPECT_FALSE(failed.InMapPoll);
  Take("PollNetMap");
}

TEST_F(AutoTest, LoginWhilePausedWaitsForResume) {
  Start(/*paused=*/true);
  ASSERT_TRUE(WaitUntil([&] { return LinesWith("awaiting unpause") == 3; }));
  c_->Login(LoginDefault);
  EXPECT_FALSE(Has("TryLogin"));
  EXPECT_EQ(rec_.Count(), 0u);
  c_->SetPaused(false);
  Take("TryLogin")->Reply(Answer::Ok());
  EXPECT_TRUE(StatusAt(1).LoggedIn);

  // Pausing cancels the poll; it is not reported.
  ASSERT_TRUE(WaitUntil([&] { return LinesWith("restartMap: synced=false") == 1; }));
  CallPtr poll = Take("PollNetMap");
  c_->SetPaused(true);
  ASSERT_TRUE(WaitUntil([&] { return poll->ctx.Err().ok() == false; }));
  ASSERT_TRUE(WaitUntil([&] { return LinesWith("mapRoutine: paused") == 1; }));
  EXPECT_EQ(rec_.Count(), 1u);
  c_->SetPaused(false);
  Take("PollNetMap");
}

TEST_F(AutoTest, SecondLoginAbandonsTheRunningStep) {
  Start();
  struct Case {
    const char* name;
    Answer late;            // what the abandoned step still returns
    bool url_status;        // "authRoutine-url" is reported for it
  } cases[] = {
      {"error", Answer::Fail(platform::NewError("refused")), false},
      {"success", Answer::Ok(), false},
      {"url", Answer::URL("https://login.example/late"), true},
  };
  size_t statuses = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c_->Login(LoginDefault);
    CallPtr step = Take("TryLogin");
    const int64_t queued = metrics().status_queued->Value();
    step->answer_after_cancel = true;
    c_->Login(LoginInteractive);
    ASSERT_TRUE(WaitUntil([&] { return !step->ctx.Err().ok(); })) << "the step's context is cancelled";
    step->Reply(c.late);
    // The newer goal stays: the next step is a fresh TryLogin with its flags.
    CallPtr next = Take("TryLogin");
    EXPECT_EQ(next->flags, LoginInteractive);
    // Whatever the step queued was queued before the next step began.
    EXPECT_EQ(metrics().status_queued->Value(), queued + (c.url_status ? 1 : 0))
        << "no report, no success for the abandoned step";
    if (c.url_status) {
      Status s = StatusAt(++statuses);
      EXPECT_EQ(s.URL, "https://login.example/late");
    }
    EXPECT_FALSE(Has("PollNetMap"));
    // Leave the goal pending for the next case.
    next->answer_after_cancel = false;
  }
}

TEST_F(AutoTest, RateLimitWaitsRetryAfterCappedAt300s) {
  Start();
  c_->Login(LoginDefault);
  Error limited = platform::Errorf("node registration rate limited: %w",
                                   NewRateLimitError("slow down", 10 * platform::Minute));
  Take("TryLogin")->Reply(Answer::Fail(limited));
  Status s = StatusAt(1);
  EXPECT_EQ(s.Err, limited) << "the login error is reported as it came";
  ASSERT_TRUE(WaitUntil([&] { return LinesWith("authRoutine: rate limited: slow down (retry after 5m0s)") == 1; }));
  EXPECT_EQ(LinesWith("backoff: "), 0u) << "no backoff for a rate limit";
  AdvanceWhenWaiting(299 * Second);
  EXPECT_FALSE(Has("TryLogin"));
  clock_->Advance(Second);
  CallPtr again = Take("TryLogin");

  // A new goal ends the wait at once.
  again->Reply(Answer::Fail(NewRateLimitError("again", 30 * Second)));
  ASSERT_TRUE(WaitUntil([&] { return LinesWith("authRoutine: rate limited: again (retry after 30s)") == 1; }));
  c_->Login(LoginDefault);
  Take("TryLogin");
}

TEST_F(AutoTest, OnlyTheNewestQueuedMapIsDelivered) {
  Start();
  CallPtr poll = LogIn();
  StatusAt(1);
  Take("SendUpdate")->Reply(Answer::Ok());
  const Metrics& m = metrics();
  for (bool disable_skip : {false, true}) {
    SCOPED_TRACE(disable_skip);
    direct_->knobs.DisableSkipStatusQueue = disable_skip;
    const int64_t skippable = m.status_queue_skippable->Value(), skipped = m.status_queue_skipped->Value();
    const size_t before = rec_.Count();
    const int entered = rec_.entered;
    // The observer is busy with a first map while two more queue up.
    rec_.gate.Reset();
    poll->Reply(Answer::Do([](NetmapUpdater& u) { u.UpdateFullNetmap(Map(1)); }));
    ASSERT_TRUE(WaitUntil([&] { return rec_.entered == entered + 1; }));
    std::atomic<bool> queued{false};
    poll->Reply(Answer::Do([&](NetmapUpdater& u) {
      u.UpdateFullNetmap(Map(2));
      u.UpdateFullNetmap(Map(3));
      queued = true;
    }));
    ASSERT_TRUE(WaitUntil([&] { return queued.load(); }));
    rec_.gate.Set();
    const size_t want = before + (disable_skip ? 3 : 2);
    ASSERT_TRUE(WaitUntil([&] { return rec_.Count() == want; }));
    auto all = rec_.Statuses();
    EXPECT_EQ(all.back().NetMap->Peers.size(), 3u);
    if (!disable_skip) {
      EXPECT_EQ(all[want - 2].NetMap->Peers.size(), 1u) << "the map of two peers was skipped";
    }
    EXPECT_EQ(m.status_queue_skippable->Value(), skippable + 1);
    EXPECT_EQ(m.status_queue_skipped->Value(), skipped + (disable_skip ? 0 : 1));
  }

  // An error after a map: the map is still delivered.
  rec_.gate.Reset();
  const size_t before = rec_.Count();
  poll->Reply(Answer::Do([](NetmapUpdater& u) { u.UpdateFullNetmap(Map(4)); }));
  poll->Reply(Answer::Fail(platform::NewError("gone")));
  AdvanceWhenWaiting(Second);  // the error is reported after the backoff step
  ASSERT_TRUE(WaitUntil([&] { return LinesWith("PollNetMap: gone") == 1; }));
  rec_.gate.Set();
  EXPECT_EQ(StatusAt(before + 1).NetMap->Peers.size(), 4u);
  EXPECT_EQ(StatusAt(before + 2).Err.Message(), "PollNetMap: gone");
}

// A poll that ends is a failed poll, whatever maps it delivered: its
// failure counts on top of the ones before (a base delay of n² × 10 ms after
// the n-th, ±50%), unless the poll had stayed in sync for 30 s, whose end
// starts the count afresh. The next poll waits out the whole delay.
TEST_F(AutoTest, EndedPollsBackOffUnlessTheyStayedInSync) {
  using platform::Millisecond;
  Start();
  CallPtr poll = LogIn();
  Take("SendUpdate")->Reply(Answer::Ok());
  struct Row {
    const char* name;
    bool map = true;              // the poll delivers a full map first
    platform::Duration synced{};  // then stays open this long
    platform::Duration base{};    // the base of the back-off after it ends
  } rows[] = {
      {"a map, then the stream breaks", true, {}, 10 * Millisecond},
      {"the same again", true, {}, 40 * Millisecond},
      {"and again", true, {}, 90 * Millisecond},
      {"in sync for 29 s", true, 29 * Second, 160 * Millisecond},
      {"no map at all", false, {}, 250 * Millisecond},
      {"in sync for 30 s", true, 30 * Second, 10 * Millisecond},
      {"a map, then a break once more", true, {}, 40 * Millisecond},
  };
  auto maps = [&] {
    size_t n = 0;
    for (const Status& st : rec_.Statuses()) n += st.NetMap != nullptr;
    return n;
  };
  const std::string marker = "mapRoutine: [v1] backoff: ";
  size_t backoffs = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    if (r.map) {
      const size_t before = maps();
      poll->Reply(Answer::Do([](NetmapUpdater& u) { u.UpdateFullNetmap(Map(1)); }));
      ASSERT_TRUE(WaitUntil([&] { return maps() == before + 1; }));
    }
    clock_->Advance(r.synced);
    poll->Reply(Answer::Fail(platform::NewError("bad frame")));
    ASSERT_TRUE(WaitUntil([&] { return LinesWith(marker) == backoffs + 1; }));
    ++backoffs;
    int64_t ms = -1;
    {
      platform::MutexLock lock(lines_mu_);
      for (const auto& l : lines_) {
        if (size_t at = l.find(marker); at != std::string::npos) ms = std::atoll(l.c_str() + at + marker.size());
      }
    }
    const platform::Duration delay = ms * Millisecond;  // as logged: truncated
    EXPECT_GE(delay + Millisecond, r.base / 2);
    EXPECT_LT(delay, r.base * 3 / 2);
    EXPECT_FALSE(Has("PollNetMap")) << "polled again before the back-off";
    AdvanceWhenWaiting(delay + Millisecond);
    poll = Take("PollNetMap");
  }
}

TEST_F(AutoTest, SlowDeltaFallsBackAfterTwoSeconds) {
  Start();
  CallPtr poll = LogIn();
  Take("SendUpdate")->Reply(Answer::Ok());
  std::atomic<int> result{-1};
  auto delta = [&](NetmapUpdater& u) {
    result = dynamic_cast<NetmapDeltaUpdater&>(u).UpdateNetmapDelta({}) ? 1 : 0;
  };
  // Before the first full map the poll is not established: no delta.
  poll->Reply(Answer::Do(delta));
  ASSERT_TRUE(WaitUntil([&] { return result != -1; }));
  EXPECT_EQ(result, 0);

  poll->Reply(Answer::Do([](NetmapUpdater& u) { u.UpdateFullNetmap(Map(1)); }));
  StatusAt(2);
  result = -1;
  poll->Reply(Answer::Do(delta));
  ASSERT_TRUE(WaitUntil([&] { return result != -1; }));
  EXPECT_EQ(result, 1);

  // An observer that takes longer than 2 s: false, and its call still ends.
  rec_.delta_gate.Reset();
  result = -1;
  const int done = rec_.deltas_done;
  poll->Reply(Answer::Do(delta));
  AdvanceWhenWaiting(2 * Second);
  ASSERT_TRUE(WaitUntil([&] { return result != -1; }));
  EXPECT_EQ(result, 0);
  rec_.delta_gate.Set();
  EXPECT_TRUE(WaitUntil([&] { return rec_.deltas_done == done + 1; }));
}

TEST_F(AutoTest, LightUpdatesFollowChangesOfTheNodesFacts) {
  Start();
  // Logged out, a change only advances the generation.
  c_->SetDiscoPublicKey(key::DiscoPublic());
  CallPtr poll = LogIn();
  Take("SendUpdate")->Reply(Answer::Ok());
  // An unchanged disco key still means an update; equal host information
  // does not.
  c_->SetDiscoPublicKey(key::DiscoPublic());
  Take("SendUpdate")->Reply(Answer::Ok());
  veldcfg::Hostinfo hi;
  hi.Hostname = "box";
  c_->SetHostinfo(&hi);
  CallPtr u = Take("SendUpdate");
  c_->SetHostinfo(&hi);
  // A failed update is retried after the backoff, until it succeeds.
  u->Reply(Answer::Fail(platform::NewError("lite failed")));
  ASSERT_TRUE(WaitUntil([&] { return LinesWith("lite map update error after 0s: lite failed") == 1; }));
  AdvanceWhenWaiting(Second);
  Take("SendUpdate")->Reply(Answer::Ok());
  ASSERT_TRUE(WaitUntil([&] { return LinesWith("successful lite map update") == 3; }));
  EXPECT_FALSE(Has("SendUpdate")) << "equal host information is no change";
}

TEST_F(AutoTest, MissingRecordsAreProgrammingErrors) {
  Options o;
  o.SkipStartForTests = true;
  c_ = Auto::NewWithDirect(o, std::make_unique<FakeDirect>(calls_));
  EXPECT_DEATH(c_->SetHostinfo(nullptr), "nil Hostinfo");
  EXPECT_DEATH(c_->SetNetInfo(nullptr), "nil NetInfo");
}

TEST_F(AutoTest, LogoutAndShutdown) {
  Start();
  CallPtr poll = LogIn();
  StatusAt(1);
  // A failed logout leaves the node logged in.
  std::atomic<bool> done{false};
  Error got;
  platform::Go([&] {
    got = c_->Logout(platform::Background());
    done = true;
  });
  Take("TryLogout")->Reply(Answer::Fail(platform::NewError("no")));
  ASSERT_TRUE(WaitUntil([&] { return done.load(); }));
  EXPECT_EQ(got.Message(), "no");
  EXPECT_FALSE(c_->AuthCantContinue());

  done = false;
  platform::Go([&] {
    got = c_->Logout(platform::Background());
    done = true;
  });
  Take("TryLogout")->Reply(Answer::Ok());
  ASSERT_TRUE(WaitUntil([&] { return done.load(); }));
  EXPECT_FALSE(got);
  ASSERT_TRUE(WaitUntil([&] { return !poll->ctx.Err().ok(); })) << "the poll ends";
  Status out = StatusAt(2);
  EXPECT_FALSE(out.LoggedIn);
  EXPECT_FALSE(out.Err);
  EXPECT_TRUE(c_->AuthCantContinue());

  c_->Shutdown();
  EXPECT_TRUE(direct_->closed);
  c_->Shutdown();  // returns at once
  EXPECT_EQ(c_->Logout(platform::Background()).Message(), "client closed");
  c_->Login(LoginDefault);
  c_->SetPaused(true);
  EXPECT_FALSE(Has("TryLogin"));
}

TEST_F(AutoTest, NoObserverNoStatuses) {
  Options o;
  o.Clock = clock_;
  auto d = std::make_unique<FakeDirect>(calls_);
  c_ = Auto::NewWithDirect(o, std::move(d));
  const int64_t queued = metrics().status_queued->Value();
  c_->Login(LoginDefault);
  Take("TryLogin")->Reply(Answer::URL("https://x"));
  Take("WaitLoginURL");
  EXPECT_EQ(metrics().status_queued->Value(), queued);
}

}  // namespace
}  // namespace vd::controlclient
