// Reading and writing text over a Conn in tests.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/net/conn.h"

namespace vd::vdtest {

// The bytes of s, for Write.
inline std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Reads until want has arrived (empty: until the stream ends) or the
// stream ends, and returns all that was read.
inline std::string ReadUntil(platform::net::Conn& c, std::string_view want) {
  std::string got;
  uint8_t buf[4096];
  while (want.empty() || got.find(want) == std::string::npos) {
    platform::io::IoResult r = c.Read(buf);
    got.append(reinterpret_cast<char*>(buf), r.n);
    if (r.err) break;
  }
  return got;
}

}  // namespace vd::vdtest
