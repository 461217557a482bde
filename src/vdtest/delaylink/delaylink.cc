/*
 * Builds the delayed link from external programs in a fixed order, each step polling until the one
 * before has taken effect, and raises the host's socket buffer defaults for as long as an object
 * lives. Failures come back as text, with empty meaning success.
 */
#include "vdtest/delaylink/delaylink.h"

#include <unistd.h>

#include <fstream>

#include "platform/fmt/fmt.h"
#include "vdtest/wait/wait_until.h"

namespace vd::vdtest {

std::string DelayedLink::CannotRun() {
  for (const char* t : {"vde_switch", "wirefilter"}) {
    if (FindTool(t).empty()) return std::string(t) + " is not installed (vde2, scripts/deps test)";
  }
  return "";
}

std::string DelayedLink::Start(const std::string& nsA, const std::string& tapA, const std::string& nsB,
                               const std::string& tapB, platform::Duration roundTrip) {
  if (std::string why = CannotRun(); !why.empty()) return why;
  auto background = [this](const std::string& ns, std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"ip", "netns", "exec", ns});
    tools_.push_back(std::make_unique<BackgroundTool>(argv));
  };
  // A switch's console reads the tool's standard input, which stays open,
  // so the switch stays up until it is killed.
  const std::string swA = dir_.Path("sw-a"), swB = dir_.Path("sw-b");
  background(nsA, {"vde_switch", "-s", swA, "-t", tapA});
  background(nsB, {"vde_switch", "-s", swB, "-t", tapB});
  auto exists = [](const std::string& p) { return access(p.c_str(), F_OK) == 0; };
  // wirefilter connects to both switches by path, so their ctl entries must exist first. The
  // message below relies on the start order: tools_[0] is nsA's switch, tools_[1] is nsB's.
  if (!WaitUntil([&] { return exists(swA + "/ctl") && exists(swB + "/ctl"); }, 10 * platform::Second)) {
    return "the vde switches did not start: " + tools_[0]->Output() + tools_[1]->Output();
  }
  // wirefilter's delay applies to each direction.
  const int64_t oneWayMs = roundTrip.Milliseconds() / 2;
  background(nsA, {"wirefilter", "-v", swA + ":" + swB, "-d", std::to_string(oneWayMs)});
  auto tapUp = [](const std::string& ns, const std::string& tap) {
    return RunTool({"ip", "-n", ns, "link", "show", tap}).exit_code == 0;
  };
  if (!WaitUntil([&] { return tapUp(nsA, tapA) && tapUp(nsB, tapB); }, 10 * platform::Second)) {
    return platform::Sprintf("taps %s / %s did not appear", tapA, tapB);
  }
  return "";
}

namespace {

bool ReadValue(const std::string& file, std::string* out) {
  std::ifstream in(file);
  // Takes the first word without its newline; a missing or empty file gives false.
  return static_cast<bool>(in >> *out);
}

bool WriteValue(const std::string& file, const std::string& value) {
  std::ofstream out(file);
  out << value << "\n";
  // Closing flushes the buffer, so a value the kernel refuses shows in the stream's state before
  // it is tested.
  out.close();
  return static_cast<bool>(out);
}

}  // namespace

LargeSocketDefaults::LargeSocketDefaults(int64_t bytes) {
  for (const char* name : {"wmem_default", "rmem_default"}) {
    const std::string file = std::string("/proc/sys/net/core/") + name;
    std::string old;
    if (!ReadValue(file, &old) || !WriteValue(file, std::to_string(bytes))) {
      error_ = "cannot set " + file + " (needs root in the host's namespace)";
      break;
    }
    // Saved only once the new value is written, so the list holds just the files that were
    // changed.
    saved_.emplace_back(file, old);
  }
  // All or nothing: if the second file fails, the first gets its old value back, and the cleared
  // list leaves the destructor nothing to do.
  if (!error_.empty()) {
    for (const auto& [file, old] : saved_) (void)WriteValue(file, old);  // best effort, as it was
    saved_.clear();
  }
}

LargeSocketDefaults::~LargeSocketDefaults() {
  for (const auto& [file, old] : saved_) (void)WriteValue(file, old);  // nothing to do on failure but go on
}

}  // namespace vd::vdtest
