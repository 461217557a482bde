// The profile routes of control-to-node requests. The heap profile is the
// allocator's own report (malloc_info's XML); "gc" hands the allocator's
// free pages back first, as a collection would.

#include <malloc.h>
#include <stdio.h>

#include <cstdlib>

#include "ipn/ipnlocal/c2n.h"

namespace vd::ipnlocal {

namespace http = platform::http;

namespace {

int intFormValue(const http::Request& r, std::string_view key) {
  const std::string v = r.FormValue(key);
  if (v.empty()) return 0;
  char* end = nullptr;
  const long n = std::strtol(v.c_str(), &end, 10);
  return (end && *end == '\0') ? static_cast<int>(n) : 0;
}

// The allocator's report, or empty when it cannot be taken.
std::string mallocReport() {
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = ::open_memstream(&buf, &len);
  if (!f) return {};
  (void)::malloc_info(0, f);  // a failed report leaves what was written
  ::fclose(f);
  std::string out(buf ? buf : "", len);
  ::free(buf);
  return out;
}

}  // namespace

void c2nWriteHeapProfile(http::ResponseWriter& w, http::Request& r, std::string_view) {
  if (intFormValue(r, "gc") > 0) ::malloc_trim(0);
  (void)w.Write(mallocReport());  // the requester may be gone
}

void c2nWriteNamedProfile(http::ResponseWriter& w, http::Request& r, std::string_view name) {
  w.Header().Set("X-Content-Type-Options", "nosniff");
  if (name != "heap" && name != "allocs") return http::ErrorReply(w, "Unknown profile", 404);
  if (name == "heap" && intFormValue(r, "gc") > 0) ::malloc_trim(0);
  if (intFormValue(r, "debug") != 0) {
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  } else {
    w.Header().Set("Content-Type", "application/octet-stream");
    w.Header().Set("Content-Disposition", "attachment; filename=\"" + std::string(name) + "\"");
  }
  (void)w.Write(mallocReport());  // the requester may be gone
}

}  // namespace vd::ipnlocal
