/*
 * Builds two prefixed writers over the standard logger on first use, and a third for verbose
 * output that chooses between them by an atomic flag.
 */
#include "util/syspolicy/loggerx/loggerx.h"

#include <atomic>

namespace vd::syspolicy::loggerx {

namespace {

// Relaxed order is enough because the flag guards no other data; a line racing with a change may
// take either prefix.
std::atomic<bool> debug{false};

const logger::Logf& Plain() {
  static const logger::Logf f = logger::WithPrefix(logger::StdLogf(), "syspolicy: ");
  return f;
}

const logger::Logf& Verbose() {
  static const logger::Logf f = logger::WithPrefix(logger::StdLogf(), "syspolicy: [v2] ");
  return f;
}

// Picks the writer per line, so a change of the flag applies at once.
const logger::Logf& Switching() {
  // Callers may keep the returned reference across flag changes.
  static const logger::Logf f([](std::string_view format, logger::Args args) {
    (debug.load(std::memory_order_relaxed) ? Plain() : Verbose()).Call(format, args);
  });
  return f;
}

}  // namespace

const logger::Logf& Printf() { return Plain(); }
const logger::Logf& Errorf() { return Plain(); }
const logger::Logf& Verbosef() { return Switching(); }

void SetDebugLoggingEnabled(bool on) { debug.store(on, std::memory_order_relaxed); }
bool DebugLoggingEnabled() { return debug.load(std::memory_order_relaxed); }

}  // namespace vd::syspolicy::loggerx
