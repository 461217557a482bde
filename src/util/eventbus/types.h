// Event types and the envelopes the bus moves them in.
//
// Any copyable C++ type can be an event. The bus routes by the exact type:
// a subscription to T receives only values published as T. TypeOf<T>()
// gives the type's token (comparable, hashable, one per type); its Name()
// is the display name that log lines and debug records show. The display
// name comes from platform::TypeName<T> (fmt's %T): a type whose name reads
// "vd::netmon::ChangeDelta" displays as "netmon.ChangeDelta", and an event
// type may specialise TypeName to choose its name. Declare such a
// specialisation in the event type's own header, before any use.
//
// An AnyEvent holds one published value behind a shared pointer: publishing
// copies the value once, and every recipient copies it again out of the
// shared one. What the value refers to (pointers, shared lists) is shared by
// all recipients and must be treated as read-only.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fmt/fmt.h"

namespace vd::eventbus {

class Client;

// "a::b::C" -> "b.C"; names without "::" (or with template arguments) are
// kept as they are.
std::string DisplayTypeName(std::string_view cpp_name);

class TypeId {
 public:
  TypeId() = default;
  const std::string& Name() const;
  explicit operator bool() const { return info_ != nullptr; }
  friend bool operator==(TypeId a, TypeId b) { return a.info_ == b.info_; }
  size_t Hash() const { return std::hash<const void*>()(info_); }

  struct Info {
    std::string name;
  };

 private:
  template <class T>
  friend TypeId TypeOf();
  explicit TypeId(const Info* info) : info_(info) {}
  const Info* info_ = nullptr;
};

template <class T>
TypeId TypeOf() {
  static const TypeId::Info info{DisplayTypeName(platform::TypeName<T>::Name())};
  return TypeId(&info);
}

struct TypeIdHash {
  size_t operator()(TypeId t) const { return t.Hash(); }
};

// One published value with its type.
class AnyEvent {
 public:
  AnyEvent() = default;
  template <class T>
  static AnyEvent Of(T v) {
    AnyEvent e;
    e.type_ = TypeOf<T>();
    e.value_ = std::make_shared<const T>(std::move(v));
    return e;
  }
  TypeId Type() const { return type_; }
  // The value when the event is a T; null otherwise.
  template <class T>
  const T* As() const {
    return type_ == TypeOf<T>() ? static_cast<const T*>(value_.get()) : nullptr;
  }
  explicit operator bool() const { return value_ != nullptr; }

 private:
  TypeId type_;
  std::shared_ptr<const void> value_;
};

// An entry of the router's queue.
struct PublishedEvent {
  AnyEvent event;
  std::shared_ptr<Client> from;
};

// An entry of a client's delivery queue.
struct DeliveredEvent {
  AnyEvent event;
  std::shared_ptr<Client> from;
  std::shared_ptr<Client> to;
};

// One routing decision, reported to debug watchers: the receiving clients
// in delivery order.
struct RoutedEvent {
  AnyEvent event;
  std::shared_ptr<Client> from;
  std::vector<std::shared_ptr<Client>> to;
};

}  // namespace vd::eventbus

template <>
struct std::hash<vd::eventbus::TypeId> {
  size_t operator()(vd::eventbus::TypeId t) const { return t.Hash(); }
};
