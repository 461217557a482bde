// The diagnostics routes: a bug report that writes a block of diagnostic
// lines into the node's log (and can stay open as a recording), a live
// stream of the log uploader's lines, a dump of every task's stack, the
// client and user metrics, counters that front ends create, runtime
// profiles, and the effective system policy of a scope.

#include <map>
#include <memory>
#include <string>
#include <utility>

#include "envknob/envknob.h"
#include "hostinfo/hostinfo.h"
#include "ipn/ipnlocal/c2n.h"
#include "ipn/ipnlocal/local.h"
#include "ipn/ipnlocal/node_backend.h"
#include "ipn/localapi/localapi.h"
#include "ipn/localapi/routes.h"
#include "platform/chan/select.h"
#include "platform/fmt/fmt.h"
#include "platform/http/body.h"
#include "platform/json/json.h"
#include "platform/json/value.h"
#include "platform/stackdump/stackdump.h"
#include "platform/strings/strings.h"
#include "platform/sync/mutex.h"
#include "platform/timer/timer.h"
#include "types/logger/json.h"
#include "types/netmap/netmap.h"
#include "util/clientmetric/clientmetric.h"
#include "util/osdiag/osdiag.h"
#include "util/rands/rands.h"
#include "util/syspolicy/rsop/rsop.h"
#include "util/syspolicy/setting/policy_scope.h"
#include "util/syspolicy/setting/snapshot.h"
#include "vdd/vdd.h"
#include "veldcfg/node.h"
#include "vka/sig.h"

namespace vd::localapi {

namespace {

namespace json = platform::json;
using http::Request;
using http::ResponseWriter;

// ---- "bugreport"

// The route's log function; lines go nowhere without one.
logger::Logf logfOf(const Handler& h) { return h.logf ? h.logf : logger::DiscardLogf(); }

platform::Time now(const Handler& h) { return h.clock ? h.clock->Now() : h.b->Clock().Now(); }

// "BUG-<log ID>-<UTC time>Z-<16 hex digits>", or the fixed text of a node
// that logs nothing.
std::string bugReportMarker(const Handler& h) {
  if (envknob::NoLogsNoSupport()) return "BUG-NO-LOGS-NO-SUPPORT-this-node-has-had-its-logging-disabled";
  const platform::Time t = now(h).UTC();
  return platform::Sprintf("BUG-%s-%04d%02d%02d%02d%02d%02dZ-%s", h.backendLogID.String(), t.Year(), t.Month(),
                           t.Day(), t.Hour(), t.Minute(), t.Second(), rands::HexString(16));
}

void logBugReportBlock(Handler& h, const std::string& marker, const std::string& note) {
  const logger::Logf logf = logfOf(h);
  logf("user bugreport: %s", marker);
  if (!note.empty()) logf("user bugreport note: %s", note);
  logf("user bugreport hostinfo: %s", json::Marshal(hostinfo::New()));
  if (platform::Error err = h.b->HealthTracker().OverallError()) {
    logf("user bugreport health: %s", err.Message());
  } else {
    logf("user bugreport health: ok");
  }
  if (auto nm = h.b->currentNode()->NetMap()) {
    if (nm->SelfNode.valid()) {
      const veldcfg::Node* self = nm->SelfNode.get();
      logf("user bugreport node info: nodeid=%q stableid=%q expiry=%q", std::to_string(self->ID.v),
           self->StableID.String(), platform::FormatRFC3339(self->KeyExpiry));
    }
    logf("user bugreport public keys: machine=%q node=%q", nm->MachineKey.String(), nm->NodeKey.String());
  } else {
    logf("user bugreport netmap: no active netmap");
  }
  envknob::LogCurrent([&](const char* format, const auto&... args) {
    logf("user bugreport: %s", platform::Sprintf(format, args...));
  });
  osdiag::LogSupportInfo(logf, osdiag::SupportInfoReason::kBugReport);
  // The key authority's view of this node; the signature's text never holds
  // its signature bytes.
  if (const ipnstate::VeldnetLockStatus lock = h.b->VeldnetLockStatus(); lock.Enabled) {
    logger::JSON(logf, 1, "UserBugReportVeldnetLockStatus", lock);
    if (lock.NodeKeySignature && lock.NodeKeySignature->SigKind != vka::SigKind::SigInvalid) {
      logf("user bugreport veldnet lock signature: %s", lock.NodeKeySignature->String());
    }
  }
}

void serveBugReport(Handler& h, ResponseWriter& w, Request& r) {
  if (!h.PermitRead) return Error(w, "bugreport access denied", http::StatusForbidden);
  if (r.method != "POST") return Error(w, "only POST allowed", http::StatusMethodNotAllowed);
  const http::Values query = r.url.Query();
  const std::string marker = bugReportMarker(h);
  logBugReportBlock(h, marker, query.Get("note"));
  w.Header().Set("Content-Type", "text/plain");
  w.WriteHeader(http::StatusOK);
  (void)w.Write(marker + "\n");  // not flushed: a recording sends both lines together

  if (ParseBool(query.Get("record")).value_or(false)) {
    const logger::Logf logf = logfOf(h);
    std::vector<std::string> turned_on;
    for (const char* component : {"rozivodod"}) {
      if (h.b->GetComponentDebugLogging(component) != platform::Time()) continue;  // already on: left as it is
      if (platform::Error err = h.b->SetComponentDebugLogging(component, now(h).Add(12 * platform::Hour))) {
        logf("bugreport: error setting component %q logging: %v", std::string(component), err);
        continue;
      }
      turned_on.emplace_back(component);
    }
    metricBugReportRequests->Add(1);
    // The recording lasts until the caller sends a byte, ends its body or
    // goes away.
    uint8_t one[1];
    platform::io::IoResult rd = r.body ? r.body->Read(one) : platform::io::IoResult{0, platform::io::ErrEOF};
    if (rd.err && rd.err != platform::io::ErrEOF) logf("user bugreport: error reading body: %v", rd.err);
    const std::string end_marker = bugReportMarker(h);
    logf("user bugreport end: %s", end_marker);
    (void)w.Write(end_marker + "\n");  // the caller may have left
    for (const std::string& component : turned_on) {
      (void)h.b->SetComponentDebugLogging(component, platform::Time());  // off again; a failure was logged at start
    }
  }
  (void)h.b->TryFlushLogs();  // nothing to flush without an uploader
}

// ---- "logtap"

// The lines a tap holds while its reader is busy; more are lost.
constexpr size_t kLogTapLines = 16;

void serveLogTap(Handler& h, ResponseWriter& w, Request& r) {
  if (!h.PermitWrite) return Error(w, "logtap access denied", http::StatusForbidden);
  if (r.method != "GET") return Error(w, "GET required", http::StatusMethodNotAllowed);
  if (!w.CanFlush()) return Error(w, "streaming unsupported", http::StatusInternalServerError);
  (void)w.Write("{\"text\":\"[logtap connected]\\n\"}\n");
  if (w.Flush()) return;  // the caller left before the stream began
  platform::Chan<std::string> lines(kLogTapLines);
  const std::function<void()> remove = h.b->RegisterLogTap(lines);
  // Without an uploader no line can ever come: the stream is the greeting.
  if (!remove) return;
  // The caller's leaving shows at the next write; the uploader writes
  // lines all the time.
  for (bool open = true; open;) {
    platform::Select(platform::OnRecv(lines,
                                      [&](std::optional<std::string> line) {
                                        if (!line) {
                                          open = false;
                                          return;
                                        }
                                        if (w.Write(*line).err || w.Flush()) open = false;
                                      }),
                     platform::OnEvent(r.ctx.Done(), [&] { open = false; }));
  }
  remove();
}

// ---- "goroutines"

constexpr size_t kMaxStackDump = 2 << 20;

void serveGoroutines(Handler& h, ResponseWriter& w, Request&) {
  if (!h.PermitWrite) return Error(w, "goroutine dump access denied", http::StatusForbidden);
  std::string dump = platform::stackdump::DumpThreads();
  if (dump.size() > kMaxStackDump) dump.resize(kMaxStackDump);
  w.Header().Set("Content-Type", "text/plain");
  (void)w.Write(dump);  // the caller may have left
}

// ---- Metrics

void serveMetrics(Handler& h, ResponseWriter& w, Request&) {
  metricDebugMetricRequests->Add(1);
  if (!h.PermitWrite) return Error(w, "metric access denied", http::StatusForbidden);
  std::string page;
  clientmetric::WritePrometheusExpositionFormat(page);
  w.Header().Set("Content-Type", "text/plain");
  (void)w.Write(page);  // the caller may have left
}

void serveUserMetrics(Handler& h, ResponseWriter& w, Request& r) {
  metricUserMetricRequests->Add(1);
  h.b->Sys().UserMetricsRegistry().Handler(w, r);
}

struct metricUpdate {
  std::string Name;
  std::string Type;
  int64_t Value = 0;
  std::string Op;
  VD_JSON_RECORD(metricUpdate, (Name, "name"), (Type, "type"), (Value, "value"), (Op, "op"))
};

// The metrics that front ends created, by name: made once, published for
// the rest of the process, never removed.
struct uploadedMetrics {
  platform::Mutex mu;
  std::map<std::string, clientmetric::Metric*, std::less<>> byName GUARDED_BY(mu);
};

uploadedMetrics& uploaded() {
  static uploadedMetrics* const m = new uploadedMetrics;  // lives for the process
  return *m;
}

void serveUploadClientMetrics(Handler&, ResponseWriter& w, Request& r) {
  if (r.method != "POST") return Error(w, "unsupported method", http::StatusMethodNotAllowed);
  constexpr size_t kMaxBody = 1 << 20;
  auto body = http::ReadAll(*r.body, kMaxBody);
  json::List<metricUpdate> updates;
  if (!body.ok() || json::Unmarshal(*body, updates)) return Error(w, "invalid JSON body", http::StatusBadRequest);
  uploadedMetrics& m = uploaded();
  // One request's updates are applied in order, with no other upload in
  // between.
  platform::MutexLock lock(m.mu);
  for (const metricUpdate& u : updates) {
    auto it = m.byName.find(u.Name);
    clientmetric::Metric* metric = nullptr;
    if (it != m.byName.end()) {
      metric = it->second;  // used as made, whatever type this update names
    } else {
      if (clientmetric::HasPublished(u.Name)) {
        return Error(w, "Already have a metric named " + u.Name, http::StatusBadRequest);
      }
      clientmetric::Type typ;
      if (u.Type == "counter") {
        typ = clientmetric::Type::kCounter;
      } else if (u.Type == "gauge") {
        typ = clientmetric::Type::kGauge;
      } else {
        return Error(w, "Unknown metric type " + u.Type, http::StatusBadRequest);
      }
      // A name from outside is checked and the number of such metrics is
      // bounded: a refusal is the front end's error, never a stop.
      auto made = clientmetric::Default().TryNew(u.Name, typ);
      if (!made.ok()) return Error(w, made.error().Message(), http::StatusBadRequest);
      metric = *made;
      m.byName.emplace(u.Name, metric);
    }
    if (u.Op == "add" || u.Op.empty()) {
      metric->Add(u.Value);
    } else if (u.Op == "set") {
      metric->Set(u.Value);
    } else {
      return Error(w, "Unknown metric op " + u.Op, http::StatusBadRequest);
    }
  }
  w.Header().Set("Content-Type", "application/json");
  (void)w.Write("{}");  // the caller may have left
}

// ---- "pprof"

// A CPU profile without a sampling profiler in the runtime: every task's
// stack, taken every 50 ms for "seconds" (default 30, at most 60), counted by
// identical stack. Ends early when the caller goes away.
void writeStackSamples(ResponseWriter& w, Request& r) {
  int64_t secs = 30;
  if (const std::string v = Form(r).Get("seconds"); !v.empty()) {
    char* end = nullptr;
    const long long n = std::strtoll(v.c_str(), &end, 10);
    if (end == v.c_str() || *end != '\0' || n <= 0) return Error(w, "bad seconds", http::StatusBadRequest);
    secs = std::min<int64_t>(n, 60);
  }
  constexpr platform::Duration kEvery = 50 * platform::Millisecond;
  std::map<std::string, int64_t> counts;
  int64_t samples = 0;
  const platform::Time end = platform::Time::Now().Add(secs * platform::Second);
  while (platform::Time::Now().Before(end) && !r.ctx.Done().IsSet()) {
    const std::string dump = platform::stackdump::DumpThreads();
    samples++;
    // Threads are separated by blank lines; the header line names the
    // thread and is left out so that equal stacks of two threads count
    // together.
    size_t pos = 0;
    while (pos < dump.size()) {
      size_t blank = dump.find("\n\n", pos);
      if (blank == std::string::npos) blank = dump.size();
      std::string_view block(dump.data() + pos, blank - pos);
      const size_t nl = block.find('\n');
      if (nl != std::string_view::npos) counts[std::string(block.substr(nl + 1))]++;
      pos = blank + 2;
    }
    (void)r.ctx.Done().WaitFor(kEvery);  // paces the samples; the caller's end stops them
  }
  std::multimap<int64_t, const std::string*, std::greater<>> order;
  for (const auto& [stack, n] : counts) order.emplace(n, &stack);
  std::string out = platform::Sprintf("samples: %d every %v\n", samples, kEvery);
  for (const auto& [n, stack] : order) out += platform::Sprintf("\n%d\n%s\n", n, *stack);
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  (void)w.Write(out);  // the caller may have left
}

void servePprof(Handler& h, ResponseWriter& w, Request& r) {
  if (!h.PermitWrite) return Error(w, "profile access denied", http::StatusForbidden);
  const std::string name = Form(r).Get("name");
  if (name == "profile") return writeStackSamples(w, r);
  if (name == "goroutine") {
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    std::string dump = platform::stackdump::DumpThreads();
    if (dump.size() > kMaxStackDump) dump.resize(kMaxStackDump);
    (void)w.Write(dump);  // the caller may have left
    return;
  }
  ipnlocal::c2nWriteNamedProfile(w, r, name);  // "heap" and "allocs"; others 404
}

// ---- "policy/"

void servePolicy(Handler& h, ResponseWriter& w, Request& r) {
  if (!h.PermitRead) return Error(w, "policy access denied", http::StatusForbidden);
  constexpr std::string_view kPolicyPrefix = "/localapi/v0/policy/";
  const std::string raw = r.url.EscapedPath();
  if (!std::string_view(raw).starts_with(kPolicyPrefix)) {
    return Error(w, "misconfigured", http::StatusInternalServerError);
  }
  const std::string rest = raw.substr(kPolicyPrefix.size());
  syspolicy::setting::PolicyScope scope;
  if (rest.empty()) {
    const std::string uid = h.Actor ? h.Actor->UserID() : std::string();
    scope = uid.empty() ? syspolicy::setting::DefaultScope() : syspolicy::setting::PolicyScope::User(uid);
  } else if (scope.UnmarshalText(rest)) {
    return Error(w, platform::Sprintf("%q is not a valid scope", rest), http::StatusBadRequest);
  }
  auto policy = syspolicy::rsop::PolicyFor(scope);
  if (!policy.ok()) return Error(w, policy.error().Message(), http::StatusInternalServerError);
  std::shared_ptr<const syspolicy::setting::Snapshot> snap;
  if (r.method == "GET") {
    snap = (*policy)->Get();
  } else if (r.method == "POST") {
    auto reloaded = (*policy)->Reload();
    if (!reloaded.ok()) return Error(w, reloaded.error().Message(), http::StatusInternalServerError);
    snap = *reloaded;
  } else {
    return Error(w, "unsupported method", http::StatusMethodNotAllowed);
  }
  json::Value v;
  if (platform::Error err = json::Unmarshal(syspolicy::setting::SnapshotJSON(snap.get()), v)) {
    return Error(w, err.Message(), http::StatusInternalServerError);
  }
  WriteJSON(w, v, true);
}

}  // namespace

void registerDiagRoutes() {
  addRoute("bugreport", serveBugReport);
  addRoute("logtap", serveLogTap);
  addRoute("goroutines", serveGoroutines);
  addRoute("metrics", serveMetrics);
  addRoute("usermetrics", serveUserMetrics);
  addRoute("upload-client-metrics", serveUploadClientMetrics);
  addRoute("pprof", servePprof);
  addRoute("policy/", servePolicy);
}

}  // namespace vd::localapi
