// The bug tier, between an expected failure (an Error) and a fatal one:
//
//   log::Bug(logf_, "rozivodod.upsertEndpoint", "upsertEndpoint called with zero NodeID");
//   log::PeerBug(logf_, "rozivodod.disco.viaDERP", "%s packets should only come via DERP", typ);
//
// Bug: an invariant of our own code broke. PeerBug: a peer or a server sent
// what the protocol forbids. Both write the line "[unexpected] " and the
// text through logf (any printf-style log function; kStandardLogf for the
// standard logger), and add one to the place's count in the
// process's "unexpected" metric (an expvar map from place to count): the
// place is for the metric, never for the line, whose words are the
// system's own. A lead goes before the marker where the line has one
// ("netmap: [unexpected] ...").
//
// A bug of ours also ends the process where bugs are fatal: in test
// binaries, and where the installed crash rule says so (the
// crash-on-unexpected knob). A peer's bug never does, so that nothing from
// the network can stop the node (the fuzz targets feed hostile peers). Both
// go on otherwise.
//
// Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "platform/fmt/fmt.h"
#include "platform/log/log.h"

// The marker as a literal, for texts fixed at compile time (a parser's note
// that its caller logs): VD_UNEXPECTED "dropping short ping frame".
#define VD_UNEXPECTED "[unexpected] "

namespace vd::platform::log {

// The marker and text, after lead; a text that begins with ':' follows the
// marker at once ("[unexpected]: ..."), and an empty text leaves the marker
// last on the line, with no space after it.
std::string Unexpected(std::string_view text, std::string_view lead = {});

// Counts one at place; for a bug of ours, ends the process (after writing
// line to the standard logger) where bugs are fatal. The forms below call
// it; a caller that only needs the marked text (an error to return, a note
// a parser hands back) calls it itself.
void CountBug(std::string_view place, std::string_view line);
void CountPeerBug(std::string_view place);

// Whether a bug of ours ends the process now.
bool BugsFatal();
// Installs the rule that, outside tests, says whether a bug of ours ends
// the process (the version package's crash-on-unexpected knob). Once: a
// second call is itself a bug.
void SetCrashOnBug(std::function<bool()> crash);

// The count of bugs reported at place so far.
int64_t BugCount(std::string_view place);

// Whether this is a test binary (its test harness is linked in).
bool InTestBinary();

// The standard logger as a log function for the forms below.
struct StandardLogf {
  template <class... A>
  void operator()(std::string_view format, const A&... args) const {
    Output(Sprintf(format, args...));
  }
};
inline constexpr StandardLogf kStandardLogf{};

// The marker goes into the format, so that a rate-limited logf still tells
// one line from another.
template <class Logf, class... A>
void BugLead(const Logf& logf, std::string_view place, std::string_view lead, std::string_view format,
             const A&... args) {
  const std::string marked = Unexpected(format, lead);
  logf(marked, args...);
  CountBug(place, Sprintf(marked, args...));
}

template <class Logf, class... A>
void PeerBugLead(const Logf& logf, std::string_view place, std::string_view lead, std::string_view format,
                 const A&... args) {
  logf(Unexpected(format, lead), args...);
  CountPeerBug(place);
}

template <class Logf, class... A>
void Bug(const Logf& logf, std::string_view place, std::string_view format, const A&... args) {
  BugLead(logf, place, {}, format, args...);
}

template <class Logf, class... A>
void PeerBug(const Logf& logf, std::string_view place, std::string_view format, const A&... args) {
  PeerBugLead(logf, place, {}, format, args...);
}

// A bug reported as the error a caller returns: logs and counts as the
// forms above, and the error's text is the marked line. The format may wrap
// an error with %w, as Errorf's does.
template <class Logf, class... A>
Error BugError(const Logf& logf, std::string_view place, std::string_view format, const A&... args) {
  const std::string marked = Unexpected(format);
  logf(marked, args...);
  Error err = Errorf(marked, args...);
  CountBug(place, err.Message());
  return err;
}

template <class Logf, class... A>
Error PeerBugError(const Logf& logf, std::string_view place, std::string_view format, const A&... args) {
  PeerBug(logf, place, format, args...);
  return Errorf(Unexpected(format), args...);
}

// For a test that drives a bug of ours on purpose: while one is alive, a
// bug of ours in a test binary is logged and counted but does not end it.
// The rule outside tests is unchanged. Thread-safe; one may outlive another.
class ExpectBugs {
 public:
  ExpectBugs();
  ~ExpectBugs();
  ExpectBugs(const ExpectBugs&) = delete;
  ExpectBugs& operator=(const ExpectBugs&) = delete;
};

}  // namespace vd::platform::log
