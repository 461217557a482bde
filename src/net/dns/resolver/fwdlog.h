// The forwarded-name log: a small ring of the names the forwarder sent
// upstream lately, shown on the "dnsfwd" debug page. There is none until
// the page is first asked for; the forwarder records names only while one
// exists (AddForwardedName is then one atomic load and a short lock).
#pragma once

#include <string>
#include <string_view>

#include "platform/http/server.h"
#include "platform/time/time.h"

namespace vd::dns::resolver {

// Records name at now in the process's log, when there is one.
void AddForwardedName(std::string_view name, platform::Time now);

// The page for a request whose "n" parameter is n_param ("" when absent):
// n slots (100 when missing, unparsable or below 1; at most 10000); a log
// of another size is replaced by a new, empty one of n slots. Lists every
// filled slot, oldest first, as "<age> ago: <name><br>\n" with the age in
// whole seconds and the name HTML-escaped.
std::string RenderForwardLog(std::string_view n_param, platform::Time now);

// The "dnsfwd" handler: RenderForwardLog of the request's "n", written after
// the log's lock is released, so a slow reader never holds up forwarding.
void ServeForwardLog(platform::http::ResponseWriter& w, platform::http::Request& r);

}  // namespace vd::dns::resolver
