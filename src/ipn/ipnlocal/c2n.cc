// The control-to-node route table, its dispatcher and the built-in routes.

#include "ipn/ipnlocal/c2n.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "health/health.h"
#include "ipn/ipnlocal/local.h"
#include "platform/fmt/fmt.h"
#include "platform/http/body.h"
#include "util/clientmetric/clientmetric.h"
#include "util/tasks/tasks.h"

namespace vd::ipnlocal {

namespace http = platform::http;

namespace {

struct methodAndPath {
  std::string method;  // empty: any method
  std::string path;
  auto operator<=>(const methodAndPath&) const = default;
};

// Filled at start-up, read without locks afterwards.
struct c2nTables {
  std::map<methodAndPath, c2nHandler> routes;
  std::set<std::string, std::less<>> knownPaths;
  // Consulted after the exact lookups; nothing registers one yet.
  std::vector<std::pair<std::string, c2nHandler>> prefixRoutes;
};

// The process's table, and the one a test may put in its place for a while
// (scopedC2NRoutesForTest); the dispatcher and the registrations use the
// active one.
struct c2nTableSet {
  c2nTables process;
  std::optional<c2nTables> test;
  c2nTables* active = &process;
};

c2nTableSet& c2nTableSets() {
  static c2nTableSet s;
  return s;
}

c2nTables& c2nRoutes() { return *c2nTableSets().active; }

// "METHOD /path" splits at its first space; a pattern without one is a
// path for any method.
methodAndPath req(std::string_view pattern) {
  const size_t sp = pattern.find(' ');
  if (sp == std::string_view::npos) return {"", std::string(pattern)};
  return {std::string(pattern.substr(0, sp)), std::string(pattern.substr(sp + 1))};
}

struct componentLoggingAnswer {
  std::string Error;
  VD_JSON_RECORD(componentLoggingAnswer, (Error))
};

// The absent-feature answer of the certificate status route.
struct tlsCertStatusMissing {
  bool Missing = true;
  VD_JSON_RECORD(tlsCertStatusMissing, (Missing))
};

}  // namespace

void c2nBuiltin::handleEcho(LocalBackend&, http::ResponseWriter& w, http::Request& r) {
  auto body = http::ReadAll(*r.body);  // a read error echoes what came
  w.WriteHeader(200);
  if (body.ok()) (void)w.Write(*body);  // the requester may be gone
}

void c2nBuiltin::handleLogtailFlush(LocalBackend& b, http::ResponseWriter& w, http::Request&) {
  if (!b.logFlushFunc) return http::ErrorReply(w, "no log flusher wired up", 500);
  b.logFlushFunc();
  w.WriteHeader(204);
}

void c2nBuiltin::handleSockstats(LocalBackend&, http::ResponseWriter& w, http::Request&) {
  w.Header().Set("Content-Type", "text/plain");
  // No socket-statistics logger runs in this node.
  http::ErrorReply(w, "no sockstatLogger", 500);
}

void c2nBuiltin::handleGoroutines(LocalBackend&, http::ResponseWriter& w, http::Request&) {
  w.Header().Set("Content-Type", "text/plain");
  (void)w.Write(tasks::ScrubbedTaskDump(true));  // the requester may be gone
}

void c2nBuiltin::handlePrefs(LocalBackend& b, http::ResponseWriter& w, http::Request&) { writeJSON(w, b.Prefs()); }

void c2nBuiltin::handleMetrics(LocalBackend&, http::ResponseWriter& w, http::Request&) {
  w.Header().Set("Content-Type", "text/plain");
  std::string out;
  clientmetric::WritePrometheusExpositionFormat(out);
  (void)w.Write(out);  // the requester may be gone
}

void c2nBuiltin::handleHealth(LocalBackend& b, http::ResponseWriter& w, http::Request&) {
  if (!b.health) {
    w.Header().Set("Content-Type", "application/json");
    (void)w.Write("null\n");  // the requester may be gone
    return;
  }
  writeJSON(w, b.health.CurrentState());
}

void c2nBuiltin::handleComponentLogging(LocalBackend& b, http::ResponseWriter& w, http::Request& r) {
  const std::string component = r.FormValue("component");
  int64_t secs = 0;
  if (const std::string v = r.FormValue("secs"); !v.empty()) {
    char* end = nullptr;
    const long long n = std::strtoll(v.c_str(), &end, 10);
    if (end && *end == '\0') secs = n;
  }
  const platform::Time now = b.Clock().Now();
  // No time given switches the component's verbose logging off.
  const platform::Time until = secs == 0 ? now.Add(-platform::Second) : now.Add(secs * platform::Second);
  const platform::Error err = b.SetComponentDebugLogging(component, until);
  writeJSON(w, componentLoggingAnswer{err ? err.Message() : std::string()});
}

void c2nBuiltin::handleTLSCertStatus(LocalBackend& b, http::ResponseWriter& w, http::Request& r) {
  if (const auto& f = HookHandleC2NTLSCertStatus().GetOrNil()) {
    f(b, w, r);
    return;
  }
  // Without the feature the report is written bare, with no line end.
  w.Header().Set("Content-Type", "application/json");
  (void)w.Write(platform::json::Marshal(tlsCertStatusMissing{}));  // the requester may be gone
}

void RegisterC2N(std::string_view pattern, c2nHandler h) {
  c2nTables& t = c2nRoutes();
  methodAndPath k = req(pattern);
  if (t.routes.contains(k)) platform::Fatal(platform::Sprintf("c2n: duplicate handler for %q", pattern));
  t.knownPaths.insert(k.path);
  t.routes.emplace(std::move(k), std::move(h));
}

namespace {

void addBuiltinC2NRoutes() {
  RegisterC2N("/echo", c2nBuiltin::handleEcho);
  RegisterC2N("POST /logtail/flush", c2nBuiltin::handleLogtailFlush);
  RegisterC2N("POST /sockstats", c2nBuiltin::handleSockstats);
  RegisterC2N("/debug/pprof/heap", [](LocalBackend&, http::ResponseWriter& w, http::Request& r) {
    c2nWriteNamedProfile(w, r, "heap");
  });
  RegisterC2N("/debug/pprof/allocs", [](LocalBackend&, http::ResponseWriter& w, http::Request& r) {
    c2nWriteNamedProfile(w, r, "allocs");
  });
  RegisterC2N("/debug/goroutines", c2nBuiltin::handleGoroutines);
  RegisterC2N("/debug/prefs", c2nBuiltin::handlePrefs);
  RegisterC2N("/debug/metrics", c2nBuiltin::handleMetrics);
  RegisterC2N("/debug/component-logging", c2nBuiltin::handleComponentLogging);
  RegisterC2N("/debug/logheap", [](LocalBackend&, http::ResponseWriter& w, http::Request& r) {
    c2nWriteHeapProfile(w, r, "heap");
  });
  RegisterC2N("/debug/netmap", c2nBuiltin::handleDebugNetmap);
  RegisterC2N("/debug/health", c2nBuiltin::handleHealth);
  // The certificates' status: the certificate feature answers it when present.
  RegisterC2N("GET /tls-cert-status", c2nBuiltin::handleTLSCertStatus);
}

}  // namespace

void registerBuiltinC2NRoutes() {
  static std::once_flag once;
  std::call_once(once, addBuiltinC2NRoutes);
}

scopedC2NRoutesForTest::scopedC2NRoutesForTest() {
  // The process's table takes its built-in routes first: they are added once
  // per process, and that once must not be spent on a table that goes away.
  registerBuiltinC2NRoutes();
  c2nTableSet& s = c2nTableSets();
  if (s.test) platform::Fatal("c2n: a test's route table is in place already");
  s.active = &s.test.emplace();
  addBuiltinC2NRoutes();
}

scopedC2NRoutesForTest::~scopedC2NRoutesForTest() {
  c2nTableSet& s = c2nTableSets();
  s.active = &s.process;
  s.test.reset();
}

void LocalBackend::handleC2N(http::ResponseWriter& w, http::Request& r) {
  const c2nTables& t = c2nRoutes();
  const std::string& path = r.url.path;
  if (auto it = t.routes.find(methodAndPath{r.method, path}); it != t.routes.end()) return it->second(*this, w, r);
  if (auto it = t.routes.find(methodAndPath{"", path}); it != t.routes.end()) return it->second(*this, w, r);
  for (const auto& [prefix, h] : t.prefixRoutes) {
    if (path.starts_with(prefix)) return h(*this, w, r);
  }
  if (t.knownPaths.contains(path)) return http::ErrorReply(w, "bad method", 405);
  http::ErrorReply(w, "unknown c2n path", 400);
}

}  // namespace vd::ipnlocal
