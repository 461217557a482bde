// LogLines: a Logf for tests that keeps every line it is given, so a test
// can check what a component logged. Thread-safe.
//
//   vdtest::LogLines log;
//   component.Logf = log.Logf();
//   EXPECT_TRUE(log.Has("trying ICMP")) << log.All();
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/sync/mutex.h"
#include "types/logger/logger.h"

namespace vd::vdtest {

class LogLines {
 public:
  // Lines logged through it land here; it must outlive every user.
  logger::Logf Logf() {
    return logger::Logf::FromLines([this](std::string_view l) {
      platform::MutexLock lock(mu_);
      lines_.emplace_back(l);
    });
  }
  std::vector<std::string> Lines() {
    platform::MutexLock lock(mu_);
    return lines_;
  }
  // The lines so far, which are then forgotten.
  std::vector<std::string> Take() {
    platform::MutexLock lock(mu_);
    return std::exchange(lines_, {});
  }
  // Whether any line holds part.
  bool Has(std::string_view part) {
    platform::MutexLock lock(mu_);
    for (const std::string& l : lines_) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }
  // Every line, one a line (for failure messages).
  std::string All() {
    platform::MutexLock lock(mu_);
    std::string s;
    for (const std::string& l : lines_) s += l + "\n";
    return s;
  }

 private:
  platform::Mutex mu_;
  std::vector<std::string> lines_ GUARDED_BY(mu_);
};

}  // namespace vd::vdtest
