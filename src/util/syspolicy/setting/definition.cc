/*
 * Gathers setting definitions until the first call of Definitions, which runs the deferred set-up,
 * builds the key map and caches the outcome. From then on Register refuses additions.
 */
#include "util/syspolicy/setting/definition.h"

#include "platform/fmt/fmt.h"
#include "platform/sync/mutex.h"

namespace vd::syspolicy::setting {

std::string Definition::String() const { return platform::Sprintf("%v(%q, %v)", scope_, key_, typ_); }

std::string DefinitionString(const Definition* d) { return d ? d->String() : "(nil)"; }

bool DefinitionsEqual(const Definition* a, const Definition* b) {
  if (a == b) return true;
  if (!a || !b) return false;
  return a->Equal(*b);
}

// Entries must be non-null. The map shares the caller's objects, so merging platforms alters the
// first definition itself.
platform::Result<DefinitionMap> DefinitionMapOf(const std::vector<std::shared_ptr<Definition>>& defs) {
  DefinitionMap m;
  m.reserve(defs.size());
  for (const auto& d : defs) {
    auto [it, added] = m.emplace(d->GetKey(), d);
    if (added) continue;
    if (!DefinitionsEqual(it->second.get(), d.get())) {
      return platform::Errorf("duplicate policy definition: %q", d->GetKey());
    }
    // The same object listed twice must not be merged into itself.
    if (it->second != d) it->second->MutablePlatforms().MergeFrom(d->Platforms());
  }
  return m;
}

namespace {

struct Registry {
  platform::Mutex mu;
  std::vector<std::shared_ptr<Definition>> defs GUARDED_BY(mu);
  // Needed because map starts as an empty success, which looks like a finished build.
  bool built GUARDED_BY(mu) = false;
  platform::Result<DefinitionMap> map GUARDED_BY(mu) = DefinitionMap();
};

Registry& TheRegistry() {
  static Registry r;
  return r;
}

}  // namespace

lazy::DeferredInit& DeferredInit() {
  static lazy::DeferredInit init;
  return init;
}

// Conflicting definitions are accepted here and surface only in Definitions.
bool Register(std::shared_ptr<Definition> d) {
  Registry& r = TheRegistry();
  platform::MutexLock lock(r.mu);
  if (r.built) return false;
  r.defs.push_back(std::move(d));
  return true;
}

platform::Result<std::vector<std::shared_ptr<Definition>>> Definitions() {
  (void)DeferredInit().Do();
  Registry& r = TheRegistry();
  platform::MutexLock lock(r.mu);
  if (!r.built) {
    // Also set when building fails, so later calls return the same error.
    r.built = true;
    r.map = DefinitionMapOf(r.defs);
  }
  if (!r.map) return r.map.error();
  std::vector<std::shared_ptr<Definition>> out;
  out.reserve(r.map->size());
  for (const auto& [_, d] : *r.map) out.push_back(d);
  return out;
}

}  // namespace vd::syspolicy::setting
