/*
 * Keeps the process-wide list of extension factories and builds extensions from it.
 * RegisterExtension appends a checked definition, and MakeExtension later runs its factory and
 * compares names.
 */
#include "ipn/ipnext/ipnext.h"

#include "feature/feature.h"
#include "platform/fmt/fmt.h"

namespace vd::ipnext {

const platform::Error ErrSkipExtension = platform::NewError("skipping extension");

namespace {
std::vector<Definition>& Registry() {
  // Built on first use, so registration also works from static initialisers in other source files.
  static std::vector<Definition> defs;
  return defs;
}
}  // namespace

platform::Result<std::unique_ptr<Extension>> Definition::MakeExtension(logger::Logf logf, SafeBackend& sb) const {
  auto ext = new_fn_(std::move(logf), sb);
  if (!ext.ok()) return ext.error();
  if (std::string actual = (*ext)->Name(); actual != name_) {
    return platform::Errorf("extension name mismatch: registered %q; actual %q", name_, actual);
  }
  return ext;
}

void RegisterExtension(std::string name, NewExtensionFn fn) {
  if (feature::Disabled(name)) return;
  if (!fn) platform::Fatal(platform::Sprintf("ipnext: newExt is nil: %q", name));
  for (const Definition& d : Registry()) {
    if (d.Name() == name) platform::Fatal(platform::Sprintf("ipnext: duplicate extension name %q", name));
  }
  Registry().emplace_back(std::move(name), std::move(fn));
}

// Refers to the live list: a later registration can reallocate it and invalidate references to its
// elements.
const std::vector<Definition>& Extensions() { return Registry(); }

}  // namespace vd::ipnext
