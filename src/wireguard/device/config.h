// The device's construction options: queue sizes, event counters and the
// clock its timers and times come from.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/clock/clock.h"

namespace vd::device {

// An event counter; Add is called with 1 once per event, from any task.
class Counter {
 public:
  virtual ~Counter() = default;
  virtual void Add(int64_t n) = 0;
};
using CounterPtr = std::shared_ptr<Counter>;

struct Metrics {
  CounterPtr MessageInitiationTXAttemptInitial;
  CounterPtr MessageHybridInitiationTXAttemptInitial;
  CounterPtr MessageInitiationTXAttemptRetry;
  CounterPtr MessageHybridInitiationTXAttemptRetry;
  CounterPtr MessageResponseTXAttempt;
  CounterPtr MessageHybridResponseTXAttempt;
  CounterPtr MessageCookieReplyTXAttempt;
  CounterPtr HandshakeInitiatorCompleted;
  CounterPtr HandshakeHybridInitiatorCompleted;
  CounterPtr HandshakeResponderCompleted;
  CounterPtr HandshakeHybridResponderCompleted;
  CounterPtr MessageTransportRXDroppedReplay;
};

// Replaces every absent counter with one that does nothing, so the counting
// sites never test for absence.
void fillNils(Metrics& m);

struct config {
  int queueStagedSize = 128;
  int queueOutboundSize = 1024;
  int queueInboundSize = 1024;
  int peerQueueOutboundSize = 0;  // 0: queueOutboundSize
  int peerQueueInboundSize = 0;   // 0: queueInboundSize
  int queueHandshakeSize = 1024;  // also sets the load threshold
  int64_t queueStagedGlobalLimit = 0;  // 0 or less: no limit
  Metrics metrics;
  // The system clock unless a test gives its own.
  std::shared_ptr<const platform::Clock> clock;
};

class Option {
 public:
  explicit Option(std::function<void(config&)> f) : f_(std::move(f)) {}
  void apply(config& c) const { f_(c); }

 private:
  std::function<void(config&)> f_;
};

Option WithQueueOutboundSize(int n);
Option WithQueueInboundSize(int n);
Option WithMetrics(Metrics m);
// The clock of every timer and time of the device (tests drive time).
Option WithClock(std::shared_ptr<const platform::Clock> clock);
// Any change of the configuration before the device is made (tests).
Option WithConfig(std::function<void(config&)> f);

}  // namespace vd::device
