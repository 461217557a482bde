/*
 * Lends one packet at a time to whoever receives from a channel. handOver stores the span in a
 * shared state, queues a result and blocks until that result's copyBuf has consumed the span or
 * ctx ends. The state's mutex keeps copying and invalidation apart.
 */
#include "wgengine/rozivodod/derp_handoff.h"

#include <algorithm>

#include "platform/chan/select.h"
#include "platform/sync/spin.h"
#include "platform/syncpoint/syncpoint.h"

namespace vd::rozivodod {

derpHandoff::derpHandoff(int64_t region, platform::Chan<derpReadResult> ch) : ch_(std::move(ch)) {
  res_.regionID = region;
  // The closure co-owns the state, so a result still queued stays callable after the derpHandoff
  // is gone.
  res_.copyBuf = [st = st_](std::span<uint8_t> dst) -> size_t {
    platform::MutexLock l(st->mu);
    if (!st->valid) return 0;
    // A short buffer truncates: 1500 bytes into 1000 copies and returns 1000, and the rest cannot
    // be fetched.
    const size_t n = std::min(dst.size(), st->data.size());
    std::copy_n(st->data.begin(), n, dst.begin());
    st->valid = false;
    (void)st->copied.TrySend(true);  // room for one: the reader waits for each
    // Stored after the token is sent, so a poller that sees done finds the token to remove; one
    // left behind would end a later sleep early.
    st->done.store(true, std::memory_order_release);
    return n;
  };
}

bool derpHandoff::handOver(const platform::Context& ctx, const key::NodePublic& src, std::span<const uint8_t> pkt) {
  {
    platform::MutexLock l(st_->mu);
    st_->data = pkt;
    st_->valid = true;
    st_->done.store(false, std::memory_order_relaxed);
  }
  res_.n = pkt.size();
  res_.src = src;
  bool stop = false;
  platform::Select(platform::OnSend(ch_, res_), platform::OnEvent(ctx.Done(), [&] { stop = true; }));
  if (stop) return false;
  if (platform::SpinFor(kCopySpin, [this] { return st_->done.load(std::memory_order_acquire); })) {
    (void)st_->copied.TryRecv();  // the token came with done
    return true;
  }
  // The object is the packet's bytes, so a test can stop one hand-over.
  platform::SyncPoint("derpHandoff sleeps for the copy", pkt.data());
  platform::Select(platform::OnRecv(st_->copied), platform::OnEvent(ctx.Done(), [&] { stop = true; }));
  return !stop;
}

void derpHandoff::invalidate() {
  // Waits out a copy in progress, so the packet's buffer may be reused on return.
  platform::MutexLock l(st_->mu);
  st_->valid = false;
}

}  // namespace vd::rozivodod
