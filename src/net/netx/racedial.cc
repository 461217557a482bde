#include <optional>

#include "net/netx/netx.h"
#include "platform/chan/chan.h"
#include "platform/chan/select.h"
#include "platform/task/task.h"

namespace vd::netx {

using platform::Chan;
using platform::OnEvent;
using platform::OnRecv;
using platform::OnSend;
using platform::Select;

std::vector<AddrPort> RaceOrder(const std::vector<AddrPort>& addrs) {
  std::vector<AddrPort> v6, v4, out;
  for (const AddrPort& a : addrs) (a.Address().Is6() ? v6 : v4).push_back(a);
  out.reserve(addrs.size());
  for (size_t i = 0; i < v6.size() || i < v4.size(); i++) {
    if (i < v6.size()) out.push_back(v6[i]);
    if (i < v4.size()) out.push_back(v4[i]);
  }
  return out;
}

Result<ConnPtr> RaceDial(const Context& parent, const std::vector<AddrPort>& addrs, const DialFunc& dial,
                         Duration stagger, const vdtime::Clock& clock) {
  auto derived = platform::WithCancel(parent);
  const Context ctx = derived.first;
  const platform::CancelFunc cancel = derived.second;
  const std::vector<AddrPort> order = RaceOrder(addrs);
  Chan<Result<ConnPtr>> results;  // unbuffered: an attempt hands over only to the collector
  Chan<bool> failed(1);           // lets the launcher start the next attempt at once
  platform::WaitGroup tasks;

  auto attempt = [&, ctx = ctx](const AddrPort& a) {
    Result<ConnPtr> r = dial(ctx, "tcp", a.String());
    const bool ok = r.ok();
    // Not taken before the race ends: the result (and any connection in it)
    // is dropped here, which closes the connection.
    Select(OnSend(results, std::move(r)), OnEvent(ctx.Done()));
    // The collector, always waiting, has taken a failure by now, so the next
    // attempt starts at once and failures are counted in the order they came.
    if (!ok) (void)failed.TrySend(true);  // a full slot already says the same
  };
  tasks.Go([&, ctx = ctx] {
    for (size_t i = 0; i < order.size(); i++) {
      if (i > 0) {
        auto [timer, fired] = clock.NewTimer(stagger);
        bool ended = false;
        Select(OnRecv(fired), OnRecv(failed), OnEvent(ctx.Done(), [&] { ended = true; }));
        timer->Stop();
        if (ended) return;
      }
      tasks.Go([&attempt, a = order[i]] { attempt(a); });
    }
  });

  Result<ConnPtr> out = platform::NewError("race dial: no result");
  Error first;
  size_t failures = 0;
  for (bool done = false; !done;) {
    Select(OnRecv(results,
                  [&](std::optional<Result<ConnPtr>>&& r) {
                    if (r->ok()) {
                      out = std::move(*r);
                      done = true;
                      return;
                    }
                    if (!first) first = r->error();
                    if (++failures == order.size()) {
                      out = first;
                      done = true;
                    }
                  }),
           OnEvent(ctx.Done(), [&] {
             out = ctx.Err();
             done = true;
           }));
  }
  cancel();
  tasks.Wait();
  return out;
}

}  // namespace vd::netx
