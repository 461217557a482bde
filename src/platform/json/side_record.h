// SideRecord<T>: the rarely set fields of a record, kept apart in a record
// of their own that is allocated only once one of them is set. A record that
// holds many thousands of copies (a network map's peers) then pays one
// pointer for them instead of their full size.
//
// Declared in the outer record with Embed, the side record's members are
// read and written in the outer record's object at the place of the
// declaration, exactly as if its fields stood there: an absent side record
// reads as one with every field at its default, and is made when decoding
// meets one of its members. Reading never allocates, so a record shared
// between threads can be encoded and read concurrently.
//
// Copies are deep (the copy owns its own side record, shared pointers in it
// copied too); equality compares the fields, an absent side record equal to
// one whose fields are all at their defaults.
#pragma once

#include <memory>
#include <utility>

#include "platform/json/codec.h"

namespace vd::platform::json {

template <class T>
class SideRecord {
 public:
  using element_type = T;

  SideRecord() = default;
  SideRecord(const SideRecord& o) : p_(o.p_ ? std::make_unique<T>(DeepCopy(*o.p_)) : nullptr) {}
  SideRecord(SideRecord&&) noexcept = default;
  SideRecord& operator=(const SideRecord& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<T>(DeepCopy(*o.p_)) : nullptr;
    return *this;
  }
  SideRecord& operator=(SideRecord&&) noexcept = default;

  // The fields; the shared defaults when absent.
  const T& get() const { return p_ ? *p_ : Defaults(); }
  const T* operator->() const { return &get(); }
  // The fields for writing; made (at their defaults) when absent.
  T& mut() {
    if (!p_) p_ = std::make_unique<T>();
    return *p_;
  }
  bool present() const { return p_ != nullptr; }

  friend bool operator==(const SideRecord& a, const SideRecord& b) {
    return (!a.p_ && !b.p_) || DeepEqual(a.get(), b.get());
  }

  // As a value of its own (not embedded): the record's object.
  void MarshalJSON(Writer& w) const { Encode(w, get()); }
  Error UnmarshalJSON(const Node& n) {
    Decoder d;
    Decode(d, n, mut());
    return d.error();
  }

 private:
  static const T& Defaults() {
    static const T defaults{};
    return defaults;
  }
  std::unique_ptr<T> p_;
};

namespace detail {
template <class T>
struct IsSideRecord : std::false_type {};
template <class T>
struct IsSideRecord<SideRecord<T>> : std::true_type {};
}  // namespace detail

}  // namespace vd::platform::json
