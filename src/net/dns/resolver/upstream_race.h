// upstreamRace: what one forwarded query does with its upstream resolvers,
// decided without I/O, tasks or a clock. The forwarder's driver
// (forwardWithDestChan) tells it what happened and when (an upstream's
// answer or error, a wake at the time nextWake gave, the end of the query's
// context) and carries out what it answers: ask upstream i, deliver an
// answer, send the failure (an upstream's own SERVFAIL or REFUSED message,
// or a synthesised SERVFAIL), mark the forwarder failing.
//
// The rules: upstream i is asked once its start delay has passed since the
// start; the first answer wins; every error counts, and when every upstream
// has failed the failure goes at once. The failure sent is that of the first
// error, except that a REFUSED gives way to the first later error of another
// kind. After an upstream's SERVFAIL or REFUSED the others get until the
// largest start delay plus 2 s after the start (the grace; at least until
// now); then the failure goes. When the query's context ends first, the
// query fails with the first error if one came; with none, it failed
// waiting, and the forwarder is marked failing when the network's DNS
// settings are in use (acceptDNS), as it is when a failure could not be
// queued before the end.
//
// Once a decision other than kNone is made the race is over: later events
// decide nothing and nothing more is due. Not thread-safe: the driver owns
// it.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "platform/time/time.h"

namespace vd::dns::resolver {

class upstreamRace {
 public:
  // An upstream's error as the race sees it: an upstream's SERVFAIL or
  // REFUSED answer (an rcodeResponseError), or anything else.
  enum class Failure { kOther, kServFail, kRefused };

  struct Decision {
    enum Kind {
      kNone,         // nothing to do yet
      kDeliver,      // deliver `upstream`'s answer
      kSendFailure,  // send the failure of `upstream`'s error
      kExpired,      // the context ended: the query fails
    };
    Kind kind = kNone;
    // kDeliver: whose answer. kSendFailure, and kExpired with gotError:
    // whose error is the first.
    size_t upstream = 0;
    // kSendFailure: the first error carries no upstream message, so a
    // SERVFAIL is synthesised.
    bool synthesize = false;
    // kExpired: whether an error had come (the query then fails with it).
    bool gotError = false;
    // kExpired: mark the forwarder failing now.
    bool markFailing = false;
    // kSendFailure: mark the forwarder failing if the failure cannot be
    // queued before the context ends.
    bool markFailingIfUndelivered = false;
  };

  // One start delay per upstream, in list order.
  upstreamRace(std::span<const platform::Duration> delays, bool acceptDNS, platform::Time start);

  // The upstreams to ask now: those whose delay has passed by now and that
  // were not asked yet, in list order (each is returned once).
  std::vector<size_t> Due(platform::Time now);
  // Upstream i (one that was asked) answered, or failed with f at now.
  Decision Answered(size_t i);
  Decision Failed(size_t i, Failure f, platform::Time now);
  // The wake nextWake asked for (or any later one): the end of the grace.
  // Upstreams that fell due are taken with Due.
  Decision Wake(platform::Time now);
  // The query's context ended.
  Decision Ended();

  // When the driver must call Due or Wake next: the earliest start delay
  // not yet asked for and the end of the grace; none once over (or when
  // nothing waits for a time).
  std::optional<platform::Time> nextWake() const;
  // How long the grace runs, once an upstream's SERVFAIL or REFUSED has
  // started it.
  std::optional<platform::Duration> grace() const { return grace_; }
  bool over() const { return over_; }

 private:
  Decision decide(Decision d);
  Decision sendFailure();

  // Each upstream's start: the first one inline, so that the usual query
  // (one upstream) allocates nothing for it, the others in one allocation.
  struct upstream {
    platform::Time at;  // when it is asked
    bool asked = false;
  };
  upstream& due(size_t i) { return i == 0 ? first_ : others_[i - 1]; }
  const upstream& due(size_t i) const { return i == 0 ? first_ : others_[i - 1]; }
  upstream first_;
  std::vector<upstream> others_;
  size_t upstreams_ = 0;
  const bool acceptDNS_;
  platform::Time lastStart_;  // the largest start delay after the start
  size_t errors_ = 0;
  std::optional<size_t> firstErr_;
  Failure firstKind_ = Failure::kOther;
  std::optional<platform::Time> graceEnd_;
  std::optional<platform::Duration> grace_;
  bool over_ = false;
};

}  // namespace vd::dns::resolver
