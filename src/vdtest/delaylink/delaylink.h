// DelayedLink: a link between two network namespaces with a round-trip
// delay, where a veth pair cannot be delayed (no netem here). Each
// namespace gets a tap device on a vde switch of its own, and wirefilter
// joins the two switches holding each frame for half the round trip in
// each direction:
//
//   tapA (nsA) -- vde_switch -- wirefilter -- vde_switch -- tapB (nsB)
//
//   vdtest::DelayedLink link;
//   if (std::string e = link.Start(nsA, "ta", nsB, "tb", 30 * platform::Millisecond); !e.empty()) ...
//   // then give each tap its address and bring it up, as for a veth end
//
// The switches and wirefilter run until destruction; the taps go with
// their namespaces. Needs root, vde_switch and wirefilter (vde2).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/time/time.h"
#include "vdtest/tempdir/temp_dir.h"
#include "vdtest/tools/tools.h"

namespace vd::vdtest {

class DelayedLink {
 public:
  DelayedLink() = default;
  DelayedLink(const DelayedLink&) = delete;
  DelayedLink& operator=(const DelayedLink&) = delete;

  // Why such a link cannot be made here (a missing vde2 program), or empty.
  static std::string CannotRun();

  // Makes tap tapA in namespace nsA and tapB in nsB (both down, no
  // address) joined with the given round trip: empty, or what failed.
  std::string Start(const std::string& nsA, const std::string& tapA, const std::string& nsB, const std::string& tapB,
                    platform::Duration roundTrip);

 private:
  TempDir dir_{"vd-delaylink"};
  std::vector<std::unique_ptr<BackgroundTool>> tools_;
};

// The vde programs' datagram sockets keep the system's default buffers
// (net.core.wmem_default and rmem_default, about 90 frames of a tunnel's
// size), and a burst longer than that is lost between the two switches: a
// fast flow loses 1-3 % of its frames on the link. LargeSocketDefaults
// raises both defaults while it lives and puts the old values back when it
// goes. They are host-wide (no namespace has its own), so only a program
// that has the machine to itself, a benchmark, raises them; tests do not.
// Make it before the link, whose programs open their sockets as they start.
class LargeSocketDefaults {
 public:
  explicit LargeSocketDefaults(int64_t bytes = int64_t{4} << 20);
  ~LargeSocketDefaults();
  LargeSocketDefaults(const LargeSocketDefaults&) = delete;
  LargeSocketDefaults& operator=(const LargeSocketDefaults&) = delete;

  // Why the defaults could not be raised (they are as they were), or empty.
  const std::string& error() const { return error_; }

 private:
  std::vector<std::pair<std::string, std::string>> saved_;  // file, old value
  std::string error_;
};

}  // namespace vd::vdtest
