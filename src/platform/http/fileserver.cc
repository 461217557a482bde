/*
 * Maps a request path to an open file or directory and picks one of four answers: a relative
 * redirect, the content, a listing or an error. ServeFiles makes the choice, and each branch
 * writes one complete response and returns, since headers must be set before WriteHeader. The raw
 * path is kept beside the cleaned name because only the raw one still shows a trailing slash.
 * Redirect and StripPrefixAndServe work on the request alone and touch no file system.
 */
#include "platform/http/fileserver.h"

#include <vector>

#include "platform/fs/root.h"
#include "platform/http/content.h"
#include "platform/http/url.h"

namespace vd::platform::http {
namespace {

// A redirect relative to the request, as the file server writes it.
void LocalRedirect(ResponseWriter& w, const Request& r, std::string target) {
  // The targets are built from the path alone, so the query is put back here: "/sub?x=1" goes to
  // "sub/?x=1".
  if (!r.url.raw_query.empty()) target += "?" + r.url.raw_query;
  w.Header().Set("Location", std::move(target));
  w.WriteHeader(StatusMovedPermanently);
}

std::string BaseOf(std::string_view clean) {
  size_t slash = clean.rfind('/');
  return std::string(slash == std::string_view::npos ? clean : clean.substr(slash + 1));
}

// Errors that are neither "not exist" nor "permission" become 500; the error's own text is not
// sent to the client.
void ErrorFor(ResponseWriter& w, const Error& err) {
  if (fs::IsNotExist(err)) {
    ErrorReply(w, "404 page not found", StatusNotFound);
  } else if (fs::IsPermission(err)) {
    ErrorReply(w, "403 Forbidden", StatusForbidden);
  } else {
    ErrorReply(w, "500 Internal Server Error", StatusInternalServerError);
  }
}

// The href of an entry: escaped as a path segment, and "./" before a name
// whose first segment holds ':' so that it cannot read as a scheme.
std::string EntryHref(std::string_view name, bool dir) {
  std::string href = PathEscape(name);
  if (name.find(':') != std::string_view::npos) href = "./" + href;
  if (dir) href += "/";
  return href;
}

// The page is built in full before the status is written, so a failed read can still be answered
// with 500 and the length is known.
void ServeListing(ResponseWriter& w, Request& r, fs::File& dir) {
  auto entries = dir.ReadDir();
  if (!entries.ok()) {
    ErrorReply(w, "Error reading directory", StatusInternalServerError);
    return;
  }
  std::string body = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const fs::FileInfo& e : *entries) {
    std::string label = e.name + (e.IsDir() ? "/" : "");
    // Escaped for the URL first, then for the attribute: "<b>&.txt" becomes "%3Cb%3E&amp;.txt".
    body += "<a href=\"" + HTMLEscape(EntryHref(e.name, e.IsDir())) + "\">" + HTMLEscape(label) + "</a>\n";
  }
  body += "</pre>\n";
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.Header().Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(StatusOK);
  if (r.method != "HEAD") (void)w.Write(body);
}

void ServeRegular(ResponseWriter& w, Request& r, fs::File& f, const fs::FileInfo& info) {
  ServeContent(w, r, info.name, info.mod_time, f, info.size);
}

}  // namespace

std::string HTMLEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

void ServeFiles(ResponseWriter& w, Request& r, fs::FileSystem& fsys) {
  std::string upath = r.url.path;
  if (!upath.starts_with("/")) upath = "/" + upath;
  std::string name = fs::CleanPath(upath);

  constexpr std::string_view kIndex = "/index.html";
  // Checked before anything is opened, so the redirect is sent whether or not the file exists.
  if (upath.ends_with(kIndex)) {
    LocalRedirect(w, r, "./");
    return;
  }

  auto f = fsys.Open(name);
  if (!f.ok()) {
    ErrorFor(w, f.error());
    return;
  }
  auto info = (*f)->Stat();
  if (!info.ok()) {
    ErrorFor(w, info.error());
    return;
  }
  if (info->IsDir()) {
    if (!upath.ends_with("/")) {
      LocalRedirect(w, r, BaseOf(name) + "/");
      return;
    }
    // The root's name already is a slash; dropping it avoids "//index.html".
    std::string index = (name == "/" ? "" : name) + std::string(kIndex);
    auto ff = fsys.Open(index);
    if (ff.ok()) {
      auto finfo = (*ff)->Stat();
      // An index that cannot be opened or is not a regular file falls through to the listing.
      if (finfo.ok() && finfo->IsRegular()) {
        ServeRegular(w, r, **ff, *finfo);
        return;
      }
    }
    ServeListing(w, r, **f);
    return;
  }
  if (!info->IsRegular()) {
    ErrorReply(w, "404 page not found", StatusNotFound);
    return;
  }
  if (upath.ends_with("/")) {
    // A client resolves this against "/a.txt/", taken as a directory, so "../a.txt" leads to
    // "/a.txt".
    LocalRedirect(w, r, "../" + BaseOf(name));
    return;
  }
  ServeRegular(w, r, **f, *info);
}

Handler FileServer(std::shared_ptr<fs::FileSystem> fsys) {
  return [fsys = std::move(fsys)](ResponseWriter& w, Request& r) { ServeFiles(w, r, *fsys); };
}

void Redirect(ResponseWriter& w, Request& r, std::string_view target, int code) {
  std::string loc(target);
  auto u = ParseURL(loc);
  if (u.ok() && u->scheme.empty() && u->host.empty() && !loc.starts_with("/")) {
    std::string query;
    // The query is cut off first so that cleaning cannot alter dots or slashes in it.
    if (size_t q = loc.find('?'); q != std::string::npos) {
      query = loc.substr(q);
      loc.resize(q);
    }
    std::string dir = r.url.path.empty() ? "/" : r.url.path;
    dir.resize(dir.rfind('/') + 1);  // the request's directory, with its slash
    // CleanPath drops a final slash, so it is noted here. An empty path counts too: "?q=1" from
    // "/x/a" gives "/x/?q=1".
    bool trailing = loc.ends_with("/") || loc.empty();
    std::string joined = fs::CleanPath(dir + loc);
    if (trailing && joined != "/") joined += "/";
    loc = joined + query;
  }
  w.Header().Set("Location", loc);
  // Read before the type is set below, because it also decides whether a body is written.
  bool has_type = w.Header().Has("Content-Type");
  if (!has_type && (r.method == "GET" || r.method == "HEAD")) {
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
  }
  w.WriteHeader(code);
  if (!has_type && r.method == "GET") {
    (void)w.Write("<a href=\"" + HTMLEscape(loc) + "\">" + StatusText(code) + "</a>.\n\n");
  }
}

void StripPrefixAndServe(ResponseWriter& w, Request& r, std::string_view prefix, const Handler& next) {
  std::string raw = r.url.raw_path;
  if (!r.url.path.starts_with(prefix) || (!raw.empty() && !raw.starts_with(prefix))) {
    NotFound(w, r);
    return;
  }
  // Handlers see the shortened path only during next; callers get the full one back.
  std::string old_path = r.url.path;
  r.url.path.erase(0, prefix.size());
  if (!raw.empty()) r.url.raw_path.erase(0, prefix.size());
  next(w, r);
  r.url.path = std::move(old_path);
  r.url.raw_path = std::move(raw);
}

}  // namespace vd::platform::http
