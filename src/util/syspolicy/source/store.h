// Store: where policy settings live (the registry, a file, a management
// service), as a policy reader sees it. No store exists in this system;
// this is the contract a store and the readers over it share.
//
// A store answers each read with a value and an error. A key it does not
// hold is an error that matches setting::ErrNoSuchKey or
// setting::ErrNotConfigured (platform::Is). A store may also implement any
// of the optional interfaces below; a reader detects them on the store
// object.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/chan/event.h"
#include "platform/error/error.h"
#include "util/syspolicy/setting/types.h"

namespace vd::syspolicy::source {

using setting::Key;

// A value and the error of reading it; the value may be set beside an error.
template <class T>
using Read = std::pair<T, platform::Error>;

// Every method may be called from any thread.
class Store {
 public:
  virtual ~Store() = default;
  virtual Read<bool> ReadBoolean(const Key& key) = 0;
  virtual Read<std::string> ReadString(const Key& key) = 0;
  virtual Read<std::vector<std::string>> ReadStringArray(const Key& key) = 0;
  virtual Read<uint64_t> ReadUInt64(const Key& key) = 0;
};

// A store whose settings a reader reads under one lock, so that a reload
// sees one consistent state.
class Lockable {
 public:
  virtual ~Lockable() = default;
  virtual platform::Error Lock() = 0;
  virtual void Unlock() = 0;
};

// A store that says when its settings change. The callback may be called on
// any thread, also while the reader's own calls into the store run.
class Changeable {
 public:
  virtual ~Changeable() = default;
  // The returned function unregisters the callback.
  virtual platform::Result<std::function<void()>> RegisterChangeCallback(std::function<void()> cb) = 0;
};

// A store that can stop being usable: Done is raised then, and stays
// raised. The event lives as long as the store.
class Expirable {
 public:
  virtual ~Expirable() = default;
  virtual platform::Event& Done() = 0;
};

// A store with resources to release.
class Closable {
 public:
  virtual ~Closable() = default;
  virtual platform::Error Close() = 0;
};

}  // namespace vd::syspolicy::source
