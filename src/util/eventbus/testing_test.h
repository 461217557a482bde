// Shared helpers of the bus tests: event types and a log capture.
#pragma once

#include <string>
#include <vector>

#include "platform/sync/mutex.h"
#include "types/logger/logger.h"
#include "util/eventbus/eventbus.h"

namespace vd::busdemo {

struct Alpha {
  int n = 0;
};
struct Beta {
  std::string s;
};
// Named through the %T trait.
struct Gamma {
  int n = 0;
};

}  // namespace vd::busdemo

template <>
struct vd::platform::TypeName<vd::busdemo::Gamma> {
  static std::string_view Name() { return "demo.G"; }
};

namespace vd::eventbus {

// Collects log lines.
class LogCapture {
 public:
  logger::Logf Logf() {
    return logger::Logf::FromLines([this](std::string_view line) {
      platform::MutexLock lock(mu_);
      lines_.emplace_back(line);
    });
  }
  std::vector<std::string> Lines() {
    platform::MutexLock lock(mu_);
    return lines_;
  }
  size_t Count() { return Lines().size(); }

 private:
  platform::Mutex mu_;
  std::vector<std::string> lines_ GUARDED_BY(mu_);
};

}  // namespace vd::eventbus
