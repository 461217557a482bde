/*
 * Works on the text of the path alone: it cuts at the last slash, then trims the directory by the
 * first rule that matches.
 */
#include "util/callsite/callsite.h"

namespace vd::callsite {

std::pair<std::string, std::string> PackageOf(std::string_view file) {
  const size_t slash = file.rfind('/');
  if (slash == std::string_view::npos) return {"", std::string(file)};
  std::string_view dir = file.substr(0, slash);
  std::string base(file.substr(slash + 1));
  if (dir.starts_with("src/")) {
    dir.remove_prefix(4);
  } else if (dir == "src") {
    dir = {};
  } else if (size_t at = dir.rfind("/src/"); at != std::string_view::npos) {
    // The 5 skips "/src/" itself: "/work/x/src/net/netmon" becomes "net/netmon".
    dir.remove_prefix(at + 5);
  } else if (dir.ends_with("/src")) {
    dir = {};
  } else if (size_t last = dir.rfind('/'); last != std::string_view::npos) {
    dir.remove_prefix(last + 1);
  }
  return {std::string(dir), std::move(base)};
}

}  // namespace vd::callsite
