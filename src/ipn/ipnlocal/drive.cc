// The share list: edits under the backend's lock, stored with the
// preferences and handed to the share server; watchers told after the lock
// is released, each distinct list once.

#include "ipn/ipnlocal/drive.h"

#include <algorithm>
#include <cmath>

#include "ipn/ipnlocal/local.h"
#include "ipn/ipnlocal/profiles.h"
#include "platform/fs/fs.h"

namespace vd::ipnlocal {

namespace json = platform::json;

// The answer of each method here that needs the share server when none is registered.
const platform::Error errDriveNotEnabled = platform::NewError("Velddrive not enabled");

namespace {

// Edits build their new list from copies, so changing an entry, as a rename does, cannot reach the
// preferences still in force.
std::shared_ptr<drive::Share> copyShare(const drive::Share& s) { return std::make_shared<drive::Share>(s); }

// The views share ownership of the list's elements and copy nothing, so they stay valid after the
// lock is released and after the preferences are replaced.
std::vector<drive::ShareView> viewsOf(const json::List<std::shared_ptr<drive::Share>>& shares) {
  std::vector<drive::ShareView> out;
  out.reserve(shares.size());
  for (const std::shared_ptr<drive::Share>& s : shares) out.emplace_back(std::shared_ptr<const drive::Share>(s));
  return out;
}

bool driveShareViewsEqual(const std::optional<std::vector<drive::ShareView>>& last,
                          const std::vector<drive::ShareView>& shares) {
  // Nothing told yet differs from every list, an empty one included, so the first notice always
  // goes out. Entries are compared by position, so a changed order counts as a change.
  if (!last) return false;
  if (last->size() != shares.size()) return false;
  for (size_t i = 0; i < shares.size(); ++i) {
    if (!drive::ShareViewsEqual((*last)[i], shares[i])) return false;
  }
  return true;
}

}  // namespace

// Rounds to about two significant digits: 1234 is below 10,000, so the unit is 100 and the result
// 1200. Values up to 5 are returned as they are, while 6 has the unit 10 and becomes 10. From
// 1,000,000,000 on the unit stays 100,000,000, so larger numbers keep more digits.
double roundTraffic(int64_t n) {
  if (n <= 5) return static_cast<double>(n);
  int64_t unit = 100'000'000;
  for (const auto& [below, u] : {std::pair<int64_t, int64_t>{1'000, 10},
                                 {10'000, 100},
                                 {100'000, 1'000},
                                 {1'000'000, 10'000},
                                 {10'000'000, 100'000},
                                 {100'000'000, 1'000'000},
                                 {1'000'000'000, 10'000'000}}) {
    // The bounds rise, so the first one above n gives the finest unit that applies.
    if (n < below) {
      unit = u;
      break;
    }
  }
  return std::round(static_cast<double>(n) / static_cast<double>(unit)) * static_cast<double>(unit);
}

std::string parseDriveFileExtensionForLog(std::string_view path) {
  // Searches from the end and stops at a separator of either kind, so a dot in a directory name is
  // not taken for an extension: "a.d/file" gives "unknown", "x.tar.gz" gives ".gz".
  for (size_t i = path.size(); i > 0; --i) {
    const char c = path[i - 1];
    if (c == '/' || c == '\\') return "unknown";
    if (c != '.') continue;
    const std::string_view ext = path.substr(i - 1);
    // A quote anywhere in the extension replaces all of it by "removed"; spaces are merely left
    // out, so ".t xt" becomes ".txt".
    if (ext.find('"') != std::string_view::npos) return "removed";
    std::string out;
    for (char e : ext) {
      if (e != ' ') out.push_back(e);
    }
    return out;
  }
  return "unknown";
}

// Null when no share server is registered; callers test for it before they change anything.
std::shared_ptr<drive::FileSystemForRemote> LocalBackend::driveForRemote() const {
  return sys.DriveForRemote.IsSet() ? sys.DriveForRemote.Get() : nullptr;
}

platform::Error LocalBackend::DriveSetServerAddr(const std::string& addr) {
  const std::shared_ptr<drive::FileSystemForRemote> fs = driveForRemote();
  if (!fs) return errDriveNotEnabled;
  fs->SetFileServerAddr(addr);
  return {};
}

// The caller holds mu, as the current preferences are read here.
std::vector<drive::ShareView> LocalBackend::driveSharesLocked() { return viewsOf(pm->CurrentPrefs().get()->DriveShares); }

std::vector<drive::ShareView> LocalBackend::DriveGetShares() {
  backendLock lock(mu);
  return driveSharesLocked();
}

platform::Error LocalBackend::DriveSetShare(const drive::Share& share_in) {
  // Stored names are in normalized form, so the name is normalized before it is compared. A bad
  // name returns before the lock is taken.
  platform::Result<std::string> name = drive::NormalizeShareName(share_in.Name);
  if (!name) return name.error();
  drive::Share share = share_in;
  share.Name = std::move(*name);
  std::vector<drive::ShareView> stored;
  {
    backendLock lock(mu);
    const std::shared_ptr<drive::FileSystemForRemote> fs = driveForRemote();
    if (!fs) return errDriveNotEnabled;
    std::vector<std::shared_ptr<drive::Share>> next;
    bool added = false;
    for (const std::shared_ptr<drive::Share>& s : pm->CurrentPrefs().get()->DriveShares) {
      if (!s || s->Name == share.Name) continue;
      // Keeps the list sorted by name: with a and c stored, b goes in when c is reached. An entry
      // of the same name was skipped above, so setting a share that exists replaces it.
      if (!added && s->Name > share.Name) {
        next.push_back(copyShare(share));
        added = true;
      }
      next.push_back(copyShare(*s));
    }
    // Reached when the name sorts after all others or the list was empty.
    if (!added) next.push_back(copyShare(share));
    if (platform::Error err = driveSetSharesLocked(std::move(next))) return err;
    // Read back from the preferences because next was moved away. The server gets the list only
    // after it has been stored, so a failed store leaves server and watchers as they were.
    stored = driveSharesLocked();
    fs->SetShares(stored);
  }
  driveNotifyShares(std::move(stored));
  return {};
}

platform::Error LocalBackend::DriveRenameShare(const std::string& old_name, const std::string& new_name_in) {
  platform::Result<std::string> new_name = drive::NormalizeShareName(new_name_in);
  if (!new_name) return new_name.error();
  std::vector<drive::ShareView> stored;
  {
    backendLock lock(mu);
    const std::shared_ptr<drive::FileSystemForRemote> fs = driveForRemote();
    if (!fs) return errDriveNotEnabled;
    std::vector<std::shared_ptr<drive::Share>> next;
    bool found = false;
    for (const std::shared_ptr<drive::Share>& s : pm->CurrentPrefs().get()->DriveShares) {
      if (!s) continue;
      // Tested for each entry before the old name is, so a taken new name gives ErrExist even if
      // the old one does not exist, and so does renaming a share to its present name.
      if (s->Name == *new_name) return platform::fs::ErrExist;
      std::shared_ptr<drive::Share> c = copyShare(*s);
      if (s->Name == old_name) {
        c->Name = *new_name;
        found = true;
      }
      next.push_back(std::move(c));
    }
    if (!found) return platform::fs::ErrNotExist;
    // A new name can belong elsewhere: a, b, c with a renamed to d must become b, c, d.
    // DriveSetShare relies on this order to find its place.
    std::sort(next.begin(), next.end(), [](const auto& a, const auto& b) { return a->Name < b->Name; });
    if (platform::Error err = driveSetSharesLocked(std::move(next))) return err;
    stored = driveSharesLocked();
    fs->SetShares(stored);
  }
  driveNotifyShares(std::move(stored));
  return {};
}

platform::Error LocalBackend::DriveRemoveShare(const std::string& name_in) {
  platform::Result<std::string> name = drive::NormalizeShareName(name_in);
  if (!name) return name.error();
  std::vector<drive::ShareView> stored;
  {
    backendLock lock(mu);
    const std::shared_ptr<drive::FileSystemForRemote> fs = driveForRemote();
    if (!fs) return errDriveNotEnabled;
    std::vector<std::shared_ptr<drive::Share>> next;
    bool removed = false;
    for (const std::shared_ptr<drive::Share>& s : pm->CurrentPrefs().get()->DriveShares) {
      if (!s) continue;
      if (s->Name == *name) {
        removed = true;
        continue;
      }
      next.push_back(copyShare(*s));
    }
    // An unknown name returns before anything is stored or told.
    if (!removed) return platform::fs::ErrNotExist;
    if (platform::Error err = driveSetSharesLocked(std::move(next))) return err;
    stored = driveSharesLocked();
    fs->SetShares(stored);
  }
  driveNotifyShares(std::move(stored));
  return {};
}

platform::Error LocalBackend::driveSetSharesLocked(std::vector<std::shared_ptr<drive::Share>> shares) {
  // Works on a clone, so the preferences in force do not change unless the store succeeds. The
  // caller holds mu.
  auto prefs = std::make_shared<ipn::Prefs>(pm->CurrentPrefs().get()->Clone());
  ipn::MaskedPrefs mp;
  mp.Prefs.DriveShares = json::List<std::shared_ptr<drive::Share>>(std::move(shares));
  // Marks the one preference this edit carries; the others stay as cloned.
  mp.DriveSharesSet = true;
  ipn::ApplyEdits(prefs.get(), mp);
  const ipn::PrefsView view{std::shared_ptr<const ipn::Prefs>(std::move(prefs))};
  // Stored, or the list stays what it was.
  if (platform::Error err = pm->SetPrefsOrKeep(view, pm->CurrentProfile().get()->NetworkProfile)) return err;
  ipn::Notify n;
  // This notice carries the preferences, with keys stripped. The share list itself goes out
  // separately, through driveNotifyShares, once the caller has released mu.
  n.Prefs = stripKeysFromPrefs(pm->CurrentPrefs());
  sendLocked(std::move(n));
  return {};
}

void LocalBackend::driveNotifyShares(std::vector<drive::ShareView> shares) {
  platform::MutexLock lock(driveNotifyMu);
  // Comparison and update happen under the same lock, so two tasks with equal lists send one
  // notice.
  if (driveShareViewsEqual(driveLastNotified, shares)) return;
  ipn::Notify n;
  // Set even when there are no shares, so that removing the last one is still told, as an empty
  // list.
  n.DriveShares = json::List<std::shared_ptr<drive::Share>>::Empty();
  for (const drive::ShareView& s : shares) n.DriveShares.push_back(copyShare(*s.get()));
  // Must follow the loop, since it moves the list the loop reads.
  driveLastNotified = std::move(shares);
  // Sent while the last-notified lock is held, so that two tasks telling
  // different lists cannot reach watchers in the opposite order.
  send(std::move(n));
}

void LocalBackend::driveNotifyCurrentSharesLocked() {
  std::vector<drive::ShareView> shares;
  // With sharing off, watchers are told an empty list while the stored shares stay untouched.
  if (DriveSharingEnabled()) shares = driveSharesLocked();
  // The list is taken now, under the caller's lock, but told from a task, because
  // driveNotifyShares has to run without mu. The captured shared pointer keeps the backend alive
  // until the task is done.
  taskTracker.Spawn([self = shared_from_this(), shares = std::move(shares)]() mutable {
    self->driveNotifyShares(std::move(shares));
  });
}

// Each new network map may retell the list; if it has not changed, the comparison in
// driveNotifyShares drops it.
void LocalBackend::setNetMapLockedDrive() { driveNotifyCurrentSharesLocked(); }

}  // namespace vd::ipnlocal
