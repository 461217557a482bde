#include "platform/sync/turn.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace vd::platform {
namespace {

struct firstTurns;
struct otherTurns;

// Threads take consecutive places in the order they first ask, each keeps
// its own on later asks, and another tag's places are counted apart.
TEST(ThreadTurnTest, EachThreadKeepsTheNextPlace) {
  const size_t mine = ThreadTurn<firstTurns>();
  EXPECT_EQ(ThreadTurn<firstTurns>(), mine);
  EXPECT_EQ(ThreadTurn<otherTurns>(), 0u);
  std::vector<size_t> places(4);
  for (size_t i = 0; i < places.size(); ++i) {
    // One at a time, so that the order of the first asks is known.
    std::thread([&places, i] {
      places[i] = ThreadTurn<firstTurns>();
      if (ThreadTurn<firstTurns>() != places[i]) places[i] = ~size_t{0};
    }).join();
  }
  for (size_t i = 0; i < places.size(); ++i) EXPECT_EQ(places[i], mine + 1 + i);
  EXPECT_EQ(ThreadTurn<otherTurns>(), 0u);
}

}  // namespace
}  // namespace vd::platform
