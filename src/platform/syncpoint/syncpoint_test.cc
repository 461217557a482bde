#include "platform/syncpoint/syncpoint.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "vdtest/wait/wait_until.h"

namespace vd::platform {
namespace {

// A thread that passes a point with an object, and says when it is past it.
class Passer {
 public:
  explicit Passer(const void* object = nullptr, const char* name = "p")
      : t_([this, object, name] {
          SyncPoint(name, object);
          past_.store(true);
        }) {}
  ~Passer() { t_.join(); }
  bool Past() const { return past_.load(); }

 private:
  std::atomic<bool> past_{false};
  std::thread t_;
};

// Each test's threads outlive its SyncPoints, whose end releases a thread a
// failed test left held.

TEST(SyncPoints, AnArmedPointHoldsTheNextThreadUntilReleased) {
  std::optional<Passer> first, third;
  SyncPoints points;
  points.Arm("p");
  first.emplace();
  ASSERT_TRUE(points.WaitHeld("p"));
  EXPECT_FALSE(first->Past());
  // One thread per Arm: the next one passes while the first is held.
  {
    Passer second;
    EXPECT_TRUE(vdtest::WaitUntil([&] { return second.Past(); }));
  }
  EXPECT_TRUE(points.Held("p"));
  EXPECT_FALSE(first->Past());
  points.Release("p");
  EXPECT_TRUE(vdtest::WaitUntil([&] { return first->Past(); }));
  EXPECT_FALSE(points.Held("p"));
  // Released means disarmed.
  third.emplace();
  EXPECT_TRUE(vdtest::WaitUntil([&] { return third->Past(); }));
}

// Which threads an armed object stops.
TEST(SyncPoints, AnObjectNarrowsWhoIsHeld) {
  const int a = 0, b = 0;
  struct Case {
    const char* name;
    const void* armed;
    const void* reached;
    bool held;
  } cases[] = {
      {"no object armed: any object", nullptr, &a, true},
      {"no object armed: none passed", nullptr, nullptr, true},
      {"the armed object", &a, &a, true},
      {"another object", &a, &b, false},
      {"an object armed, none passed", &a, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Passer> t;
    SyncPoints points;
    points.Arm("p", c.armed);
    t.emplace(c.reached);
    if (c.held) {
      ASSERT_TRUE(points.WaitHeld("p"));
      EXPECT_FALSE(t->Past());
      points.Release("p");
    }
    EXPECT_TRUE(vdtest::WaitUntil([&] { return t->Past(); }));
  }
}

TEST(SyncPoints, ReleaseBeforeArrivalDisarmsAndOtherNamesPass) {
  std::optional<Passer> t;
  SyncPoints points;
  points.Arm("p");
  points.Arm("other");
  points.Release("p");
  t.emplace();
  EXPECT_TRUE(vdtest::WaitUntil([&] { return t->Past(); }));
  EXPECT_FALSE(points.WaitHeld("p", Duration(0)));
  EXPECT_FALSE(points.Held("other"));
}

TEST(SyncPoints, DestroyingThemReleasesEveryHeldThread) {
  std::vector<std::unique_ptr<Passer>> held;
  {
    SyncPoints points;
    points.Arm("p");
    points.Arm("q");
    held.push_back(std::make_unique<Passer>(nullptr, "p"));
    held.push_back(std::make_unique<Passer>(nullptr, "q"));
    ASSERT_TRUE(points.WaitHeld("p"));
    ASSERT_TRUE(points.WaitHeld("q"));
    EXPECT_FALSE(held[0]->Past() || held[1]->Past());
  }
  for (auto& t : held) EXPECT_TRUE(vdtest::WaitUntil([&] { return t->Past(); }));
  // Without SyncPoints nothing is held, whatever was armed before.
  Passer after;
  EXPECT_TRUE(vdtest::WaitUntil([&] { return after.Past(); }));
}

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VD_TEST_TSAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define VD_TEST_TSAN 1
#endif

#ifdef VD_TEST_TSAN
// Holding and releasing orders nothing for the detector: a write the test
// makes while a thread is held races the thread's write after its release,
// and ThreadSanitizer says so (the child exits with its report's code).
TEST(SyncPointsDeathTest, HoldingOrdersNothingForThreadSanitizer) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        int x = 0;
        {
          SyncPoints points;
          points.Arm("p");
          std::thread t([&] {
            SyncPoint("p");
            x = 1;
          });
          if (!points.WaitHeld("p")) std::_Exit(3);
          x = 2;
          points.Release("p");
          t.join();
        }
        std::exit(x == 1 ? 0 : 4);
      },
      testing::ExitedWithCode(66), "data race");
}
#endif

}  // namespace
}  // namespace vd::platform
