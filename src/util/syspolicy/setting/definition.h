// Setting definitions and their process-wide registry.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/error/error.h"
#include "types/lazy/lazy.h"
#include "util/syspolicy/setting/types.h"

namespace vd::syspolicy::setting {

// A policy setting: its key, the narrowest scope it may be configured at,
// its value type and the platforms it applies to.
class Definition {
 public:
  Definition(Key key, setting::Scope scope, setting::Type typ, PlatformList platforms = {})
      : key_(std::move(key)), scope_(scope), typ_(typ), platforms_(std::move(platforms)) {}

  const Key& GetKey() const { return key_; }
  setting::Scope Scope() const { return scope_; }
  setting::Type Type() const { return typ_; }
  const PlatformList& Platforms() const { return platforms_; }
  PlatformList& MutablePlatforms() { return platforms_; }

  // "Device(\"Key\", Boolean)".
  std::string String() const;
  // The same key, type and scope (platforms are not compared).
  bool Equal(const Definition& o) const { return key_ == o.key_ && typ_ == o.typ_ && scope_ == o.scope_; }

 private:
  Key key_;
  setting::Scope scope_;
  setting::Type typ_;
  PlatformList platforms_;
};

// "(nil)" for a null definition, otherwise its String.
std::string DefinitionString(const Definition* d);
// The same object, or both non-null and Equal.
bool DefinitionsEqual(const Definition* a, const Definition* b);

using DefinitionMap = std::unordered_map<Key, std::shared_ptr<Definition>>;

// Builds the map: a key seen again is accepted when its definition is the
// same or Equal (its platforms are merged into the first); otherwise the
// error "duplicate policy definition: %q".
platform::Result<DefinitionMap> DefinitionMapOf(const std::vector<std::shared_ptr<Definition>>& defs);

// The policy system's deferred set-up, run before the definitions, the
// default scope and any resultant policy are first used.
lazy::DeferredInit& DeferredInit();
// Adds a definition to the registry; refused (false) once Definitions ran.
bool Register(std::shared_ptr<Definition> d);
// The registered definitions, or the error of building their map; decided
// on first use.
platform::Result<std::vector<std::shared_ptr<Definition>>> Definitions();

}  // namespace vd::syspolicy::setting
