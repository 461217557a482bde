// The node's TUN device: a fake one that never yields a packet and discards
// every packet written to it. The userspace stack takes the node's inbound
// packets before they reach it and sends its own through the wrapper's
// injection queue.
#pragma once

#include <memory>

#include "wireguard/tun/tun.h"

namespace vd::vdtun {

// Reads block until Close and then end with end-of-file; writes count every
// buffer as written until Close and fail with "device closed" after it. MTU
// 1500, name "FakeTUN", batch size 1, no events.
std::unique_ptr<tun::MultiQueueDevice> NewFake();

}  // namespace vd::vdtun
