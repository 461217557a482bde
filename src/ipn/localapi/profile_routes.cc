// The login-profile routes: the caller's profiles (list, the current one,
// one by ID), making, switching to and deleting a profile, and forgetting
// the machine's login altogether. Every change of the current profile
// restarts the backend on the new one; the routes only translate.

#include <optional>
#include <string>
#include <string_view>

#include "ipn/ipnlocal/local.h"
#include "ipn/localapi/localapi.h"
#include "ipn/localapi/routes.h"

namespace vd::localapi {

namespace {

using http::Request;
using http::ResponseWriter;

// Compared with the path while it is still escaped; what follows it is the profile argument.
constexpr std::string_view kProfilesPrefix = "/localapi/v0/profiles/";
constexpr int kStatusCreated = 201;

// A percent-decoded path segment ('+' stays itself); nullopt on a
// malformed escape.
std::optional<std::string> unescapeSegment(std::string_view s) {
  // Gives -1 for a character that is no hex digit, which the caller tests before combining the two
  // halves.
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  // Decoding never lengthens the text, so this one reservation is enough.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Both digits must exist before they are read: for "%4", i is 0 and 2 >= 2, so the escape is
    // malformed.
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hex(s[i + 1]);
    int lo = hex(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // For "%63" the halves are 6 and 3, which combine to 0x63, the letter "c".
    out += static_cast<char>(hi << 4 | lo);
    // Passes the two digits; the loop's own step passes the "%".
    i += 2;
  }
  return out;
}

// Write permission is required even for reading. An empty argument addresses the whole list,
// "current" the profile in use, and anything else is taken as a profile ID.
void serveProfiles(Handler& h, ResponseWriter& w, Request& r) {
  if (!h.PermitWrite) return Error(w, "profiles access denied", http::StatusForbidden);
  // The escaped form is used because unescapeSegment decodes the argument later. Starting from a
  // decoded path would decode twice and turn "%2563" into "c". The string must stay alive here,
  // since arg is a view into it.
  const std::string raw_path = r.url.EscapedPath();
  if (!std::string_view(raw_path).starts_with(kProfilesPrefix)) {
    return Error(w, "misconfigured", http::StatusInternalServerError);
  }
  const std::string_view arg = std::string_view(raw_path).substr(kProfilesPrefix.size());
  if (arg.empty()) {
    if (r.method == "GET") {
      return WriteJSON(w, h.b->ListProfiles());
    }
    if (r.method == "PUT") {
      if (platform::Error err = h.b->NewProfile()) return Error(w, err.Message(), http::StatusInternalServerError);
      w.WriteHeader(kStatusCreated);
      return;
    }
    return Error(w, "use GET or PUT", http::StatusMethodNotAllowed);
  }
  std::optional<std::string> id = unescapeSegment(arg);
  if (!id) return Error(w, "bad profile ID", http::StatusBadRequest);
  // Tested after decoding, so "%63urrent" means the same, and a profile whose ID were "current"
  // could not be reached by it.
  if (*id == "current") {
    if (r.method != "GET") return Error(w, "use GET", http::StatusMethodNotAllowed);
    return WriteJSON(w, h.b->CurrentProfile());
  }
  if (r.method == "GET") {
    for (const ipn::LoginProfileView& p : h.b->ListProfiles()) {
      if (p.ID() == *id) return WriteJSON(w, p);
    }
    return Error(w, "Profile not found", http::StatusNotFound);
  }
  if (r.method == "POST") {
    // The ID is not looked up first; an ID that the backend refuses comes back as its error with
    // status 500, not as 404.
    if (platform::Error err = h.b->SwitchProfile(*id)) {
      return Error(w, err.Message(), http::StatusInternalServerError);
    }
    w.WriteHeader(http::StatusNoContent);
    return;
  }
  if (r.method == "DELETE") {
    if (platform::Error err = h.b->DeleteProfile(*id)) {
      return Error(w, err.Message(), http::StatusInternalServerError);
    }
    w.WriteHeader(http::StatusNoContent);
    return;
  }
  Error(w, "use POST or DELETE", http::StatusMethodNotAllowed);
}

void serveResetAuth(Handler& h, ResponseWriter& w, Request& r) {
  if (!h.PermitWrite) return Error(w, "reset-auth modify access denied", http::StatusForbidden);
  if (r.method != "POST") return Error(w, "use POST", http::StatusMethodNotAllowed);
  if (platform::Error err = h.b->ResetAuth()) {
    return Error(w, "reset-auth failed: " + err.Message(), http::StatusInternalServerError);
  }
  w.WriteHeader(http::StatusNoContent);
}

}  // namespace

void registerProfileRoutes() {
  // This name must agree with kProfilesPrefix, which serveProfiles strips; if they differ,
  // requests end in "misconfigured".
  addRoute("profiles/", serveProfiles);
  addRoute("reset-auth", serveResetAuth);
}

}  // namespace vd::localapi
