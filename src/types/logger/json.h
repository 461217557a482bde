// Structured log records and JSON arguments.
//
//   logger::JSON(logf, 1, "Hostinfo", hostinfo);
//   logf("netmap: %v", logger::AsJSON(nm));
//
// A structured record reaches the sink as the format "[v\0JSON]%d%s" with
// the level mod 10 and the compact object {"<recType>":<v>}. The log uploader
// looks for the 8-byte marker "[v\0JSON]" anywhere in a line, takes the digit
// after it as the level and embeds the object; text before the marker (a
// prefix) is dropped, and a negative level makes the line plain text.
#pragma once

#include <string>
#include <string_view>

#include "platform/json/json.h"
#include "platform/log/bug.h"
#include "types/logger/logger.h"

namespace vd::logger {

// The 12-byte format shared by every structured record (so, behind a
// rate-limited logger, all records share one bucket).
inline constexpr std::string_view kJSONFormat{"[v\0JSON]%d%s", 12};

namespace internal {
// A per-thread buffer reused across records; released by Release.
std::string* TakeBuffer();
void ReleaseBuffer(std::string* buf);
}  // namespace internal

// Writes one structured record of type rec_type through logf. When v cannot
// be encoded, reports a peer's bug instead, ": failed to encode structured
// JSON log record of type %q / %T: %v" after the marker: the record's values
// may carry what the network reported (a NaN), so it never stops the node.
template <class T>
void JSON(const Logf& logf, int level, std::string_view rec_type, const T& v) {
  std::string* buf = internal::TakeBuffer();
  buf->clear();
  platform::json::Writer w(*buf);
  w.BeginObject();
  w.Key(rec_type);
  platform::json::Encode(w, v);
  w.EndObject();
  if (w.failed()) {
    // The type's %T name, passed as text: v itself need not be formattable.
    platform::log::PeerBug(logf, "logger.json.encode",
                           ": failed to encode structured JSON log record of type %q / %s: %v", rec_type,
                           platform::TypeName<T>::Name(), w.error());
  } else {
    const std::string_view text = *buf;
    logf(kJSONFormat, level % 10, text);
  }
  internal::ReleaseBuffer(buf);
}

// An argument that formats (by any verb) as the compact JSON text of v, or as
// "%!JSON-ERROR:" and the error when v cannot be encoded. It refers to v:
// use it only as an argument of the call.
template <class T>
struct AsJSONResult {
  const T& v;
};

template <class T>
AsJSONResult<T> AsJSON(const T& v) {
  return AsJSONResult<T>{v};
}

template <class T>
void VdFormat(platform::Formatter& f, const AsJSONResult<T>& r, const platform::FormatSpec&) {
  std::string text;
  if (platform::Error err = platform::json::MarshalTo(text, r.v)) {
    f.Write("%!JSON-ERROR:");
    f.Write(err.Message());
    return;
  }
  f.Write(text);
}

}  // namespace vd::logger
