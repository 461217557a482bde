/*
 * Picks a handler from two tables, one for exact paths and one for subtrees, and runs it. Lookup
 * always returns something callable: a registered handler, a redirect or NotFound, which is why
 * ServeHTTP can call the result unchecked. Handle fills the tables without a lock, so it must not
 * run alongside lookups.
 */
#include "platform/http/mux.h"

namespace vd::platform::http {

namespace {

// Cleans a path: "//a/./b/../c" -> "/a/c", keeping a trailing slash.
std::string CleanPath(const std::string& p) {
  if (p.empty()) return "/";
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    std::string seg = p.substr(i, j - i);
    if (seg == "..") {
      // At the root there is nothing to pop, so "/../a" becomes "/a".
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (const std::string& s : parts) out += "/" + s;
  if (out.empty()) out.push_back('/');
  // A final "." or ".." names a directory, so "/a/b/.." becomes "/a/". The root already ends in a
  // slash and gets no second one.
  bool trailing = p.back() == '/' || (p.size() >= 2 && p.ends_with("/.")) || p.ends_with("/..");
  if (trailing && out != "/") out += "/";
  return out;
}

// A handler that sends the client to the same URL with path in place of its own.
Handler RedirectToPath(const URL& u, std::string path) {
  URL to = u;
  to.path = std::move(path);
  // The old escaped spelling belongs to the old path; clearing it makes RequestURI encode the new
  // one. The location is computed now and owned by the handler, so it doesn't depend on the
  // request's lifetime.
  to.raw_path.clear();
  return [loc = to.RequestURI()](ResponseWriter& w, Request&) {
    w.Header().Set("Location", loc);
    ErrorReply(w, "Moved Permanently", StatusMovedPermanently);
  };
}

}  // namespace

void ServeMux::Handle(const std::string& pattern, Handler handler) {
  if (pattern.empty() || pattern[0] != '/') Fatal("http: invalid pattern \"" + pattern + "\"");
  if (!handler) Fatal("http: nil handler for " + pattern);
  // "/v0" and "/v0/" go to different tables and may both be registered. The exact one is looked up
  // first, so "/v0" is then served instead of redirected.
  auto& table = pattern.back() == '/' ? subtree_ : exact_;
  if (!table.emplace(pattern, std::move(handler)).second) {
    Fatal("http: multiple registrations for " + pattern);
  }
}

Handler ServeMux::Lookup(const Request& r, std::string* pattern) const {
  std::string path = r.url.path;
  // CONNECT paths are matched as received, without the cleaning redirect.
  if (r.method != "CONNECT") {
    std::string clean = CleanPath(path);
    if (clean != path) {
      if (pattern) pattern->clear();
      return RedirectToPath(r.url, std::move(clean));
    }
  }
  if (auto it = exact_.find(path); it != exact_.end()) {
    if (pattern) *pattern = it->first;
    return it->second;
  }
  // "/x" when only "/x/" is registered: redirect to the subtree.
  if (subtree_.count(path + "/")) {
    if (pattern) pattern->clear();
    return RedirectToPath(r.url, path + "/");
  }
  // The longest subtree that is a prefix of the path.
  const std::pair<const std::string, Handler>* best = nullptr;
  for (const auto& entry : subtree_) {
    // For "/v0/x" both "/" and "/v0/" are prefixes, and the longer "/v0/" is kept.
    if (path.starts_with(entry.first) && (!best || entry.first.size() > best->first.size())) best = &entry;
  }
  if (best) {
    if (pattern) *pattern = best->first;
    return best->second;
  }
  if (pattern) pattern->clear();
  return NotFound;
}

void ServeMux::ServeHTTP(ResponseWriter& w, Request& r) const {
  if (r.request_uri == "*") {
    // Headers have to be set before WriteHeader, which fixes them.
    if (r.proto_minor >= 1) w.Header().Set("Connection", "close");
    w.WriteHeader(StatusBadRequest);
    return;
  }
  Lookup(r, nullptr)(w, r);
}

void MethodNotAllowed(ResponseWriter& w, std::string_view allow) {
  if (!allow.empty()) w.Header().Set("Allow", std::string(allow));
  ErrorReply(w, "Method Not Allowed", StatusMethodNotAllowed);
}

}  // namespace vd::platform::http
