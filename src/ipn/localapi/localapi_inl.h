// Template bodies of localapi.h.
#pragma once

#include "platform/json/json.h"

namespace vd::localapi {

template <class T>
void WriteJSON(http::ResponseWriter& w, const T& v, bool indent) {
  std::string out = indent ? platform::json::MarshalIndent(v, "", "\t") : platform::json::Marshal(v);
  out += '\n';
  if (!w.Header().Has("Content-Type")) w.Header().Set("Content-Type", "application/json");
  (void)w.Write(out);  // a failed write means the caller left; nothing to tell it
}

template <class T>
void RegisterDebugEventJSON() {
  registerDebugEventEncoder(eventbus::TypeOf<T>(), [](const eventbus::AnyEvent& e) {
    platform::json::Value v;
    if (const T* ev = e.As<T>()) (void)platform::json::Unmarshal(platform::json::Marshal(*ev), v);  // our own JSON parses
    return v;
  });
}

}  // namespace vd::localapi
