// A request router by path.
//
// Patterns are exact paths ("/status") or subtrees ending in a slash ("/v0/",
// which also matches "/v0/anything"); the longest matching pattern wins. A
// request for a subtree's root without the slash ("/v0") is redirected to it
// (301). Unmatched paths get 404. Methods are the handlers' business (reply
// 405 with MethodNotAllowed). Register everything before serving; lookups are
// then safe from any thread.
#pragma once

#include <map>
#include <string>

#include "platform/http/server.h"

namespace vd::platform::http {

class ServeMux {
 public:
  // Registering a pattern twice, or an empty one, stops the process.
  void Handle(const std::string& pattern, Handler handler);
  void HandleFunc(const std::string& pattern, Handler handler) { Handle(pattern, std::move(handler)); }

  // The handler for r and the pattern that matched (empty for the 404 or
  // redirect handler).
  Handler Lookup(const Request& r, std::string* pattern = nullptr) const;
  void ServeHTTP(ResponseWriter& w, Request& r) const;
  // A Handler that routes through this mux; the mux must outlive it.
  Handler AsHandler() const {
    return [this](ResponseWriter& w, Request& r) { ServeHTTP(w, r); };
  }

 private:
  std::map<std::string, Handler> exact_;
  std::map<std::string, Handler> subtree_;  // keys end in '/'
};

// Replies 405 "Method Not Allowed" with an Allow header.
void MethodNotAllowed(ResponseWriter& w, std::string_view allow);

}  // namespace vd::platform::http
