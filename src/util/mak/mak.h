// Lazy creation of maps that may be absent (std::optional of a map, the form
// the data model uses for an absent map).
#pragma once

#include <optional>
#include <utility>

namespace vd::mak {

// Creates the map when it is absent, then stores v under k.
template <class Map, class K, class V>
void Set(std::optional<Map>& m, K&& k, V&& v) {
  if (!m) m.emplace();
  m->insert_or_assign(std::forward<K>(k), std::forward<V>(v));
}

}  // namespace vd::mak
