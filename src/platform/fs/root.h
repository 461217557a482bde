// A directory root: an open directory under which names are resolved by the
// kernel (openat2 with RESOLVE_BENEATH), so no name, ".." or symbolic link
// reaches outside it, even when the tree changes while it is used. Magic
// links (/proc/self/fd/...) are refused as well.
//
//   auto root = fs::Root::Open("/srv/www");
//   auto info = root->Stat("docs/index.html");
//   auto file = root->OpenFile("docs/index.html");
//
// A name that would leave the root fails with a PathError for EXDEV
// ("invalid cross-device link"); an absolute name does too. A Root is safe
// for concurrent use; its descriptor is closed when it goes.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "platform/fs/fs.h"

namespace vd::platform::fs {

class Root final {
 public:
  // Opens dir (which must be a directory) as a root.
  static Result<std::unique_ptr<Root>> Open(const std::string& dir);
  ~Root();
  Root(const Root&) = delete;
  Root& operator=(const Root&) = delete;

  // The information of name inside the root; a final symbolic link is
  // followed, and must stay inside too.
  Result<FileInfo> Stat(std::string_view name) const;
  // Opens name read-only.
  Result<std::unique_ptr<File>> OpenFile(std::string_view name) const;
  // Opens the directory name as a root of its own (never wider than this one).
  Result<std::unique_ptr<Root>> OpenRoot(std::string_view name) const;

  // The path the root was opened from (for log lines), or "name" of the
  // parent root for one opened with OpenRoot.
  const std::string& Name() const { return name_; }

 private:
  Root(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  int fd_;
  std::string name_;
};

// A FileSystem over a root, for servers: a name is taken as rooted at the
// root ("/a/b", "a/b" and "/" for the root itself) and cleaned first, so ".."
// never climbs above it. A name that does not exist or may not be read fails
// with that error; every other failure, a name that would leave the root
// included, is reported as not existing, so that a server answers 404
// without telling why.
class ConfinedFS final : public FileSystem {
 public:
  explicit ConfinedFS(std::unique_ptr<Root> root) : root_(std::move(root)) {}
  Result<std::unique_ptr<File>> Open(std::string_view name) override;

 private:
  std::unique_ptr<Root> root_;
};

// Cleans path with the system's rules, opens its parent directory as a root
// and returns it with the last element ("." when the path is "/").
struct ParentRoot {
  std::unique_ptr<Root> root;
  std::string name;
};
Result<ParentRoot> OpenParentRoot(std::string_view path);

// Lexical cleaning of a slash-separated path: repeated slashes collapsed,
// "." dropped, ".." removing the element before it (or dropped at the start
// of a rooted path), no trailing slash; "" becomes ".".
std::string CleanPath(std::string_view path);

}  // namespace vd::platform::fs
