/*
 * Turns a store's values into snapshots and wakes sessions when these may have changed. New
 * registers for change callbacks, does a first read and, for an expirable store, starts a task
 * that closes the reader on expiry. After that a store change clears up_to_date_ and sends tokens,
 * and the next GetSettings goes through reload and readLocked to ReadValue. mu_ guards the flags,
 * the last snapshot and the session set. A registered session and its reader hold each other by
 * shared_ptr, so the reader stays alive until the session is closed or Reader::Close drops the
 * set.
 */
#include "util/syspolicy/source/reader.h"

#include <utility>

#include "platform/chan/select.h"
#include "platform/fmt/fmt.h"
#include "platform/task/task.h"
#include "platform/time/time.h"
#include "util/syspolicy/loggerx/loggerx.h"
#include "util/syspolicy/metrics/metrics.h"

namespace vd::syspolicy::source {

using platform::Error;
using platform::MutexLock;
using platform::Result;
using setting::RawItem;
using setting::Type;

const Error ErrStoreClosed = platform::NewError("the policy store has been closed");

namespace {

// One setting's value as the store holds it, by the definition's type.
std::pair<RawItem, Error> ReadValue(Store& store, const setting::Definition& d,
                                    const std::optional<setting::Origin>& origin) {
  // Puts the error's text in the item and hands the error itself back beside it: "no such key"
  // leaves no text, yet readLocked has to tell it from success.
  auto item = [&](auto value, const Error& err) {
    return std::pair<RawItem, Error>(setting::RawItemWith(std::move(value), setting::MaybeErrorText(err), origin),
                                     err);
  };
  const Key& key = d.GetKey();
  switch (d.Type()) {
    case Type::kBoolean: {
      auto [v, err] = store.ReadBoolean(key);
      return item(v, err);
    }
    case Type::kInteger: {
      auto [v, err] = store.ReadUInt64(key);
      return item(v, err);
    }
    case Type::kString: {
      auto [v, err] = store.ReadString(key);
      return item(std::move(v), err);
    }
    case Type::kStringList: {
      auto [v, err] = store.ReadStringArray(key);
      return item(platform::json::List<std::string>(std::move(v)), err);
    }
    case Type::kPreferenceOption: {
      auto [text, err] = store.ReadString(key);
      setting::PreferenceOption v;  // the user decides, also beside an error
      // UnmarshalText accepts any text, so there is no result to check.
      if (!err) (void)v.UnmarshalText(text);
      return item(v, err);
    }
    case Type::kVisibility: {
      auto [text, err] = store.ReadString(key);
      // Set explicitly because a default Visibility holds 0, which shows too but compares unequal
      // to 'v'.
      setting::Visibility v(setting::Visibility::kVisible);
      if (!err) (void)v.UnmarshalText(text);
      return item(v, err);
    }
    case Type::kDuration: {
      auto [text, err] = store.ReadString(key);
      if (!err) {
        auto dur = platform::ParseDuration(text);
        if (dur.ok()) return item(*dur, Error());
        // A failed parse is treated like a failed read from here on.
        err = dur.error();
      }
      // No value beside the error.
      return {RawItem(setting::RawValue(), setting::MaybeErrorText(err), origin), err};
    }
    case Type::kInvalid:
      break;
  }
  // MaybeErrorText keeps this text, so a setting of an unsupported type shows up in the snapshot
  // as an item with an error.
  const Error err = platform::Errorf("%w: unsupported setting type: %v", setting::ErrTypeMismatch, d.Type());
  return {RawItem(setting::RawValue(), setting::MaybeErrorText(err), origin), err};
}

bool IsNotConfigured(const Error& err) {
  return platform::Is(err, setting::ErrNoSuchKey) || platform::Is(err, setting::ErrNotConfigured);
}

}  // namespace

Result<std::shared_ptr<Reader>> Reader::New(std::shared_ptr<Store> store, setting::Origin origin) {
  auto defs = setting::Definitions();
  if (!defs.ok()) return defs.error();
  // Optional abilities of a store are found by dynamic_cast; null means it lacks this one.
  auto* expirable = dynamic_cast<Expirable*>(store.get());
  if (expirable && expirable->Done().IsSet()) return ErrStoreClosed;
  auto r = std::make_shared<Reader>(PassKey{}, store, std::move(origin), std::move(*defs));
  // Registered before the first read so that a change during that read is not lost: the callback
  // waits for mu_ and then clears the up_to_date_ that the read had set.
  if (auto* changeable = dynamic_cast<Changeable*>(store.get())) {
    // Weak: the store may call back after the reader is gone.
    std::weak_ptr<Reader> weak = r;
    auto unregister = changeable->RegisterChangeCallback([weak] {
      if (auto self = weak.lock()) self->onPolicyChange();
    });
    if (unregister.ok()) {
      r->unregister_change_notifier_ = std::move(*unregister);
    } else {
      loggerx::Errorf()("failed to register %v policy change callback: %v", r->origin_.String(), unregister.error());
    }
  }
  // Fails when a lockable store cannot be locked. The callback is then withdrawn, since no reader
  // is handed out.
  if (auto [_, err] = r->reload(true); err) {
    if (r->unregister_change_notifier_) r->unregister_change_notifier_();
    return err;
  }
  if (expirable) {
    // Ends with the reader (closed or gone); closes it when the store
    // expires first. It holds the store, whose Done it waits on, and only a
    // weak reference to the reader.
    platform::Go([weak = std::weak_ptr<Reader>(r), done = r->done_, store] {
      bool expired = false;
      platform::Select(platform::OnEvent(*done),
                       platform::OnEvent(dynamic_cast<Expirable*>(store.get())->Done(), [&] { expired = true; }));
      if (!expired) return;
      // If both events are set, this may run after a Close; it then finds closing_ set and does
      // nothing.
      if (auto self = weak.lock()) (void)self->Close();
    });
  }
  return r;
}

Reader::Reader(PassKey, std::shared_ptr<Store> store, setting::Origin origin,
               std::vector<std::shared_ptr<setting::Definition>> settings)
    : store_(std::move(store)), origin_(std::move(origin)), settings_(std::move(settings)) {}

Reader::~Reader() { done_->Set(); }

SnapshotPtr Reader::GetSettings() {
  {
    MutexLock lock(mu_);
    if (up_to_date_) return last_policy_;
  }
  // Called without mu_, which reload takes itself. Another thread may have reloaded in between;
  // reload checks up_to_date_ again and skips the second read.
  auto [policy, err] = reload(false);
  if (err) loggerx::Errorf()("failed to reload %v policy: %v", origin_.String(), err);
  return policy;
}

Result<SnapshotPtr> Reader::ReadSettings() {
  auto [policy, err] = reload(true);
  if (err) return err;
  return policy;
}

std::pair<SnapshotPtr, Error> Reader::reload(bool force) {
  MutexLock lock(mu_);
  // A closing reader answers even a forced read with its last snapshot and no error. The check
  // also keeps the code below away from store_, which Close empties.
  if (closing_ || (up_to_date_ && !force)) return {last_policy_, Error()};
  const bool was_up_to_date = up_to_date_;
  // The store lock inside the reader's (see the lock order).
  auto* lockable = dynamic_cast<Lockable*>(store_.get());
  if (lockable) {
    // up_to_date_ is left as it was, so after a store change the next GetSettings tries again.
    if (Error err = lockable->Lock()) return {last_policy_, err};
  }
  // Declared after lock, so the store is unlocked before mu_ is released.
  struct Unlock {
    Lockable* l;
    ~Unlock() {
      if (l) l->Unlock();
    }
  } unlock{lockable};

  up_to_date_ = true;
  SnapshotPtr next = readLocked();
  // The null test is needed for the first read: EqualItems takes null and an empty snapshot as
  // equal, and last_policy_ would stay null. Equal items keep the old snapshot object.
  if (!last_policy_ || !setting::EqualItems(next.get(), last_policy_.get())) {
    last_policy_ = std::move(next);
    if (was_up_to_date) notifySessionsLocked();
  }
  return {last_policy_, Error()};
}

SnapshotPtr Reader::readLocked() {
  metrics::Reset(origin_);
  setting::ItemMap items;
  const std::optional<setting::Origin> origin(origin_);
  for (const auto& d : settings_) {
    if (!origin_.Scope().IsConfigurableSetting(d.get())) continue;
    auto [item, err] = ReadValue(*store_, *d, origin);
    // Left out of the map, so looking the key up in the snapshot gives ErrNotConfigured. Other
    // errors stay as items.
    if (err && IsNotConfigured(err)) {
      metrics::ReportNotConfigured(origin_, d.get());
      continue;
    }
    if (err) {
      metrics::ReportError(origin_, d.get(), err);
    } else {
      metrics::ReportConfigured(origin_, d.get(), item.Value());
    }
    // If two definitions share a key, the later one's item replaces the earlier.
    items.insert_or_assign(d->GetKey(), std::move(item));
  }
  return setting::Snapshot::New(items, origin_);
}

// Does no reading itself, so several changes in a row cost one read. Flag and tokens change under
// one lock, so a session woken by its token finds the reader out of date and gets a new read.
void Reader::onPolicyChange() {
  MutexLock lock(mu_);
  up_to_date_ = false;
  notifySessionsLocked();
}

void Reader::notifySessionsLocked() {
  // A full channel already holds a token the session has not taken: this
  // change merges into it.
  for (const auto& [_, s] : sessions_) (void)s->policy_changed_.TrySend(PolicyChangedToken{});
}

Result<std::shared_ptr<ReadingSession>> Reader::OpenSession() {
  auto s = std::make_shared<ReadingSession>(ReadingSession::PassKey{}, shared_from_this());
  MutexLock lock(mu_);
  // Checked under the same lock as the Add: a session is either refused or already in the set that
  // Close empties.
  if (closing_) return ErrStoreClosed;
  s->handle_ = sessions_.Add(s);
  return s;
}

void Reader::closeSession(set::Handle h) {
  // Declared before lock and so destroyed after it. Dropping a session may drop a reference to
  // this reader, whose mutex must not be held then.
  std::shared_ptr<ReadingSession> gone;  // released after the lock
  MutexLock lock(mu_);
  for (auto& [handle, s] : sessions_) {
    if (handle == h) {
      gone = std::move(s);
      break;
    }
  }
  sessions_.Delete(h);
}

Error Reader::Close() {
  {
    MutexLock lock(mu_);
    if (closing_) return Error();
    // From here reload and OpenSession turn back early and a second Close returns, which is why
    // store_ can be used below without the lock.
    closing_ = true;
  }
  // The store is talked to outside the lock: its calls may call back into
  // onPolicyChange, which takes it.
  if (unregister_change_notifier_) unregister_change_notifier_();
  if (auto* closable = dynamic_cast<Closable*>(store_.get())) {
    if (Error err = closable->Close()) return err;
  }
  done_->Set();
  // The store and sessions move into locals that outlive the inner lock, so their destructors run
  // without mu_.
  set::HandleSet<std::shared_ptr<ReadingSession>> sessions;
  std::shared_ptr<Store> store;
  {
    MutexLock lock(mu_);
    store = std::move(store_);
    store_.reset();
    sessions = std::move(sessions_);
    sessions_ = {};
    // closeInternal rather than Close, which would take mu_ again through closeSession.
    for (auto& [_, s] : sessions) s->closeInternal();
  }
  return Error();
}

ReadingSession::ReadingSession(PassKey, std::shared_ptr<Reader> reader) : reader_(std::move(reader)) {}

void ReadingSession::Close() {
  // Leaves the set first, so notifySessionsLocked can no longer pick this session once its channel
  // is closed.
  reader_->closeSession(handle_);
  closeInternal();
}

void ReadingSession::closeInternal() {
  // The session and its reader may close at the same time; the exchange lets one of them through.
  if (!closed_.exchange(true)) policy_changed_.Close();
}

}  // namespace vd::syspolicy::source
