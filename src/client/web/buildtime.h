// The build's version-control time, given to the files compiled into the
// program, which have no modification time of their own, so that they are
// served with Last-Modified and answer conditional requests.
//
// The time is the optional build constant VD_WEB_BUILD_TIME (RFC 3339);
// without it (the default) the files keep no time.
#pragma once

#include <memory>
#include <string_view>

#include "client/web/compserve.h"
#include "platform/time/time.h"

namespace vd::web {

// The build's time, read once; zero when absent or not RFC 3339.
platform::Time BuildModTime();
// The time a build constant's text gives: zero unless RFC 3339.
platform::Time parseBuildTime(std::string_view text);

// fsys with every file whose own time is zero reporting mod; fsys itself
// when mod is zero.
std::shared_ptr<const compserve::FS> StampFS(std::shared_ptr<const compserve::FS> fsys, platform::Time mod);

}  // namespace vd::web
