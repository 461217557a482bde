#include "platform/log/bug.h"

#include <atomic>
#include <memory>
#include <utility>

#include "platform/expvar/expvar.h"
#include "platform/log/log.h"
#include "platform/sync/mutex.h"

// A weak reference to the test harness's entry point: it resolves only when
// the harness is linked in (every test binary's main calls it), and is null
// in the program and the fuzz targets, which never link it.
namespace testing {
__attribute__((weak)) void InitGoogleTest(int* argc, char** argv);
}  // namespace testing

namespace vd::platform::log {
namespace {

struct BugState {
  // Published once, on the first bug or count asked for.
  std::shared_ptr<expvar::Map> counts = [] {
    auto m = std::make_shared<expvar::Map>();
    expvar::Publish("unexpected", m);
    return m;
  }();
  Mutex mu;
  std::function<bool()> crash GUARDED_BY(mu);
  // The live ExpectBugs.
  std::atomic<int> expected{0};
};

BugState& bugs() {
  static BugState* s = new BugState;  // never destroyed: bugs may be reported at exit
  return *s;
}

}  // namespace

std::string Unexpected(std::string_view text, std::string_view lead) {
  std::string out;
  // A text that begins with a colon follows the marker at once
  // ("[unexpected]: ..."); an empty text ends the line at the marker.
  const std::string_view marker =
      text.empty() || text.starts_with(':') ? std::string_view("[unexpected]") : VD_UNEXPECTED;
  out.reserve(lead.size() + marker.size() + text.size());
  out.append(lead).append(marker).append(text);
  return out;
}

bool InTestBinary() {
  static const bool in_test = &testing::InitGoogleTest != nullptr;
  return in_test;
}

bool BugsFatal() {
  BugState& s = bugs();
  if (InTestBinary()) return s.expected.load() == 0;
  std::function<bool()> crash;
  {
    MutexLock lock(s.mu);
    crash = s.crash;
  }
  // Asked outside the lock: the rule reads a knob, which may log.
  return crash && crash();
}

void SetCrashOnBug(std::function<bool()> crash) {
  BugState& s = bugs();
  bool again;
  {
    MutexLock lock(s.mu);
    again = static_cast<bool>(s.crash);
    if (!again) s.crash = std::move(crash);
  }
  if (again) CountBug("log.SetCrashOnBug", Unexpected("crash rule installed twice"));
}

void CountBug(std::string_view place, std::string_view line) {
  bugs().counts->Add(place, 1);
  if (BugsFatal()) FatalLine(line);
}

void CountPeerBug(std::string_view place) { bugs().counts->Add(place, 1); }

ExpectBugs::ExpectBugs() { bugs().expected.fetch_add(1); }
ExpectBugs::~ExpectBugs() { bugs().expected.fetch_sub(1); }

int64_t BugCount(std::string_view place) {
  auto v = std::dynamic_pointer_cast<expvar::Int>(bugs().counts->Get(place));
  return v ? v->Value() : 0;
}

}  // namespace vd::platform::log
