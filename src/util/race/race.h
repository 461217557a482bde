// Race: runs a primary function and, after a delay or as soon as the primary
// fails, a fallback; the first success wins.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "platform/chan/chan.h"
#include "platform/chan/event.h"
#include "platform/chan/select.h"
#include "platform/context/context.h"
#include "platform/error/error.h"
#include "platform/task/task.h"
#include "platform/time/time.h"
#include "vdtime/clock.h"

namespace vd::race {

template <class T>
class Race {
 public:
  using Func = std::function<std::pair<T, platform::Error>(const platform::Context&)>;

  // The fallback's delay runs on clock (the real clock when null).
  Race(platform::Duration d, Func primary, Func fallback, std::shared_ptr<const vdtime::Clock> clock = nullptr)
      : d_(d), func1_(std::move(primary)), func2_(std::move(fallback)), clock_(std::move(clock)) {}

  // Runs the race under a child of ctx. Returns the first success; when both
  // fail, T{} and the two errors joined in arrival order. The loser is not
  // awaited: it sees its context cancelled, and its result is discarded.
  std::pair<T, platform::Error> Start(const platform::Context& ctx) const {
    struct Outcome {
      int ty;  // 0: primary, 1: fallback
      T res;
      platform::Error err;
    };
    auto [c, cancel] = platform::WithCancel(ctx);
    // Room for both results, so neither side ever blocks delivering.
    platform::Chan<Outcome> results(2);
    auto start_fallback = std::make_shared<platform::Event>();

    platform::Go([c = c, results, f = func1_] {
      auto [v, err] = f(c);
      results.Send(Outcome{0, std::move(v), std::move(err)});
    });
    platform::Go([c = c, results, f = func2_, d = d_, start_fallback, clock = clock_] {
      // No delay: the fallback starts at once, without waiting for a timer.
      if (d > platform::Duration()) {
        auto [timer, fired] = vdtime::DefaultClock(clock).NewTimer(d);
        platform::Select(platform::OnRecv(fired), platform::OnEvent(*start_fallback), platform::OnEvent(c.Done()));
        timer->Stop();
      }
      // Whichever woke us, an ended context means the fallback never runs.
      if (c.Err()) {
        results.Send(Outcome{1, T{}, c.Err()});
        return;
      }
      auto [v, err] = f(c);
      results.Send(Outcome{1, std::move(v), std::move(err)});
    });

    std::vector<platform::Error> errs;
    for (int i = 0; i < 2; ++i) {
      std::optional<Outcome> r = results.Recv();
      if (!r->err) {
        cancel();
        return {std::move(r->res), platform::Error()};
      }
      errs.push_back(r->err);
      if (r->ty == 0) start_fallback->Set();
    }
    cancel();
    return {T{}, platform::Join(std::move(errs))};
  }

 private:
  const platform::Duration d_;
  const Func func1_;
  const Func func2_;
  const std::shared_ptr<const vdtime::Clock> clock_;
};

}  // namespace vd::race
