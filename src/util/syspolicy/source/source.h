// Source: one place where policy settings live (a store) and the scope it
// applies to, with the reader over it made on first demand. The resultant
// policy of a scope opens one reading session per source whose scope holds
// it (ReadableSource) and merges their snapshots. No source exists in this
// system.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "platform/error/error.h"
#include "types/lazy/lazy.h"
#include "util/syspolicy/setting/policy_scope.h"
#include "util/syspolicy/setting/raw_item.h"
#include "util/syspolicy/source/reader.h"
#include "util/syspolicy/source/store.h"

namespace vd::syspolicy::source {

// Thread-safe.
class Source {
 public:
  Source(std::string name, setting::PolicyScope scope, std::shared_ptr<Store> store);
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  const std::string& Name() const { return name_; }
  const setting::PolicyScope& Scope() const { return scope_; }
  const setting::Origin& Origin() const { return origin_; }

  // The reader, made on the first call; that first outcome (reader or
  // error) is the answer for good.
  platform::Result<std::shared_ptr<source::Reader>> Reader();
  // Narrow before broad: negative when other's scope kind is broader than
  // this one's, positive when narrower, zero when equal.
  int Compare(const Source& other) const;
  // Closes the reader when it was made. Otherwise fixes the reader slot for
  // good to ErrStoreClosed and closes a closable store (once).
  platform::Error Close();

 private:
  const std::string name_;
  const setting::PolicyScope scope_;
  const std::shared_ptr<Store> store_;
  const setting::Origin origin_;
  lazy::SyncValue<std::shared_ptr<source::Reader>> lazy_reader_;
  std::atomic<bool> store_closed_{false};
};

// A source with a session open on its reader.
struct ReadableSource {
  std::shared_ptr<Source> source;
  std::shared_ptr<ReadingSession> session;
  // Closes the session.
  void Close() const;
};

// Not thread-safe: its owner guards it.
class ReadableSources {
 public:
  std::vector<ReadableSource>& list() { return list_; }
  const std::vector<ReadableSource>& list() const { return list_; }
  bool empty() const { return list_.empty(); }
  // Closes every session and empties the list.
  void Close();
  // Sorts by Source::Compare (narrow first), keeping the order of equal
  // scopes.
  void StableSort();

 private:
  std::vector<ReadableSource> list_;
};

}  // namespace vd::syspolicy::source
