/*
 * Builds the basic sinks and wrappers around Logf; sinks format the text, while the prefix wrapper
 * only extends the format.
 */
#include "types/logger/logger.h"

#include "platform/log/log.h"

namespace vd::logger {

std::string Logf::Format(std::string_view format, Args args) {
  std::string out;
  platform::FormatInto(out, format, args);
  return out;
}

Logf Logf::FromLines(std::function<void(std::string_view line)> sink) {
  return Logf([sink = std::move(sink)](std::string_view format, Args args) { sink(Logf::Format(format, args)); });
}

// Holds a real function, so it tests true, unlike a default-constructed Logf.
Logf DiscardLogf() { return Logf(&Discard); }

Logf StdLogf() {
  return Logf([](std::string_view format, Args args) { platform::log::Output(Logf::Format(format, args)); });
}

Logf WithPrefix(Logf logf, std::string prefix) {
  return Logf([logf = std::move(logf), prefix = std::move(prefix)](std::string_view format, Args args) {
    std::string full;
    full.reserve(prefix.size() + format.size());
    // With nested wrappers the outer one's prefix joins first, so it ends up closest to the
    // message.
    full.append(prefix).append(format);
    logf.Call(full, args);
  });
}

void VdFormat(platform::Formatter& f, const ArgWriter& w, const platform::FormatSpec&) { w.WriteTo(f.Out()); }

}  // namespace vd::logger
