// ContextDeadline over a real TCP connection: the context's deadline and
// its cancellation wake a blocked read; afterwards the connection has no
// deadline left.
#include "platform/net/context_deadline.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/net/dial.h"

namespace vd::platform::net {
namespace {

struct Pair {
  std::unique_ptr<Listener> l;
  std::unique_ptr<Conn> client, server;
  Pair() {
    l = std::move(*Listen("tcp4", "127.0.0.1:0"));
    std::thread t([&] { server = std::move(*l->Accept()); });
    client = std::move(*Dial(Background(), "tcp4", l->Addr().String()));
    t.join();
  }
};

TEST(ContextDeadline, DeadlineAndCancelWakeTheReadAndAreClearedAfterwards) {
  for (bool cancel_it : {false, true}) {
    SCOPED_TRACE(cancel_it ? "cancel" : "deadline");
    Pair p;
    auto [ctx, cancel] = cancel_it ? WithCancel(Background()) : WithTimeout(Background(), 50 * Millisecond);
    std::thread t;
    if (cancel_it) t = std::thread([c = cancel] { c(); });
    uint8_t buf[4];
    {
      ContextDeadline guard(ctx, *p.client);
      ASSERT_FALSE(guard.err());
      io::IoResult r = p.client->Read(buf);
      EXPECT_TRUE(Is(r.err, ErrDeadlineExceeded)) << r.err.Message();
    }
    if (t.joinable()) t.join();
    cancel();
    // The guard is gone: a read waits for data again.
    const uint8_t one[1] = {1};
    std::thread w([&] { EXPECT_FALSE(p.server->Write(one).err); });
    io::IoResult r = p.client->Read(buf);
    w.join();
    EXPECT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(r.n, 1u);
  }
}

}  // namespace
}  // namespace vd::platform::net
