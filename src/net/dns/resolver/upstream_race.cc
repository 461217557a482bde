/*
 * Decides, from events and times passed in as arguments, which upstreams to ask and how one query
 * ends. The constructor turns the delays into absolute start times, which Due hands out once each.
 * Answered, Failed, Wake and Ended can each end the race through decide, which sets over_; from
 * then on calls yield nothing. Failed also keeps the first error and may start the grace, whose
 * end Wake checks and nextWake weighs against the starts still to come.
 */
#include "net/dns/resolver/upstream_race.h"

namespace vd::dns::resolver {

namespace {
// After an upstream's SERVFAIL or REFUSED, how long past the last start
// delay the others still get to answer.
constexpr platform::Duration kFailureGrace = 2 * platform::Second;

platform::Time Later(platform::Time a, platform::Time b) { return a.Before(b) ? b : a; }
}  // namespace

upstreamRace::upstreamRace(std::span<const platform::Duration> delays, bool acceptDNS, platform::Time start)
    : acceptDNS_(acceptDNS), lastStart_(start) {
  upstreams_ = delays.size();
  if (upstreams_ > 1) others_.resize(upstreams_ - 1);
  for (size_t i = 0; i < upstreams_; ++i) {
    due(i).at = start.Add(delays[i]);
    lastStart_ = Later(lastStart_, due(i).at);
  }
}

std::vector<size_t> upstreamRace::Due(platform::Time now) {
  std::vector<size_t> out;
  if (over_) return out;
  for (size_t i = 0; i < upstreams_; ++i) {
    if (!due(i).asked && !now.Before(due(i).at)) {
      due(i).asked = true;
      out.push_back(i);
    }
  }
  return out;
}

upstreamRace::Decision upstreamRace::decide(Decision d) {
  over_ = true;
  return d;
}

upstreamRace::Decision upstreamRace::sendFailure() {
  Decision d;
  d.kind = Decision::kSendFailure;
  // Dereferenced unchecked: Failed has set it before either caller gets here, since Wake needs
  // graceEnd_, which only Failed sets.
  d.upstream = *firstErr_;
  d.synthesize = firstKind_ == Failure::kOther;
  d.markFailingIfUndelivered = acceptDNS_;
  return decide(d);
}

upstreamRace::Decision upstreamRace::Answered(size_t i) {
  if (over_) return {};
  Decision d;
  d.kind = Decision::kDeliver;
  d.upstream = i;
  return decide(d);
}

upstreamRace::Decision upstreamRace::Failed(size_t i, Failure f, platform::Time now) {
  if (over_) return {};
  // The first error stays, unless it was a REFUSED and this one is not.
  if (!firstErr_ || (firstKind_ == Failure::kRefused && f != Failure::kRefused)) {
    firstErr_ = i;
    firstKind_ = f;
  }
  // Tested before the grace, so a lone upstream's REFUSED is sent at once.
  if (++errors_ == upstreams_) return sendFailure();
  if (!graceEnd_ && f != Failure::kOther) {
    // With a last start of 700 ms, a SERVFAIL at 100 ms ends the grace at 2700 ms; one at 3000 ms
    // ends it at 3000 ms, for the next Wake to act on.
    graceEnd_ = Later(now, lastStart_.Add(kFailureGrace));
    grace_ = graceEnd_->Sub(now);
  }
  return {};
}

upstreamRace::Decision upstreamRace::Wake(platform::Time now) {
  if (over_ || !graceEnd_ || now.Before(*graceEnd_)) return {};
  return sendFailure();
}

upstreamRace::Decision upstreamRace::Ended() {
  if (over_) return {};
  Decision d;
  d.kind = Decision::kExpired;
  d.gotError = firstErr_.has_value();
  d.upstream = firstErr_.value_or(0);
  d.markFailing = !d.gotError && acceptDNS_;
  return decide(d);
}

std::optional<platform::Time> upstreamRace::nextWake() const {
  if (over_) return std::nullopt;
  std::optional<platform::Time> next = graceEnd_;
  for (size_t i = 0; i < upstreams_; ++i) {
    if (!due(i).asked && (!next || due(i).at.Before(*next))) next = due(i).at;
  }
  return next;
}

}  // namespace vd::dns::resolver
