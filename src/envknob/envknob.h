// Environment knobs: the debugging, testing and tuning switches of the node,
// read from the process environment (names beginning with VD_).
//
// Two ways to read a knob:
//  - Registration, at process start (a package's registration function): the
//    variable is read and parsed once into a cell, and the caller keeps a
//    KnobGetter that returns the cell's current value. A cell changes later
//    only through Setenv. Registering a name again in the same kind returns
//    a getter over the same cell.
//  - Direct reads at the moment of use (String, Bool, LookupInt, ...), which
//    read the environment afresh on every call; not for hot paths.
//
// Every value read is noted so that LogCurrent can list the knobs in effect.
// A malformed value stops the process: the message goes to the standard
// logger and the process exits with status 1. An empty variable counts as
// unset in every kind.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error/error.h"
#include "platform/time/time.h"
#include "syncs/atomic_value.h"
#include "types/opt/opt.h"

namespace vd::envknob {

// Returns the current value of one registered cell: a plain atomic read
// (callable from any thread, on hot paths too). Cells live for the rest of
// the process, so getters may be copied and kept anywhere.
template <class T>
class KnobGetter {
 public:
  explicit KnobGetter(const syncs::AtomicValue<T>* cell) : cell_(cell) {}
  T operator()() const { return cell_->Load(); }

 private:
  const syncs::AtomicValue<T>* cell_;
};

// Registration. The empty or unset variable gives "", false, unset, 0, 0.
KnobGetter<std::string> RegisterString(std::string_view name);
KnobGetter<bool> RegisterBool(std::string_view name);
KnobGetter<opt::Bool> RegisterOptBool(std::string_view name);  // "true", "false" or unset
KnobGetter<platform::Duration> RegisterDuration(std::string_view name);
KnobGetter<int64_t> RegisterInt(std::string_view name);

// Direct reads.
// The variable's text; "" when unset or empty.
std::string String(std::string_view name);
// Boolean forms: 1 t T TRUE true True / 0 f F FALSE false False, nothing else.
bool Bool(std::string_view name);             // empty: false
bool BoolDefaultTrue(std::string_view name);  // empty: true
// (value, true) when the variable is non-empty; (false, false) otherwise.
std::pair<bool, bool> LookupBool(std::string_view name);
// (value, true) for a decimal integer (optional sign); (0, false) when empty.
std::pair<int64_t, bool> LookupInt(std::string_view name);
// (value, true) for digits of base (no sign) below 2^bits; (0, false) when
// empty.
std::pair<uint64_t, bool> LookupUintSized(std::string_view name, int base, int bits);

// Sets the process environment variable, notes the new value (drops the note
// when it is empty) and refreshes every registered cell of that name, in
// every kind, parsing it as at registration.
void Setenv(std::string_view name, std::string_view value);

// The noted values, sorted by name (bytewise).
std::vector<std::pair<std::string, std::string>> Noted();

// Writes one line per noted value, "envknob: %s=%q", in name order, through
// logf (any printf-style function).
template <class Logf>
void LogCurrent(Logf&& logf) {
  for (const auto& [name, value] : Noted()) logf("envknob: %s=%q", name, value);
}

// The error of applying a knob configuration stored on disk. No component of
// this program reads such a configuration, so it is always empty.
platform::Error ApplyDiskConfigError();

// Registers the knobs of this package (VD_ALLOW_ADMIN_CONSOLE_REMOTE_UPDATE);
// the program's start calls it.
void RegisterKnobs();

// Named readers.
std::string GOOS();  // VD_DEBUG_FAKE_GOOS when non-empty, else "windows"
bool NoLogsNoSupport();
void SetNoLogsNoSupport();
bool CanSSHD();
std::string SSHPolicyFile();
bool SSHIgnoreVeldnetPolicy();
bool AssumeNetworkUp();
bool IsCertShareReadOnlyMode();
bool VKASkipSignatureCheck();
bool AllowsRemoteUpdate();
// VD_DEBUG_MAX_QUEUES when set (at least 1); otherwise the number of
// processors the process may use, at most 16.
int MaxQueues();

}  // namespace vd::envknob
