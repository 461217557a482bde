// The state of one running check, shared by the check's tasks, the answer
// handlers and the fallback measurements. Internal to the probe.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "net/netcheck/builder.h"
#include "net/netcheck/netcheck.h"
#include "net/netcheck/plan.h"
#include "net/stun/stun.h"
#include "platform/chan/chan.h"
#include "platform/context/context.h"
#include "platform/sync/mutex.h"
#include "platform/task/task.h"
#include "util/clientmetric/clientmetric.h"

namespace vd::netcheck {

// The probe's client metrics, created on first use.
struct Metrics {
  clientmetric::Metric* report;
  clientmetric::Metric* report_full;
  clientmetric::Metric* report_error;
  clientmetric::Metric* stun_send_ipv4;
  clientmetric::Metric* stun_send_ipv6;
  clientmetric::Metric* stun_recv_ipv4;
  clientmetric::Metric* stun_recv_ipv6;
  clientmetric::Metric* https_measure;
};
const Metrics& M();

// Cancels a context when the scope that made it ends.
struct cancelOnReturn {
  platform::CancelFunc f;
  ~cancelOnReturn() { f(); }
};

// Counts a plan's entries down as they end.
struct Countdown;

struct reportState {
  reportState(Client* c, Time start, const GetReportOpts* opts, bool incremental, size_t enough,
              std::shared_ptr<const veldcfg::DERPMap> dm, Context ctx)
      : c(c), start(start), opts(opts ? *opts : GetReportOpts()), incremental(incremental), dm(std::move(dm)),
        ctx(std::move(ctx)), b(incremental, enough) {}

  // Starts the plan's entries and probes on tasks counted in tasks.
  void runPlan(const probePlan& plan, const std::shared_ptr<Countdown>& countdown);
  void runProbe(const Context& entry, const probe& p, const platform::CancelFunc& cancel_entry);
  void addNodeLatency(DERPRegionID region, const AddrPort& mapped, Duration d) EXCLUDES(mu);

  Client* const c;
  const Time start;
  const GetReportOpts opts;
  const bool incremental;
  const std::shared_ptr<const veldcfg::DERPMap> dm;
  // The check's context (5 s bound).
  const Context ctx;
  // Enough regions answered.
  const platform::Chan<bool> stopProbeCh{1};
  // Every task the check started.
  platform::WaitGroup tasks;

  platform::Mutex mu;
  reportBuilder b GUARDED_BY(mu);
  std::map<stun::TxID, std::function<void(const AddrPort&)>> inFlight GUARDED_BY(mu);
  std::vector<std::shared_ptr<vdtime::TimerController>> timers GUARDED_BY(mu);
};

}  // namespace vd::netcheck
