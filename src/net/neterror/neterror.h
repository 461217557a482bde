// Classes of socket errors the peer transport reacts to, as errno values
// carried in a platform::net::SyscallError anywhere in an error's chain.
#pragma once

#include "platform/error/error.h"

namespace vd::neterror {

// The socket itself is gone (EBADF, ENOTSOCK): worth a rebind.
bool IsBadSocketError(const platform::Error& err);
// The write side is closed (EPIPE, ENOTCONN) or the connection was closed.
bool IsClosedPipeError(const platform::Error& err);
// A send refused by the system (EPERM), as a firewall output drop gives it.
bool IsOperationNotPermitted(const platform::Error& err);

}  // namespace vd::neterror
