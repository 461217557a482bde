#include "net/neterror/neterror.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "platform/fmt/fmt.h"
#include "platform/net/errors.h"

namespace vd::neterror {
namespace {

using platform::Errorf;
using platform::net::NewOpError;
using platform::net::NewSyscallError;

TEST(NetError, ClassesThroughWrapping) {
  struct Case {
    int errno_value;
    bool bad, pipe, perm;
  } cases[] = {
      {EBADF, true, false, false},  {ENOTSOCK, true, false, false}, {EPIPE, false, true, false},
      {ENOTCONN, false, true, false}, {EPERM, false, false, true},  {ECONNREFUSED, false, false, false},
  };
  for (const auto& c : cases) {
    const auto err = Errorf("sending: %w", NewOpError("write", "udp4", {}, {}, NewSyscallError("sendmmsg", c.errno_value)));
    EXPECT_EQ(IsBadSocketError(err), c.bad) << c.errno_value;
    EXPECT_EQ(IsClosedPipeError(err), c.pipe) << c.errno_value;
    EXPECT_EQ(IsOperationNotPermitted(err), c.perm) << c.errno_value;
  }
  EXPECT_FALSE(IsBadSocketError(platform::Error()));
  EXPECT_FALSE(IsClosedPipeError(platform::net::ErrClosed));
}

}  // namespace
}  // namespace vd::neterror
