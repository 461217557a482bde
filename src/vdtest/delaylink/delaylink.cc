#include "vdtest/delaylink/delaylink.h"

#include <unistd.h>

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

}  // namespace vd::vdtest
