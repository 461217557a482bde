// Answers to control's pings with fakes for both HTTP clients, the pinger
// and the clock: which requests go out, over which channel, with which
// body, and every line a dropped answer leaves.
#include "control/controlclient/ping.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/http/body.h"
#include "platform/json/json.h"
#include "platform/sync/mutex.h"
#include "vdtest/clock/fake_clock.h"

namespace vd::controlclient {
namespace {

using platform::Error;
using platform::MutexLock;
namespace http = platform::http;

// ---- The plan

TEST(PlanPing, Table) {
  using Kind = pingPlan::Kind;
  // urlIsNoise is the request's flag and noise the planned channel; they differ for "c2n", which
  // turns false into true.
  struct Case {
    std::string types;
    bool urlIsNoise;
    Kind kind;
    bool noise;
    std::vector<std::string> pings, unsupported;
  };
  const std::vector<Case> cases = {
      {"", false, Kind::kHead, false, {}, {}},
      {"", true, Kind::kHead, true, {}, {}},
      // A control-to-node ping always goes over the Noise channel.
      {"c2n", false, Kind::kC2N, true, {}, {}},
      {"c2n", true, Kind::kC2N, true, {}, {}},
      {"ICMP", false, Kind::kPinger, false, {"ICMP"}, {}},
      {"ICMP,disco", true, Kind::kPinger, true, {"ICMP", "disco"}, {}},
      {"disco,VDMP,peerapi,ICMP", false, Kind::kPinger, false, {"disco", "VDMP", "peerapi", "ICMP"}, {}},
      {"ICMP,bogus", false, Kind::kPinger, false, {"ICMP"}, {"bogus"}},
      // Types are matched exactly: case counts, and "c2n" in a list is not
      // a control-to-node ping.
      {"icmp,c2n,", false, Kind::kPinger, false, {}, {"icmp", "c2n", ""}},
  };
  // The type string is printed on failure because the table has no case names.
  for (const Case& c : cases) {
    veldcfg::PingRequest pr;
    pr.Types = c.types;
    pr.URLIsNoise = c.urlIsNoise;
    const pingPlan p = planPing(pr);
    EXPECT_EQ(p.kind, c.kind) << c.types;
    EXPECT_EQ(p.noise, c.noise) << c.types;
    EXPECT_EQ(p.types, c.pings) << c.types;
    EXPECT_EQ(p.unsupported, c.unsupported) << c.types;
  }
}

// ---- The answers

// An HTTP client that records each request and answers 200, or fails with
// its error.
class FakeHTTP {
 public:
  // A plain copy of what a request held, so tests can look at it after the request itself is gone.
  struct Call {
    std::string method, url, contentType, body;
  };
  // A default Error means success, so FakeHTTP() answers 200 and FakeHTTP(NewError("refused"))
  // fails each call with that error.
  explicit FakeHTTP(Error fail = {}) : fail_(std::move(fail)) {}
  // The returned function holds a pointer to this object, which must therefore outlive the tasks
  // that use it; Harness::Run makes sure of that by waiting for them.
  http::DoFunc Do() {
    return [this](const platform::Context&, http::Request& req) -> platform::Result<http::Response> {
      Call c{req.method, req.url.String(), req.header.Get("Content-Type"), ""};
      // The body is read here, as the code under test would have it sent, and kept as text. A HEAD
      // request has none and leaves "".
      if (req.body) c.body = http::ReadAll(*req.body).value_or("");
      {
        // Tasks for several ping types may call at the same time. The lock covers only the append,
        // not the making of the answer.
        MutexLock lock(mu_);
        calls_.push_back(std::move(c));
      }
      // Recorded first, failed second: a refused request still counts as one call, which
      // PingerOutcomes relies on when it expects one post.
      if (fail_) return fail_;
      http::Response resp;
      resp.status_code = 200;
      resp.status = "200 OK";
      // Gives postPingResult a body to read to its end; its text must have no effect on the
      // outcome.
      resp.body = http::StringBody("ignored");
      return resp;
    };
  }
  // Returns a copy made under the lock, so the caller can index it freely while the original may
  // still grow.
  std::vector<Call> Calls() {
    MutexLock lock(mu_);
    return calls_;
  }

 private:
  const Error fail_;
  platform::Mutex mu_;
  std::vector<Call> calls_ GUARDED_BY(mu_);
};

// A strict pinger: answers only the types it was given.
class FakePinger final : public Pinger {
 public:
  // Filled before Run and only read by the tasks, hence without the lock that calls_ needs.
  std::map<std::string, platform::Result<ipnstate::PingResult>> answers;
  platform::Result<ipnstate::PingResult> Ping(const platform::Context&, platform::net::Addr ip, const std::string& typ,
                                             int size) override {
    {
      MutexLock lock(mu_);
      calls_.push_back(typ + " " + ip.String() + " " + std::to_string(size));
    }
    auto it = answers.find(typ);
    // An unlisted type fails the test but still returns an error, so the code under test can
    // finish and Run does not hang.
    if (it == answers.end()) {
      ADD_FAILURE() << "unexpected ping type " << typ;
      return platform::NewError("unexpected");
    }
    return it->second;
  }
  std::vector<std::string> Calls() {
    MutexLock lock(mu_);
    return calls_;
  }

 private:
  platform::Mutex mu_;
  std::vector<std::string> calls_ GUARDED_BY(mu_);
};

// One answerer over the fakes; the tasks it starts are waited for by Run.
struct Harness {
  // Two separate clients, so a test can tell by which one recorded a request which channel was
  // chosen.
  FakeHTTP plain, noise;
  // When unset, the Noise client is available.
  std::optional<Error> noiseErr;  // the Noise client cannot be had
  std::shared_ptr<FakePinger> pinger = std::make_shared<FakePinger>();
  std::vector<std::string> lines;
  // Ping tasks log from their own threads, so lines is written and read under this lock.
  platform::Mutex linesMu;
  std::vector<std::string> c2nCalls;  // the URLs the c2n answer got, with the client used
  bool withC2N = true;
  // No test moves this clock, which is why the expected log lines all say "after 0s".
  std::shared_ptr<vdtest::FakeClock> clock = std::make_shared<vdtest::FakeClock>();
  platform::WaitGroup tasks;

  Harness() = default;
  // Only the plain client can be made to fail; the noise client keeps its default and succeeds.
  // Noise trouble is set through noiseErr instead, which stands for not getting a client at all.
  explicit Harness(Error plainFail) : plain(std::move(plainFail)) {}

  // Builds a fresh answerer whose functions point back at this harness. It leaves ctx as it is and
  // returns only after the started tasks have ended, so tests can look at the records right away.
  void Run(const veldcfg::PingRequest& pr) {
    pingAnswerer a;
    a.logf = logger::Logf::FromLines([this](std::string_view l) {
      MutexLock lock(linesMu);
      lines.emplace_back(l);
    });
    a.clock = vdtime::DefaultClock(clock);
    a.plainHTTP = plain.Do();
    a.noiseHTTP = [this]() -> platform::Result<http::DoFunc> {
      // Returned in place of a client, so answerPing takes its "failed to get noise client" path
      // and sends nothing.
      if (noiseErr) return *noiseErr;
      return noise.Do();
    };
    a.pinger = pinger;
    // Leaving answerC2N empty stands for a client without the control-to-node feature.
    if (withC2N) {
      a.answerC2N = [this](const logger::Logf&, const http::Handler&, const http::DoFunc& httpc,
                           const veldcfg::PingRequest& p) {
        // Tells the clients apart by the requests they record.
        auto req = http::NewRequest("POST", p.URL);
        (void)httpc(platform::Background(), *req);
        // Needs no lock, because answerPing calls answerC2N directly on the calling thread and not
        // through go.
        c2nCalls.push_back(p.URL);
      };
    }
    a.go = [this](platform::Task t) { tasks.Go(std::move(t)); };
    answerPing(a, pr);
    // Without this wait a test could count posts before the tasks had made them, and the tasks
    // could outlive the harness they refer to.
    tasks.Wait();
  }
  std::vector<std::string> Lines() {
    MutexLock lock(linesMu);
    return lines;
  }
};

// Complete enough for each kind of ping: it has a URL and a valid address, so a test that wants a
// refusal spoils just the one part it is about.
veldcfg::PingRequest Request(std::string types, bool noise = false) {
  veldcfg::PingRequest pr;
  pr.URL = "https://control.example/ping/1";
  pr.Types = std::move(types);
  pr.URLIsNoise = noise;
  pr.IP = platform::net::MustParseAddr("100.64.0.9");
  return pr;
}

// Fills more than the ping code itself uses, so that a test can see which members reach the posted
// JSON. PeerAPIURL is set precisely because it must not.
ipnstate::PingResult PingOK(double latency) {
  ipnstate::PingResult r;
  r.IP = "100.64.0.9";
  r.NodeIP = "100.64.0.9";
  r.NodeName = "peer.test.veldnet.";
  r.LatencySeconds = latency;
  r.Endpoint = "192.0.2.7:41641";
  r.DERPRegionID = 4;
  r.DERPRegionCode = "fra";
  r.PeerAPIPort = 12345;
  r.PeerAPIURL = "http://100.64.0.9:12345";
  return r;
}

// Runs the same ping twice with only the Noise flag changed, and checks both that the chosen
// client was used and that the other was not.
TEST(AnswerPing, HeadPingGoesToTheURLOverTheChosenChannel) {
  for (bool noise : {false, true}) {
    Harness h;
    veldcfg::PingRequest pr = Request("", noise);
    pr.Log = true;
    h.Run(pr);
    FakeHTTP& used = noise ? h.noise : h.plain;
    FakeHTTP& unused = noise ? h.plain : h.noise;
    ASSERT_EQ(used.Calls().size(), 1u) << noise;
    EXPECT_EQ(used.Calls()[0].method, "HEAD");
    EXPECT_EQ(used.Calls()[0].url, pr.URL);
    EXPECT_TRUE(unused.Calls().empty());
    // The lines can be compared in order because a HEAD ping runs on the calling thread, and Log
    // is set, which turns on the two progress lines.
    EXPECT_EQ(h.Lines(), (std::vector<std::string>{
                             "answerHeadPing: sending HEAD ping to https://control.example/ping/1 ...",
                             "answerHeadPing complete to https://control.example/ping/1 (after 0s)",
                         }));
    EXPECT_TRUE(h.pinger->Calls().empty());
  }
}

TEST(AnswerPing, FailuresAreLoggedAndDropped) {
  // The defaults mean that nothing goes wrong, so a case names just the part that fails. The
  // expected lines are the full log, so an extra line fails the case too.
  struct Case {
    std::string name;
    veldcfg::PingRequest pr;
    std::optional<Error> noiseErr{};
    Error plainFail{};
    bool withC2N = true;
    std::vector<std::string> lines;
  };
  veldcfg::PingRequest noURL = Request("");
  noURL.URL.clear();
  veldcfg::PingRequest noIP = Request("disco");
  // A default address is not valid. The request has a URL and therefore passes answerPing; it is
  // doPingerPing that refuses it.
  noIP.IP = platform::net::Addr();
  const std::vector<Case> cases = {
      {.name = "no noise client",
       .pr = Request("ICMP", true),
       .noiseErr = platform::NewError("zero serverNoiseKey"),
       .lines = {"failed to get noise client for ping request: zero serverNoiseKey"}},
      {.name = "no URL", .pr = noURL, .lines = {"invalid PingRequest with no URL"}},
      {.name = "HEAD refused",
       .pr = Request(""),
       .plainFail = platform::NewError("connection refused"),
       .lines = {"answerHeadPing error: connection refused to https://control.example/ping/1 (after 0s)"}},
      {.name = "a ping type without an address",
       .pr = noIP,
       .lines = {"invalid ping request: missing url, ip or pinger"}},
      {.name = "c2n without the feature",
       .pr = Request("c2n"),
       .withC2N = false,
       .lines = {"answerPing: c2n ping to https://control.example/ping/1 dropped: no control-to-node support"}},
  };
  for (const Case& c : cases) {
    Harness h(c.plainFail);
    h.noiseErr = c.noiseErr;
    h.withC2N = c.withC2N;
    h.Run(c.pr);
    EXPECT_EQ(h.Lines(), c.lines) << c.name;
    // Holds for the c2n case as well: the Noise client is fetched before the missing feature is
    // noticed, but no request goes out over it.
    EXPECT_TRUE(h.noise.Calls().empty()) << c.name;
    // The refused HEAD is recorded before it fails, so that case may show one call; in the others
    // the plain client must stay unused.
    EXPECT_LE(h.plain.Calls().size(), c.plainFail ? 1u : 0u) << c.name;
    EXPECT_TRUE(h.pinger->Calls().empty()) << c.name;
  }
}

// The request does not ask for Noise, yet its type forces it.
TEST(AnswerPing, ControlToNodePingUsesTheNoiseChannel) {
  Harness h;
  h.Run(Request("c2n", false));
  EXPECT_EQ(h.c2nCalls, (std::vector<std::string>{"https://control.example/ping/1"}));
  // This one request is sent by the harness's own c2n answer with the client it was handed, which
  // shows that answerPing passed the Noise client on.
  EXPECT_EQ(h.noise.Calls().size(), 1u);
  EXPECT_TRUE(h.plain.Calls().empty());
}

TEST(AnswerPing, EachListedTypePostsItsOwnResult) {
  Harness h;
  h.pinger->answers.emplace("ICMP", PingOK(0.25));
  h.pinger->answers.emplace("disco", PingOK(0.5));
  // The unknown type stands in the middle to show that it stops neither the type before it nor the
  // one after it.
  veldcfg::PingRequest pr = Request("ICMP,bogus,disco", true);
  h.Run(pr);
  const auto posts = h.noise.Calls();
  ASSERT_EQ(posts.size(), 2u);
  // The types run as separate tasks, so their posts may arrive in either order; a set makes the
  // check independent of it.
  std::set<std::string> types;
  for (const auto& p : posts) {
    EXPECT_EQ(p.method, "POST");
    EXPECT_EQ(p.url, pr.URL);
    EXPECT_EQ(p.contentType, "application/json");
    veldcfg::PingResponse res;
    ASSERT_FALSE(platform::json::Unmarshal(p.body, res)) << p.body;
    types.insert(res.Type);
    // Each type was given its own latency, 0.25 or 0.5, so a result posted under the wrong type
    // would show.
    EXPECT_EQ(res.LatencySeconds, res.Type == "ICMP" ? 0.25 : 0.5);
    EXPECT_EQ(res.NodeName, "peer.test.veldnet.");
    EXPECT_EQ(res.DERPRegionCode, "fra");
    EXPECT_EQ(res.PeerAPIPort, 12345);
    // Searches the raw body, since parsing into PingResponse might silently pass over a member it
    // does not know.
    EXPECT_EQ(p.body.find("PeerAPIURL"), std::string::npos) << "the URL stays at home: " << p.body;
  }
  EXPECT_EQ(types, (std::set<std::string>{"ICMP", "disco"}));
  auto calls = h.pinger->Calls();
  // Sorted for the same reason as the types above: the order of the pings is not fixed.
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (std::vector<std::string>{"ICMP 100.64.0.9 0", "disco 100.64.0.9 0"}));
  // Log is not set, so the unsupported type is the only thing written; the two pings leave no
  // line.
  EXPECT_EQ(h.Lines(), (std::vector<std::string>{"unsupported ping request type: \"bogus\""}));
  EXPECT_TRUE(h.plain.Calls().empty());
}

// Keeps two kinds of failure apart: an error from Ping itself ends the answer with no post, while
// a result with Err set is posted like a success.
TEST(AnswerPing, PingerOutcomes) {
  struct Case {
    std::string name;
    platform::Result<ipnstate::PingResult> answer;
    Error postFail;
    bool log;
    size_t posts;
    std::vector<std::string> lines;
  };
  // Latency 0 with an error text: the log then reports the failure and not a completed ping.
  ipnstate::PingResult failed = PingOK(0);
  failed.Err = "no route";
  const std::vector<Case> cases = {
      {"a failed ping posts nothing", platform::NewError("boom"), {}, false, 0,
       {"doPingerPing: ping error of type \"disco\" to 100.64.0.9 after 0s: boom"}},
      {"a result with its error is posted", failed, {}, true, 1,
       {"ping to 100.64.0.9 failed after 0s: no route",
        "postPingResult: sending ping results to https://control.example/ping/1 ...",
        "postPingResult complete to https://control.example/ping/1 (after 0s)"}},
      {"a success is posted", PingOK(0.002), {}, true, 1,
       {"ping to 100.64.0.9 completed in 2ms; pinger.Ping took 0s",
        "postPingResult: sending ping results to https://control.example/ping/1 ...",
        "postPingResult complete to https://control.example/ping/1 (after 0s)"}},
      {"a failed post is logged", PingOK(0.002), platform::NewError("refused"), false, 1,
       {"postPingResult error: refused to https://control.example/ping/1 (after 0s)"}},
  };
  for (const Case& c : cases) {
    // The post goes over the plain client, as Request("disco") does not ask for Noise, so this is
    // where its failure has to be placed.
    Harness h(c.postFail);
    h.pinger->answers.emplace("disco", c.answer);
    veldcfg::PingRequest pr = Request("disco");
    pr.Log = c.log;
    h.Run(pr);
    EXPECT_EQ(h.plain.Calls().size(), c.posts) << c.name;
    EXPECT_EQ(h.Lines(), c.lines) << c.name;
  }
}

TEST(AnswerPing, NoPingerMeansNoPing) {
  Harness h;
  // The request itself is valid, so the missing pinger alone causes the refusal. The log line is
  // the one shared with a missing URL or address.
  h.pinger = nullptr;
  h.Run(Request("ICMP"));
  EXPECT_EQ(h.Lines(), (std::vector<std::string>{"invalid ping request: missing url, ip or pinger"}));
  EXPECT_TRUE(h.plain.Calls().empty());
}

}  // namespace
}  // namespace vd::controlclient
