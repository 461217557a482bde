// Reader: turns one policy store into snapshots. It reads every registered
// setting that its origin's scope may configure, keeps the last snapshot,
// reads again when the store reports a change (at the next GetSettings) or
// when asked (ReadSettings), and tells its reading sessions when the
// settings may have changed.
//
// Sessions are told through a channel with room for one token: a change is
// a token put in if there is room, so changes before the session takes its
// token merge into one, and telling never waits. A reload that finds
// different items tells the sessions only when the reader was up to date
// before it (a forced read); a reload after a store change does not tell
// them again, the change already did.
//
// Store errors for single settings never fail a reload: they become items
// with the error's text (and error metrics). Only a failure to lock a
// lockable store fails a reload, which then returns the last snapshot.
//
// Lock order: the reader's lock, then the store's (held for a whole reload).
// The store's change callback takes the reader's lock. Every method is
// thread-safe. A reader lives until Close (an expirable store's expiry
// closes it too); close it when done.
#pragma once

#include <memory>
#include <utility>

#include "platform/chan/chan.h"
#include "platform/chan/event.h"
#include "platform/error/error.h"
#include "platform/sync/mutex.h"
#include "util/set/set.h"
#include "util/syspolicy/setting/definition.h"
#include "util/syspolicy/setting/raw_item.h"
#include "util/syspolicy/setting/snapshot.h"
#include "util/syspolicy/source/store.h"

namespace vd::syspolicy::source {

using SnapshotPtr = std::shared_ptr<const setting::Snapshot>;

// "the policy store has been closed".
extern const platform::Error ErrStoreClosed;

// What a session's channel carries.
struct PolicyChangedToken {};

class ReadingSession;

class Reader : public std::enable_shared_from_this<Reader> {
  struct PassKey {};

 public:
  // A reader of store for origin, up to date with its first snapshot. Fails
  // with the definition registry's error, with ErrStoreClosed for an
  // expirable store already done, or with the first reload's error. A
  // failure to register for change callbacks is logged ("failed to
  // register %v policy change callback: %v") and does not fail it.
  static platform::Result<std::shared_ptr<Reader>> New(std::shared_ptr<Store> store, setting::Origin origin);

  Reader(PassKey, std::shared_ptr<Store> store, setting::Origin origin,
         std::vector<std::shared_ptr<setting::Definition>> settings);
  // Raises Done, which ends the expiry watch of a reader never closed.
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The last snapshot, read again first when the store changed since; a
  // failed read is logged ("failed to reload %v policy: %v") and gives the
  // last snapshot.
  SnapshotPtr GetSettings() EXCLUDES(mu_);
  // Reads the store now.
  platform::Result<SnapshotPtr> ReadSettings() EXCLUDES(mu_);
  // Fails with ErrStoreClosed once the reader is closing.
  platform::Result<std::shared_ptr<ReadingSession>> OpenSession() EXCLUDES(mu_);
  // Stops reading for good: unregisters from the store, closes a closable
  // store (its error is returned at once, and the reader then stays closing
  // with its sessions open), raises Done and closes every session. A second
  // call returns no error and does nothing.
  platform::Error Close() EXCLUDES(mu_);
  // Raised once the reader has closed.
  platform::Event& Done() { return *done_; }

  const setting::Origin& Origin() const { return origin_; }

 private:
  friend class ReadingSession;
  // The last snapshot and, only when a lockable store failed to lock, the
  // lock's error.
  std::pair<SnapshotPtr, platform::Error> reload(bool force) EXCLUDES(mu_);
  SnapshotPtr readLocked() REQUIRES(mu_);
  // Called by the store when its settings change.
  void onPolicyChange() EXCLUDES(mu_);
  void notifySessionsLocked() REQUIRES(mu_);
  void closeSession(set::Handle h) EXCLUDES(mu_);

  std::shared_ptr<Store> store_;  // dropped at Close; read by reload under mu_
  const setting::Origin origin_;
  const std::vector<std::shared_ptr<setting::Definition>> settings_;
  std::function<void()> unregister_change_notifier_;  // set once by New
  // Shared with the expiry watch, which waits on it without keeping the
  // reader alive.
  const std::shared_ptr<platform::Event> done_ = std::make_shared<platform::Event>();

  platform::Mutex mu_;
  bool closing_ GUARDED_BY(mu_) = false;
  bool up_to_date_ GUARDED_BY(mu_) = false;
  SnapshotPtr last_policy_ GUARDED_BY(mu_);
  set::HandleSet<std::shared_ptr<ReadingSession>> sessions_ GUARDED_BY(mu_);
};

// One user's view of a reader. Thread-safe.
class ReadingSession {
  struct PassKey {};

 public:
  ReadingSession(PassKey, std::shared_ptr<Reader> reader);

  SnapshotPtr GetSettings() { return reader_->GetSettings(); }
  platform::Result<SnapshotPtr> ReadSettings() { return reader_->ReadSettings(); }
  // A token arrives after a possible change; the channel is closed when the
  // session closes.
  const platform::Chan<PolicyChangedToken>& PolicyChanged() const { return policy_changed_; }
  // Leaves the reader and closes the channel; idempotent.
  void Close();

 private:
  friend class Reader;
  // Closes the channel, at most once.
  void closeInternal();

  const std::shared_ptr<Reader> reader_;
  const platform::Chan<PolicyChangedToken> policy_changed_{1};
  set::Handle handle_;  // set by OpenSession before the session is handed out
  std::atomic<bool> closed_{false};
};

}  // namespace vd::syspolicy::source
