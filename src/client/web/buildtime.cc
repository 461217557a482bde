/*
 * Fills in a modification time for files that have none by wrapping their tree. The build constant
 * is parsed on first use and kept; StampFS puts the given time in a wrapper whose Open forwards to
 * the wrapped tree.
 */
#include "client/web/buildtime.h"

namespace vd::web {

namespace {

#ifdef VD_WEB_BUILD_TIME
constexpr std::string_view kBuildTime = VD_WEB_BUILD_TIME;
#else
constexpr std::string_view kBuildTime = "";
#endif

class stampedFS final : public compserve::FS {
 public:
  stampedFS(std::shared_ptr<const compserve::FS> fsys, platform::Time mod) : fsys_(std::move(fsys)), mod_(mod) {}
  platform::Result<compserve::File> Open(std::string_view name) const override {
    auto f = fsys_->Open(name);
    // Open returns the file by value, so the wrapped tree's own record stays unchanged.
    if (f && f->mod_time.IsZero()) f->mod_time = mod_;
    return f;
  }

 private:
  std::shared_ptr<const compserve::FS> fsys_;
  platform::Time mod_;
};

}  // namespace

platform::Time parseBuildTime(std::string_view text) {
  auto t = platform::ParseRFC3339(text);
  return t ? *t : platform::Time();
}

platform::Time BuildModTime() {
  static const platform::Time t = parseBuildTime(kBuildTime);
  return t;
}

std::shared_ptr<const compserve::FS> StampFS(std::shared_ptr<const compserve::FS> fsys, platform::Time mod) {
  if (!fsys || mod.IsZero()) return fsys;
  return std::make_shared<stampedFS>(std::move(fsys), mod);
}

}  // namespace vd::web
