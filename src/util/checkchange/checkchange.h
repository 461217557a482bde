// Change detection for configurations that are applied only when they change
// (the engine's router configuration, the backend's packet filter).
#pragma once

#include <concepts>

namespace vd::checkchange {

template <class T>
concept EqualCloner = requires(const T& a, const T& b) {
  { a.Equal(b) } -> std::convertible_to<bool>;
  { a.Clone() } -> std::convertible_to<T>;
};

// When old Equals next, returns false and leaves old alone; otherwise stores
// a Clone of next in old and returns true.
template <EqualCloner T>
bool Update(T& old, const T& next) {
  if (old.Equal(next)) return false;
  old = next.Clone();
  return true;
}

}  // namespace vd::checkchange
