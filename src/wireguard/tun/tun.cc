/*
 * Lets callers handle single-queue and multi-queue devices alike, by testing with dynamic_cast for
 * the multi-queue interface and falling back to the plain device.
 */
#include "wireguard/tun/tun.h"

namespace vd::tun {

const platform::Error ErrFileClosed = platform::NewError("file already closed");

std::vector<Queue*> QueuesOf(Device& dev) {
  if (auto* mq = dynamic_cast<MultiQueueDevice*>(&dev)) {
    std::vector<Queue*> q = mq->Queues();
    if (!q.empty()) return q;
  }
  return {&dev};
}

WriteToFunc WriteToOf(Device& dev) {
  if (auto* mq = dynamic_cast<MultiQueueDevice*>(&dev)) {
    // The device is captured without ownership here and below, so it must outlive the returned
    // function.
    return [mq](int queue, Buffers bufs, int offset) { return mq->WriteTo(queue, bufs, offset); };
  }
  return [&dev](int, Buffers bufs, int offset) { return dev.Write(bufs, offset); };
}

}  // namespace vd::tun
