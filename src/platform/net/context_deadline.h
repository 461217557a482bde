// ContextDeadline: lets a context govern the blocking calls on a Conn for a
// stretch of code. While the guard lives, conn's deadline is the context's
// deadline (when it has one), and the end of the context (cancellation
// included) wakes blocked calls at once with a deadline in the past. The
// guard's destruction stops that and clears any deadline it set, so the
// connection carries on without one.
//
//   ContextDeadline guard(ctx, *conn);
//   if (Error err = guard.err()) return err;
//   ReadFull(*conn, buf);   // cut short when ctx ends
#pragma once

#include <functional>
#include <memory>

#include "platform/context/context.h"
#include "platform/net/conn.h"

namespace vd::platform::net {

class ContextDeadline {
 public:
  ContextDeadline(const Context& ctx, Conn& conn);
  ~ContextDeadline();
  ContextDeadline(const ContextDeadline&) = delete;
  ContextDeadline& operator=(const ContextDeadline&) = delete;

  // The failure of setting the context's deadline on the connection.
  const Error& err() const { return err_; }

  struct State;

 private:
  Conn& conn_;
  Error err_;
  bool had_deadline_ = false;
  std::shared_ptr<State> st_;
  std::function<bool()> stop_;
};

}  // namespace vd::platform::net
