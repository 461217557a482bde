// The race's decisions as tables: each case is a script of what happened
// (upstreams falling due, answers, errors, wakes, the context's end), with
// what the race answered to each and when it wants its next wake.
#include "net/dns/resolver/upstream_race.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vd::dns::resolver {
namespace {

using platform::Millisecond;
using F = upstreamRace::Failure;
using D = upstreamRace::Decision;

// Turns a decision into the text the tables compare. Only the fields that matter to its kind are
// written, so a table says nothing about the others.
std::string Render(const D& d) {
  switch (d.kind) {
    case D::kNone:
      // The same dash that Play writes when Due returns nothing, so "-" means "no action" for
      // every kind of step.
      return "-";
    case D::kDeliver:
      return "deliver " + std::to_string(d.upstream);
    case D::kSendFailure:
      return (d.synthesize ? "synthesize for " : "send failure of ") + std::to_string(d.upstream) +
             (d.markFailingIfUndelivered ? ", mark failing if undelivered" : "");
    case D::kExpired:
      // The upstream is named only with gotError, because Ended fills in 0 when no error came and
      // that would read as a real index.
      return (d.gotError ? "expired with error of " + std::to_string(d.upstream) : std::string("expired")) +
             (d.markFailing ? ", mark failing" : "");
  }
  // Reached only by a kind outside the enum. No table expects this text, so such a step fails.
  return "?";
}

// One event and what must follow from it. The tables fill the fields by position, so a change to
// their order or a field put in between means changing every table.
struct Step {
  enum Op { kDue, kAnswer, kFail, kWake, kEnd } op;
  int ms = 0;     // kDue, kFail, kWake: the time since the start
  size_t i = 0;   // kAnswer, kFail
  F f = F::kOther;
  std::string want;  // "ask 0 1" for kDue (or "-"), else the decision
  // No wake in the tables falls before the start, so -1 cannot be mistaken for a time.
  int next_ms;       // nextWake afterwards, since the start; -1: none
};

// One race from start to finish: delays_ms holds the start delay of each upstream by index, and
// the steps run in order on the same race, so each step's expectation depends on those before it.
struct Case {
  const char* what;
  std::vector<int> delays_ms;
  bool acceptDNS;
  std::vector<Step> steps;
};

// Plays a case on a race of its own and checks two things after every step: the answer and the
// next wake. The second matters where the first is only "-": a SERVFAIL that starts the grace
// shows up solely as a new wake time, such as 2000.
void Play(const Case& c) {
  SCOPED_TRACE(c.what);
  // Any fixed time would do, as every expectation is relative to it; no real clock is read.
  const platform::Time start = platform::Time::FromUnix(1000);
  std::vector<platform::Duration> delays;
  for (int ms : c.delays_ms) delays.push_back(ms * Millisecond);
  upstreamRace race(delays, c.acceptDNS, start);
  for (size_t k = 0; k < c.steps.size(); ++k) {
    const Step& s = c.steps[k];
    SCOPED_TRACE("step " + std::to_string(k));
    // Worked out for every step but used by kDue, kFail and kWake alone. Answered and Ended take
    // no time, so the tables give 0 for those steps.
    const platform::Time at = start.Add(s.ms * Millisecond);
    std::string got;
    switch (s.op) {
      case Step::kDue: {
        const std::vector<size_t> asks = race.Due(at);
        // The indices follow in the order Due returned them, so the text also checks that order.
        got = asks.empty() ? "-" : "ask";
        for (size_t i : asks) got += " " + std::to_string(i);
        break;
      }
      case Step::kAnswer:
        got = Render(race.Answered(s.i));
        break;
      case Step::kFail:
        got = Render(race.Failed(s.i, s.f, at));
        break;
      case Step::kWake:
        got = Render(race.Wake(at));
        break;
      case Step::kEnd:
        got = Render(race.Ended());
        break;
    }
    // EXPECT lets the remaining steps run after a mismatch, and the two traces name the case and
    // the step that failed.
    EXPECT_EQ(got, s.want);
    const std::optional<platform::Time> next = race.nextWake();
    // Turns the absolute wake back into milliseconds since the start, the unit of the tables.
    EXPECT_EQ(next ? static_cast<int>(next->Sub(start) / Millisecond) : -1, s.next_ms);
  }
}

// Covers Due and Answered. With delays of 0 and 500 ms, a look at 499 ms finds nothing, while one
// at exactly 500 ms asks upstream 1, since a start counts as due once now is no longer before it.
// With 700, 0 and 500 ms, a look at 800 ms gives 0 1 2: list order, not order of delay.
TEST(UpstreamRace, StartsAndAnswers) {
  const std::vector<Case> cases = {
      {"one upstream answers",
       {0},
       true,
       {{Step::kDue, 0, 0, F::kOther, "ask 0", -1}, {Step::kAnswer, 0, 0, F::kOther, "deliver 0", -1}}},
      {"a twin at 0 ms and the plain address at 500 ms: each asked once, when due",
       {0, 500},
       true,
       {{Step::kDue, 0, 0, F::kOther, "ask 0", 500},
        {Step::kDue, 499, 0, F::kOther, "-", 500},
        {Step::kDue, 500, 0, F::kOther, "ask 1", -1},
        {Step::kDue, 600, 0, F::kOther, "-", -1},
        {Step::kAnswer, 0, 1, F::kOther, "deliver 1", -1}}},
      {"a late first look asks every upstream due by then, in order",
       {700, 0, 500},
       true,
       {{Step::kDue, 800, 0, F::kOther, "ask 0 1 2", -1}}},
      {"the first answer wins: nothing after it counts or falls due",
       {0, 0, 500},
       true,
       {{Step::kDue, 0, 0, F::kOther, "ask 0 1", 500},
        {Step::kAnswer, 0, 1, F::kOther, "deliver 1", -1},
        {Step::kAnswer, 0, 0, F::kOther, "-", -1},
        {Step::kFail, 10, 0, F::kServFail, "-", -1},
        {Step::kDue, 500, 0, F::kOther, "-", -1},
        {Step::kEnd, 0, 0, F::kOther, "-", -1}}},
      {"an answer beats an earlier failure",
       {0, 0},
       true,
       {{Step::kDue, 0, 0, F::kOther, "ask 0 1", -1},
        {Step::kFail, 5, 0, F::kServFail, "-", 2000},
        {Step::kAnswer, 0, 1, F::kOther, "deliver 1", -1}}},
  };
  for (const Case& c : cases) Play(c);
}

// Covers which error is sent when all upstreams fail. In the case with two REFUSED, upstream 2
// fails first and is kept when 0 is also refused; the SERVFAIL of 1 then takes its place. That
// third error makes the count equal the number of upstreams, so the failure goes at 3 ms without
// waiting for the wake at 2000.
TEST(UpstreamRace, FailuresAndTheFirstErrorRule) {
  const std::vector<Case> cases = {
      {"one REFUSED: its message",
       {0},
       true,
       {{Step::kDue, 0, 0, F::kOther, "ask 0", -1},
        {Step::kFail, 1, 0, F::kRefused, "send failure of 0, mark failing if undelivered", -1}}},
      {"REFUSED then SERVFAIL: the SERVFAIL",
       {0, 0},
       false,
       {{Step::kDue, 0, 0, F::kOther, "ask 0 1", -1},
        {Step::kFail, 1, 0, F::kRefused, "-", 2000},
        {Step::kFail, 2, 1, F::kServFail, "send failure of 1", -1}}},
      {"SERVFAIL then REFUSED: the SERVFAIL",
       {0, 0},
       false,
       {{Step::kDue, 0, 0, F::kOther, "ask 0 1", -1},
        {Step::kFail, 1, 0, F::kServFail, "-", 2000},
        {Step::kFail, 2, 1, F::kRefused, "send failure of 0", -1}}},
      {"REFUSED then a network error: a SERVFAIL is synthesised",
       {0, 0},
       false,
       {{Step::kDue, 0, 0, F::kOther, "ask 0 1", -1},
        {Step::kFail, 1, 0, F::kRefused, "-", 2000},
        {Step::kFail, 2, 1, F::kOther, "synthesize for 1", -1}}},
      {"a network error then REFUSED: the network error stays first",
       {0, 0},
       false,
       {{Step::kDue, 0, 0, F::kOther, "ask 0 1", -1},
        {Step::kFail, 1, 0, F::kOther, "-", -1},
        {Step::kFail, 2, 1, F::kRefused, "synthesize for 0", -1}}},
      {"REFUSED, REFUSED, SERVFAIL: the SERVFAIL replaces the first REFUSED",
       {0, 0, 0},
       false,
       {{Step::kDue, 0, 0, F::kOther, "ask 0 1 2", -1},
        {Step::kFail, 1, 2, F::kRefused, "-", 2000},
        {Step::kFail, 2, 0, F::kRefused, "-", 2000},
        {Step::kFail, 3, 1, F::kServFail, "send failure of 1", -1}}},
      {"every upstream fails with network errors: the first one's SERVFAIL is synthesised",
       {0, 500},
       true,
       {{Step::kDue, 0, 0, F::kOther, "ask 0", 500},
        {Step::kFail, 10, 0, F::kOther, "-", 500},
        {Step::kDue, 500, 0, F::kOther, "ask 1", -1},
        {Step::kFail, 600, 1, F::kOther, "synthesize for 0, mark failing if undelivered", -1}}},
  };
  for (const Case& c : cases) Play(c);
}

// Covers when the grace starts and ends. With delays of 0 and 700 ms, a REFUSED at 100 ms sets the
// end to 2700, yet the next wake stays 700 until upstream 1 has been asked. In the case of a
// network error and then a SERVFAIL, the SERVFAIL starts the grace, but the network error came
// first, so the failure is synthesised for upstream 0. The third upstream there never reports,
// which keeps the race open until the wake.
TEST(UpstreamRace, Grace) {
  const std::vector<Case> cases = {
      {"a SERVFAIL 500 ms in: the grace ends 2.5 s after the start",
       {0, 500},
       true,
       {{Step::kDue, 0, 0, F::kOther, "ask 0", 500},
        {Step::kDue, 500, 0, F::kOther, "ask 1", -1},
        {Step::kFail, 500, 1, F::kServFail, "-", 2500},
        {Step::kWake, 2499, 0, F::kOther, "-", 2500},
        {Step::kWake, 2500, 0, F::kOther, "send failure of 1, mark failing if undelivered", -1}}},
      {"an answer within the grace wins",
       {0, 500},
       true,
       {{Step::kDue, 0, 0, F::kOther, "ask 0", 500},
        {Step::kDue, 500, 0, F::kOther, "ask 1", -1},
        {Step::kFail, 500, 1, F::kServFail, "-", 2500},
        {Step::kAnswer, 0, 0, F::kOther, "deliver 0", -1}}},
      {"a REFUSED before the last start: the grace counts from the last start delay",
       {0, 700},
       true,
       {{Step::kDue, 0, 0, F::kOther, "ask 0", 700},
        {Step::kFail, 100, 0, F::kRefused, "-", 700},
        {Step::kDue, 700, 0, F::kOther, "ask 1", 2700},
        {Step::kWake, 2700, 0, F::kOther, "send failure of 0, mark failing if undelivered", -1}}},
      {"a SERVFAIL after the grace would have ended: the failure goes at the next wake",
       {0, 0, 0},
       false,
       {{Step::kDue, 0, 0, F::kOther, "ask 0 1 2", -1},
        {Step::kFail, 3000, 0, F::kServFail, "-", 3000},
        {Step::kWake, 3000, 0, F::kOther, "send failure of 0", -1}}},
      {"a network error starts no grace, a later SERVFAIL does, once",
       {0, 0, 0},
       false,
       {{Step::kDue, 0, 0, F::kOther, "ask 0 1 2", -1},
        {Step::kFail, 100, 0, F::kOther, "-", -1},
        {Step::kFail, 1000, 1, F::kServFail, "-", 2000},
        {Step::kWake, 2000, 0, F::kOther, "synthesize for 0", -1}}},
      {"a wake before any grace decides nothing",
       {0, 0},
       false,
       {{Step::kDue, 0, 0, F::kOther, "ask 0 1", -1}, {Step::kWake, 5000, 0, F::kOther, "-", -1}}},
  };
  for (const Case& c : cases) Play(c);
}

// Covers Ended. The forwarder is marked failing only when no error came and acceptDNS is true; the
// first three cases change one of these at a time. The last two go on after the end to show that
// neither a pending start nor a running grace outlives it.
TEST(UpstreamRace, ContextEnds) {
  const std::vector<Case> cases = {
      {"no error, with the network's DNS: failed waiting, marked failing",
       {0},
       true,
       {{Step::kDue, 0, 0, F::kOther, "ask 0", -1}, {Step::kEnd, 0, 0, F::kOther, "expired, mark failing", -1}}},
      {"no error, without the network's DNS: not marked",
       {0},
       false,
       {{Step::kDue, 0, 0, F::kOther, "ask 0", -1}, {Step::kEnd, 0, 0, F::kOther, "expired", -1}}},
      {"after an error: the first error, not marked",
       {0, 0},
       true,
       {{Step::kDue, 0, 0, F::kOther, "ask 0 1", -1},
        {Step::kFail, 1, 1, F::kOther, "-", -1},
        {Step::kEnd, 0, 0, F::kOther, "expired with error of 1", -1}}},
      {"before a delayed upstream was asked: nothing more falls due",
       {0, 500},
       true,
       {{Step::kDue, 0, 0, F::kOther, "ask 0", 500},
        {Step::kEnd, 0, 0, F::kOther, "expired, mark failing", -1},
        {Step::kDue, 500, 0, F::kOther, "-", -1}}},
      {"during the grace: the first error",
       {0, 0},
       false,
       {{Step::kDue, 0, 0, F::kOther, "ask 0 1", -1},
        {Step::kFail, 1, 0, F::kRefused, "-", 2000},
        {Step::kEnd, 0, 0, F::kOther, "expired with error of 0", -1},
        {Step::kWake, 2000, 0, F::kOther, "-", -1}}},
  };
  for (const Case& c : cases) Play(c);
}

TEST(UpstreamRace, GraceLength) {
  // The driver's grace hook reads it: the largest delay plus 2 s, less the
  // time gone, never below 0.
  const platform::Time start = platform::Time::FromUnix(1000);
  const std::vector<platform::Duration> delays = {platform::Duration(), 500 * Millisecond, 700 * Millisecond};
  upstreamRace race(delays, false, start);
  (void)race.Due(start.Add(700 * Millisecond));
  // All three upstreams have been asked but none has failed, so no grace exists yet.
  EXPECT_FALSE(race.grace());
  (void)race.Failed(2, F::kServFail, start.Add(900 * Millisecond));
  // ASSERT stops the test here if the grace is missing, as the next line dereferences it.
  ASSERT_TRUE(race.grace());
  // The end is 700 + 2000 = 2700 ms after the start, and the failure came at 900 ms, which leaves
  // 1800.
  EXPECT_EQ(*race.grace(), 1800 * Millisecond);
  // A second failure leaves the grace as it was.
  (void)race.Failed(1, F::kServFail, start.Add(1000 * Millisecond));
  // Worked out afresh at 1000 ms it would be 1700; Failed skips that once graceEnd_ is set.
  EXPECT_EQ(*race.grace(), 1800 * Millisecond);
  // Two of three upstreams have failed, so upstream 0 can still answer.
  EXPECT_FALSE(race.over());
}

}  // namespace
}  // namespace vd::dns::resolver
