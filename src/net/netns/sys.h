// The operating system's part of the socket binding. The build compiles one
// implementation per platform (sys_linux.cc).
#pragma once

#include <cstdint>

#include "platform/error/error.h"
#include "platform/net/addr.h"

namespace vd::netns::sys {

// The socket's address family: 4, 6, or 0 for neither.
int SocketFamily(int fd);

// Pins a socket of family 4 or 6 to the interface with that index; index 0
// leaves it to ordinary routing.
platform::Error BindSocket(int fd, int family, uint32_t if_index);

// The interface the routes choose for dst.
platform::Result<uint32_t> InterfaceIndexFor(const platform::net::Addr& dst);

// Whether the interface is the product's own tunnel adapter.
platform::Result<bool> IsVeldrosinInterface(uint32_t if_index);

}  // namespace vd::netns::sys
