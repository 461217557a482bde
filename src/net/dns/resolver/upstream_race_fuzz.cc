// Drives upstreamRace through arbitrary orders of events, as a driver may
// see them: the first bytes give the upstreams' start delays and whether
// the network's DNS is in use; each later byte is one event (time passing
// and a wake, an upstream that was asked answering or failing, the
// context's end). Whatever the order, the race must ask each upstream once
// and never before its delay, decide once, decide only what the events
// allow (the failure of the first error as the first-error rule picks it,
// sent once every upstream failed or the grace is over), and want no wake
// that is already past or none while something still waits for a time.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "net/dns/resolver/upstream_race.h"

namespace {

using vd::dns::resolver::upstreamRace;
using vd::platform::Duration;
using vd::platform::Millisecond;
using vd::platform::Time;
using D = upstreamRace::Decision;
using F = upstreamRace::Failure;

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t n = 1 + data[0] % 4;
  const bool accept_dns = (data[0] & 0x80) != 0;
  if (size < 1 + n) return 0;
  std::vector<Duration> delays;
  for (size_t i = 0; i < n; ++i) delays.push_back(static_cast<int>(data[1 + i] % 8) * 100 * Millisecond);
  const Time start = Time::FromUnix(1000);
  upstreamRace race(delays, accept_dns, start);

  Time now = start;
  Time last_start = start;
  for (Duration d : delays) {
    if (last_start.Before(start.Add(d))) last_start = start.Add(d);
  }
  std::vector<bool> asked(n, false), reported(n, false);
  size_t errors = 0;
  std::optional<size_t> first;        // the first error of all
  std::optional<size_t> first_other;  // the first that is no REFUSED
  std::vector<F> kinds(n, F::kOther);
  std::optional<Time> grace_end;
  bool decided = false;

  auto check_failure = [&](const D& d) {
    const std::optional<size_t> want = first_other ? first_other : first;
    Check(want.has_value() && d.upstream == *want);
    Check(d.synthesize == (kinds[*want] == F::kOther));
    Check(d.markFailingIfUndelivered == accept_dns);
  };
  auto take = [&](const D& d) {
    if (d.kind == D::kNone) return;
    Check(!decided);
    decided = true;
  };
  auto due = [&] {
    for (size_t i : race.Due(now)) {
      Check(i < n && !asked[i] && !decided && !now.Before(start.Add(delays[i])));
      asked[i] = true;
    }
    // Everything due was asked.
    for (size_t i = 0; i < n && !decided; ++i) Check(asked[i] || now.Before(start.Add(delays[i])));
  };

  due();
  for (size_t k = 1 + n; k < size; ++k) {
    const uint8_t b = data[k];
    const size_t i = (b >> 2) % n;
    switch (b & 3) {
      case 0: {  // time passes to the next wake or a little, then a wake
        const std::optional<Time> next = race.nextWake();
        now = next && (b & 0x40) ? *next : now.Add(static_cast<int>(b >> 4) * 50 * Millisecond);
        due();
        const D d = race.Wake(now);
        if (d.kind != D::kNone) {
          Check(d.kind == D::kSendFailure && grace_end && !now.Before(*grace_end));
          check_failure(d);
        } else {
          Check(decided || !grace_end || now.Before(*grace_end));
        }
        take(d);
        break;
      }
      case 1: {  // an asked upstream answers
        if (!asked[i] || reported[i]) break;
        reported[i] = true;
        const D d = race.Answered(i);
        Check(decided ? d.kind == D::kNone : (d.kind == D::kDeliver && d.upstream == i));
        take(d);
        break;
      }
      case 2: {  // an asked upstream fails
        if (!asked[i] || reported[i]) break;
        reported[i] = true;
        const F f = static_cast<F>((b >> 4) % 3);
        const bool was_decided = decided;
        if (!was_decided) {
          kinds[i] = f;
          ++errors;
          if (!first) first = i;
          if (!first_other && f != F::kRefused) first_other = i;
          if (!grace_end && f != F::kOther && errors < n) {
            grace_end = last_start.Add(2000 * Millisecond);
            if (grace_end->Before(now)) grace_end = now;
          }
        }
        const D d = race.Failed(i, f, now);
        if (was_decided) {
          Check(d.kind == D::kNone);
        } else if (errors == n) {
          Check(d.kind == D::kSendFailure);
          check_failure(d);
        } else {
          Check(d.kind == D::kNone);
        }
        take(d);
        break;
      }
      default: {  // the context ends
        const bool was_decided = decided;
        const D d = race.Ended();
        if (was_decided) {
          Check(d.kind == D::kNone);
        } else {
          Check(d.kind == D::kExpired && d.gotError == (errors > 0));
          Check(!d.gotError || d.upstream == (first_other ? *first_other : *first));
          Check(d.markFailing == (!d.gotError && accept_dns));
        }
        take(d);
        break;
      }
    }
    Check(race.over() == decided);
    const std::optional<Time> next = race.nextWake();
    if (decided) {
      Check(!next && race.Due(now.Add(3600 * 1000 * Millisecond)).empty());
      continue;
    }
    // The next wake is the earliest of what waits for a time.
    std::optional<Time> want = grace_end;
    for (size_t u = 0; u < n; ++u) {
      if (!asked[u] && (!want || start.Add(delays[u]).Before(*want))) want = start.Add(delays[u]);
    }
    Check(next == want);
    Check(!next || !next->Before(now));
  }
  return 0;
}
