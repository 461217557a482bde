// Internal: closing a connection when a context ends, so that every
// blocking step on it is bounded by the context.
#pragma once

#include <functional>
#include <memory>

#include "platform/context/context.h"
#include "platform/net/conn.h"
#include "platform/sync/mutex.h"

namespace vd::derphttp {

// Closes conn once ctx ends, until Release hands it back. conn must outlive
// the watch (Release or destruction); a close that has started finishes
// before Release returns.
class CloseOnDone {
 public:
  CloseOnDone(const platform::Context& ctx, platform::net::Conn* conn) : st_(std::make_shared<State>()) {
    st_->conn = conn;
    stop_ = platform::AfterFunc(ctx, [st = st_] {
      platform::MutexLock lock(st->mu);
      if (st->conn == nullptr) return;
      (void)st->conn->Close();  // the blocked step fails with the close
      st->fired = true;
    });
  }
  ~CloseOnDone() { (void)Release(); }
  CloseOnDone(const CloseOnDone&) = delete;
  CloseOnDone& operator=(const CloseOnDone&) = delete;

  // Stops watching; false when the context ended first and conn was closed.
  bool Release() {
    (void)stop_();
    platform::MutexLock lock(st_->mu);
    st_->conn = nullptr;
    return !st_->fired;
  }

 private:
  struct State {
    platform::Mutex mu;
    platform::net::Conn* conn GUARDED_BY(mu) = nullptr;
    bool fired GUARDED_BY(mu) = false;
  };
  std::shared_ptr<State> st_;
  std::function<bool()> stop_;
};

}  // namespace vd::derphttp
