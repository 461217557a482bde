// Control-to-node requests: the coordination server runs HTTP requests
// against the node (carried in its "c2n" pings), and the backend's
// handleC2N dispatches them by method and path through a table that the
// built-in routes and other components fill at start-up.
//
// A pattern is "METHOD /path" or "/path" (any method). Dispatch takes the
// exact method first, then the any-method route; a path registered only
// under other methods answers 405 "bad method", an unknown one 400
// "unknown c2n path". The table is read without locks after start-up.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/http/server.h"
#include "platform/json/json.h"
#include "types/netmap/netmap.h"

namespace vd::ipnlocal {

class LocalBackend;

using c2nHandler =
    std::function<void(LocalBackend& b, platform::http::ResponseWriter& w, platform::http::Request& r)>;

// Adds a route at start-up; a pattern whose method and path are registered
// already stops the process.
void RegisterC2N(std::string_view pattern, c2nHandler h);

// Registers the built-in routes (once per process; later calls do nothing).
void registerBuiltinC2NRoutes();

// For tests: while it lives, dispatch and registrations use a table of its
// own that starts with the built-in routes alone, whatever else the process
// registered; the process's table (with its built-in routes) is back when it
// ends, and what was registered meanwhile is gone, a once-per-process
// registration too. Made and ended while no request is dispatched; one at a
// time (a second is a bug).
class scopedC2NRoutesForTest {
 public:
  scopedC2NRoutesForTest();
  ~scopedC2NRoutesForTest();
  scopedC2NRoutesForTest(const scopedC2NRoutesForTest&) = delete;
  scopedC2NRoutesForTest& operator=(const scopedC2NRoutesForTest&) = delete;
};

// The built-in routes (c2n.cc, c2n_netmap.cc); a friend of the backend, as
// they read its state.
struct c2nBuiltin {
  static void handleEcho(LocalBackend& b, platform::http::ResponseWriter& w, platform::http::Request& r);
  static void handleLogtailFlush(LocalBackend& b, platform::http::ResponseWriter& w, platform::http::Request& r);
  static void handleSockstats(LocalBackend& b, platform::http::ResponseWriter& w, platform::http::Request& r);
  static void handleGoroutines(LocalBackend& b, platform::http::ResponseWriter& w, platform::http::Request& r);
  static void handlePrefs(LocalBackend& b, platform::http::ResponseWriter& w, platform::http::Request& r);
  static void handleMetrics(LocalBackend& b, platform::http::ResponseWriter& w, platform::http::Request& r);
  static void handleHealth(LocalBackend& b, platform::http::ResponseWriter& w, platform::http::Request& r);
  static void handleDebugNetmap(LocalBackend& b, platform::http::ResponseWriter& w, platform::http::Request& r);
  static void handleComponentLogging(LocalBackend& b, platform::http::ResponseWriter& w, platform::http::Request& r);
  static void handleTLSCertStatus(LocalBackend& b, platform::http::ResponseWriter& w, platform::http::Request& r);
};

// Content-Type "application/json", then v as JSON and a newline.
template <class T>
void writeJSON(platform::http::ResponseWriter& w, const T& v) {
  w.Header().Set("Content-Type", "application/json");
  std::string out = platform::json::Marshal(v);
  out += '\n';
  (void)w.Write(out);  // the requester may be gone; nothing to do then
}

// The JSON of a network map as the debug routes show it: every top-level
// field, the packet filter both as rules and compiled.
std::string NetmapDebugJSON(const netmap::NetworkMap& nm);

// The profile routes' writers: a heap profile ("gc" above 0 trims the heap
// first), and a named profile ("heap" or "allocs"; others answer 404
// "Unknown profile").
using c2nProfileWriter =
    std::function<void(platform::http::ResponseWriter& w, platform::http::Request& r, std::string_view name)>;
void c2nWriteHeapProfile(platform::http::ResponseWriter& w, platform::http::Request& r, std::string_view name);
void c2nWriteNamedProfile(platform::http::ResponseWriter& w, platform::http::Request& r, std::string_view name);

}  // namespace vd::ipnlocal
