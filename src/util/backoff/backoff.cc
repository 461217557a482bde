/*
 * Turns the current run of failures into a delay and blocks until the timer fires or the context
 * ends, whichever comes first.
 */
#include "util/backoff/backoff.h"

#include <algorithm>

#include "platform/chan/select.h"
#include "util/rands/rands.h"

namespace vd::backoff {

using platform::Duration;

Option WithInitialBackoff(Duration d) {
  return [d](Backoff& b) {
    if (d > Duration()) b.initial_backoff_ = d;
  };
}

Backoff::Backoff(std::string name, logger::Logf logf, Duration max_backoff, std::vector<Option> opts)
    : max_backoff_(max_backoff), name_(std::move(name)), logf_(std::move(logf)) {
  // Runs after the members are initialised, so an option can replace the default unit.
  for (const Option& o : opts) o(*this);
}

void Backoff::BackOff(const platform::Context& ctx, const platform::Error& err) {
  if (!err) {
    n_ = 0;
    return;
  }
  // Comes before the count, so a call with an ended context does not lengthen later delays.
  if (ctx.Err()) return;
  ++n_;
  // n² × unit in floating point, so a long run of failures cannot overflow.
  const double grown = static_cast<double>(n_) * static_cast<double>(n_) *
                       static_cast<double>(initial_backoff_.Nanoseconds());
  // With a 1 s unit and a 30 s maximum, the sixth failure gives 36 s and is cut to 30 s. Capping
  // before the conversion to int64_t keeps huge values out of it.
  const double base = std::min(grown, static_cast<double>(max_backoff_.Nanoseconds()));
  // Keeps the top 53 bits, which a double holds exactly, so u is in [0, 1) and cannot round up to
  // 1.
  const double u = static_cast<double>(rands::Uint64() >> 11) / static_cast<double>(uint64_t{1} << 53);
  // The spread follows the cap, so a delay may exceed the maximum: 30 s becomes anything from 15 s
  // to just under 45 s.
  const Duration delay(static_cast<int64_t>(base * (0.5 + u)));
  if (delay >= LogLongerThan) logf_("%s: [v1] backoff: %d msec", name_, delay.Milliseconds());
  auto [timer, fired] = Clock.NewTimer(delay);
  bool ended = false;
  platform::Select(platform::OnRecv(fired), platform::OnEvent(ctx.Done(), [&] { ended = true; }));
  // The timer is still pending when the context ended the wait, and would otherwise stay with the
  // clock.
  if (ended) timer->Stop();
}

}  // namespace vd::backoff
