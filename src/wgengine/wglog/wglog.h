// The WireGuard device's logger for the engine: prefixes the device's
// lines ("wg: ", "wg: [v2] "), drops the noisiest of them, and names peers
// the way the rest of the node's logs do, through a lookup function whose
// found answers are cached until Invalidate.
//
// Thread-safe: device tasks log concurrently. The cache's lock is never
// held while the lookup or the log function runs.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "types/logger/logger.h"
#include "wireguard/device/logger.h"

namespace vd::wglog {

// A device peer text ("peer(AbCd…WxYz)") to a display name, and whether it
// was found.
using LookupFunc = std::function<std::pair<std::string, bool>(const std::string&)>;

class Logger {
 public:
  // With VD_DEBUG_RAW_WGLOG true, lines reach logf prefixed but otherwise
  // unfiltered and unchanged. An empty lookup leaves peer texts alone.
  Logger(logger::Logf logf, LookupFunc lookup);

  // Hand this to the device; its functions share the cache with this Logger
  // and stay usable after it is gone.
  const device::Logger& DeviceLogger() const { return device_logger_; }
  // Forgets every cached name.
  void Invalidate();

 private:
  class State;
  std::shared_ptr<State> state_;
  device::Logger device_logger_;
};

}  // namespace vd::wglog
