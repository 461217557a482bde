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

#include <memory>
#include <string>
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

}  // namespace vd::vdtest
