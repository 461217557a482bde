/*
 * Holds the handlers in one function-local table, created on first use, so registration does not
 * depend on the order of static initialisation.
 */
#include "health/debug.h"

#include <map>

#include "platform/sync/mutex.h"

namespace vd::health {

namespace {

struct Handlers {
  platform::Mutex mu;
  std::map<std::string, platform::http::Handler, std::less<>> by_name GUARDED_BY(mu);
};
Handlers& Debug() {
  static Handlers h;
  return h;
}

}  // namespace

void RegisterDebugHandler(std::string_view name, platform::http::Handler h) {
  Handlers& d = Debug();
  platform::MutexLock lock(d.mu);
  // A second registration under a name replaces the first.
  d.by_name[std::string(name)] = std::move(h);
}

platform::http::Handler DebugHandler(std::string_view name) {
  Handlers& d = Debug();
  platform::MutexLock lock(d.mu);
  auto it = d.by_name.find(name);
  // Returns a copy, so the caller runs the handler without holding the table's lock.
  return it == d.by_name.end() ? platform::http::Handler() : it->second;
}

}  // namespace vd::health
