#include "util/coalescedop/coalescedop.h"

#include <gtest/gtest.h>

#include <atomic>

#include "platform/chan/event.h"

namespace vd::coalescedop {
namespace {

TEST(CoalescedOpTest, RequestsDuringARunCauseOneMoreRun) {
  std::atomic<int> runs{0};
  platform::Event first_started, release;
  CoalescedOp op([&] {
    if (++runs == 1) {
      first_started.Set();
      release.Wait();
    }
  });
  op.Do();
  first_started.Wait();
  for (int i = 0; i < 5; ++i) op.Do();
  release.Set();
  op.WaitIdle();
  EXPECT_EQ(runs.load(), 2);
  op.Do();
  op.WaitIdle();
  EXPECT_EQ(runs.load(), 3);  // idle again: a new sequence
}

TEST(CoalescedOpTest, DestructorWaitsForTheRun) {
  std::atomic<bool> done{false};
  platform::Event started, release;
  {
    CoalescedOp op([&] {
      started.Set();
      release.Wait();
      done = true;
    });
    op.Do();
    started.Wait();
    release.Set();
  }
  EXPECT_TRUE(done.load());
}

}  // namespace
}  // namespace vd::coalescedop
