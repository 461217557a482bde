// Serving a file tree, and two small handlers servers combine with it.
//
// FileServer answers a request path with the file of that name in the file
// system (through ServeContent), or with a directory's "index.html", or with
// a listing of the directory. A directory asked for without its trailing
// slash is redirected to the name with one ("docs" -> "docs/"), a file asked
// for with one to the name without, and ".../index.html" to its directory
// ("./"); these redirects are relative, 301, and keep the query. Names the
// file system lacks get 404, names it may not read 403. Entries that are
// neither file nor directory (devices, pipes, sockets) are answered 404, not
// read.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/fs/fs.h"
#include "platform/http/server.h"

namespace vd::platform::http {

// Serves r from fsys; the request path, cleaned, is the name opened.
void ServeFiles(ResponseWriter& w, Request& r, fs::FileSystem& fsys);
// A Handler serving fsys, which it shares.
Handler FileServer(std::shared_ptr<fs::FileSystem> fsys);

// Replies with a redirect to target with code (3xx). A target without scheme
// and host that is not an absolute path is resolved against the request's
// path first ("b" from "/x/a" -> "/x/b"), keeping a trailing slash. A GET or
// HEAD without a Content-Type gets a short HTML body with the link.
void Redirect(ResponseWriter& w, Request& r, std::string_view target, int code);

// Runs next with prefix removed from the front of the request's path and
// raw path; a request whose path does not start with prefix gets 404. The
// request is changed in place for the call and its path restored after.
void StripPrefixAndServe(ResponseWriter& w, Request& r, std::string_view prefix, const Handler& next);

// "<a>" -> "&lt;a&gt;": text safe inside HTML elements and attributes.
std::string HTMLEscape(std::string_view s);

}  // namespace vd::platform::http
