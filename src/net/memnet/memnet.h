// In-memory connections and the listener that hands them out, so that an
// HTTP client and server in one process talk without a socket (the node's
// local API is served this way).
//
// Each connection is a pair of ends over two Pipes, one per direction. The
// ends follow net::Conn with the pipe rules (pipe.h): Close of either end
// closes both directions, so the peer reads what was buffered and then
// io::ErrEOF, and its writes fail with net::ErrClosed; the closing end's own
// reads also drain what was buffered, then give io::ErrEOF; Close always
// succeeds, also a second time. CloseWrite closes the writing direction only.
// Destroying an end closes it. Ends report the network "mem": LocalAddr is the
// name of the pipe an end reads, RemoteAddr the name of the one it writes.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/chan/chan.h"
#include "platform/chan/event.h"
#include "platform/context/context.h"
#include "platform/net/conn.h"

namespace vd::memnet {

using platform::Context;
using platform::Error;
using platform::Result;
using ConnPtr = std::unique_ptr<platform::net::Conn>;

// The buffer of each direction of a listener's connections: 256 KiB.
inline constexpr size_t kMaxBuf = 262144;

// Two connected ends over pipes named name + "|0" and name + "|1": the first
// end reads "|0" and writes "|1", the second the reverse.
std::pair<ConnPtr, ConnPtr> NewConn(std::string_view name, size_t max_buf);

// A listener whose Dial hands a new connection's server end to Accept. The
// hand-over is unbuffered: a Dial completes only when an Accept takes its
// end. Every method is thread-safe.
class Listener final : public platform::net::Listener {
 public:
  using ConnFactory = std::function<std::pair<ConnPtr, ConnPtr>(std::string_view network, std::string_view address,
                                                                size_t max_buf)>;

  explicit Listener(std::string addr);
  ~Listener() override;

  // Set before use. on_close runs once, after the first Close. new_conn makes
  // the (client, server) ends of a dial; absent: NewConn with the address.
  std::function<void()> on_close;
  ConnFactory new_conn;

  // Waits for a dial; after Close fails with net::ErrClosed.
  Result<ConnPtr> Accept() override;
  // Wakes every waiting Accept and Dial; connections already accepted stay.
  // Always succeeds.
  Error Close() override;
  platform::net::NetAddr Addr() const override;

  // A connection to this listener. The network must end in "tcp" ("unknown
  // network x" otherwise) and the address must be the listener's ("address
  // x: invalid address"). Fails with net::ErrClosed when the listener closes
  // first, or with the context's error; both ends are closed then.
  Result<ConnPtr> Dial(const Context& ctx, std::string_view network, std::string_view address);

 private:
  const std::string addr_;
  platform::Chan<ConnPtr> ch_;  // unbuffered
  platform::Event closed_;
  std::once_flag close_once_;
};

}  // namespace vd::memnet
