// A Conn whose first reads replay bytes that were read from it before (by an
// HTTP parser that read past a message head), then continue with the
// connection itself. Everything else goes to the wrapped Conn.
#pragma once

#include <memory>
#include <string>

#include "platform/net/conn.h"

namespace vd::platform::http {

std::unique_ptr<net::Conn> NewPrefixConn(std::unique_ptr<net::Conn> conn, std::string prefix);
// The same over a connection it does not own: destroying the view leaves
// conn as it is, and conn must outlive every use of the view.
std::unique_ptr<net::Conn> NewBorrowedPrefixConn(net::Conn& conn, std::string prefix);

}  // namespace vd::platform::http
