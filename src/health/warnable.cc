/*
 * Builds the fixed records that describe each health warning and finds them again by accessor or
 * subsystem name. Accessors make their record on first call and return the same pointer
 * afterwards; the legacy subsystem records are made together and entered in a code-keyed registry
 * through Register. Warning text comes from calling a record's Text with the arguments at hand,
 * read mostly through ArgOf. The records hold no raised or healthy state: IsVisible receives that
 * from its caller as a warningState and a clock.
 */
#include "health/warnable.h"

#include <unordered_map>

#include "platform/error/error.h"
#include "platform/fmt/fmt.h"
#include "platform/sync/mutex.h"
#include "version/version.h"

namespace vd::health {

using platform::Second;
using platform::Sprintf;

// The closure owns the text, so the caller's string need not outlive this call, and each
// invocation returns a fresh copy.
TextFunc StaticMessage(std::string text) {
  return [text = std::move(text)](const Args&) { return text; };
}

// The result refers into args or to a static empty string, so use it only while args lives and is
// unchanged. Absent and empty arguments look the same here; a text that must tell them apart has
// to search args itself.
const std::string& ArgOf(const Args& args, std::string_view key) {
  // Static because a reference to it is returned after the call has ended.
  static const std::string kEmpty;
  auto it = args.find(std::string(key));
  return it == args.end() ? kEmpty : it->second;
}

// The boundary is inclusive: with TimeToVisible at 10 seconds, a warning broken for 9 seconds is
// hidden and one broken for exactly 10 is visible. A null ws skips the clock, so it must be tested
// before BrokenSince is read.
bool Warnable::IsVisible(const warningState* ws, const vdtime::Clock& clock) const {
  if (ws == nullptr || TimeToVisible <= platform::Duration(0)) return true;
  return clock.Since(ws->BrokenSince) >= TimeToVisible;
}

namespace {

// Maps a code to its warnable without owning it. Entries are never removed, which is why a
// registered warnable has to outlive every later use.
struct Registry {
  platform::Mutex mu;
  std::unordered_map<std::string, const Warnable*> by_code GUARDED_BY(mu);
};
Registry& Reg() {
  // A function-local static is built on first use, so registering works even from another file's
  // static initialiser.
  static Registry r;
  return r;
}

// The short product-update texts on the platforms whose updates come from a
// store or the desktop application; the long ones add the command hint.
bool ShortUpdateText() {
  return version::IsMacAppStore() || version::IsAppleTV() || version::IsMacSys() || version::IsWindowsGUI();
}

// Begins with a space because it is appended straight after the full stop of the update sentence.
constexpr const char* kUpdateHint = " Run `veldrosin update` or `veldrosin set --auto-update` to update now.";

// The heap copy is deliberately never deleted: other records' DependsOn lists and callers keep the
// bare pointer, and its address is its identity.
const Warnable* Make(Warnable w) { return new Warnable(std::move(w)); }

}  // namespace

// One lock spans the duplicate check and the insertion, so two threads bringing the same code
// cannot both pass. The key is a copy of Code taken now; changing Code afterwards would not move
// the entry. Registering the same pointer twice also counts as a duplicate.
const Warnable* Register(const Warnable* w) {
  Registry& r = Reg();
  platform::MutexLock lock(r.mu);
  if (r.by_code.count(w->Code)) platform::Fatal(Sprintf("health: a Warnable with code %q was already registered", w->Code));
  r.by_code[w->Code] = w;
  return w;
}

namespace {

// The lambda runs once, under the guard the language puts on function statics, so concurrent first
// callers wait for a complete map. Each record is also entered through Register, which reserves
// the four subsystem names as codes: registering another warnable with code "dns" stops the
// process.
const std::unordered_map<std::string, const Warnable*>& SubsystemWarnables() {
  static const auto* m = [] {
    auto* out = new std::unordered_map<std::string, const Warnable*>();
    for (std::string_view s : {SysRouter, SysDNS, SysDNSManager, SysVKA}) {
      // Title and DependsOn stay empty, so the text is the only description these records carry:
      // whatever was passed under ArgLegacyError, unchanged.
      Warnable w;
      w.Code = std::string(s);
      w.Severity = std::string(SeverityMedium);
      w.Text = [](const Args& a) { return ArgOf(a, ArgLegacyError); };
      // Copied first because the next statement moves w away, and the right side of an assignment
      // is evaluated before the subscript on the left; w.Code could no longer serve as the key
      // there.
      const std::string code = w.Code;
      (*out)[code] = Register(Make(std::move(w)));
    }
    return out;
  }();
  return *m;
}

}  // namespace

// Called only for the side effect of building the map; repeated calls find it already built and
// register nothing twice.
void RegisterWarnables() { (void)SubsystemWarnables(); }

// Does not return null, so callers may use the result unchecked, but s must be exactly one of the
// four Sys names.
const Warnable* SubsystemWarnable(std::string_view s) {
  const auto& m = SubsystemWarnables();
  auto it = m.find(std::string(s));
  if (it == m.end()) platform::Fatal(Sprintf("health: no Warnable for Subsystem %q", s));
  return it->second;
}

// The table below names only the fields each warnable sets; the others keep
// their default member initializers, which g++ 12 reports as missing.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#define VD_WARNABLE(fn, ...)                        \
  const Warnable* fn() {                            \
    static const Warnable* const w = Make(__VA_ARGS__); \
    return w;                                       \
  }

// In this table each accessor keeps its record in its own function static. A DependsOn entry calls
// another accessor while the record is being built, so definition order does not matter, but
// dependencies must never form a cycle: that would re-enter a static still being initialised.
// These records go through Make alone and are not entered in the registry.
VD_WARNABLE(UpdateAvailableWarnable, Warnable{
  .Code = "update-available", .Title = "Update available",
  .Text = [](const Args& a) {
    std::string s = Sprintf("An update from version %s to %s is available.", ArgOf(a, ArgCurrentVersion),
                            ArgOf(a, ArgAvailableVersion));
    // The hint is left off where ShortUpdateText() holds, since updates there do not come from the
    // command line.
    return ShortUpdateText() ? s : s + kUpdateHint;
  },
  .Severity = std::string(SeverityLow)})

VD_WARNABLE(SecurityUpdateAvailableWarnable, Warnable{
  .Code = "security-update-available", .Title = "Security update available",
  .Text = [](const Args& a) {
    std::string s = Sprintf("A security update from version %s to %s is available.", ArgOf(a, ArgCurrentVersion),
                            ArgOf(a, ArgAvailableVersion));
    // Same choice of ending as for an ordinary update; only the sentence and the severity differ.
    return ShortUpdateText() ? s : s + kUpdateHint;
  },
  .Severity = std::string(SeverityMedium)})

VD_WARNABLE(UnstableWarnable, Warnable{
  .Code = "is-using-unstable-version", .Title = "Using an unstable version",
  .Text = StaticMessage("This is an unstable version of Veldrosin meant for testing and development purposes. "
                        "Please report any issues to Veldrosin."),
  .Severity = std::string(SeverityLow)})

VD_WARNABLE(NetworkStatusWarnable, Warnable{
  .Code = "network-status", .Title = "Network down",
  .Text = StaticMessage("Veldrosin cannot connect because the network is down. Check your Internet connection."),
  .Severity = std::string(SeverityMedium), .ImpactsConnectivity = true, .TimeToVisible = 5 * Second})

VD_WARNABLE(IPNStateWarnable, Warnable{
  .Code = "wantrunning-false", .Title = "Veldrosin off", .Text = StaticMessage("Veldrosin is stopped."),
  .Severity = std::string(SeverityLow)})

VD_WARNABLE(LocalLogWarnable, Warnable{
  .Code = "local-log-config-error", .Title = "Local log misconfiguration",
  .Text = [](const Args& a) { return Sprintf("The local log is misconfigured: %v", ArgOf(a, ArgError)); },
  .Severity = std::string(SeverityLow)})

VD_WARNABLE(LoginStateWarnable, Warnable{
  .Code = "login-state", .Title = "Logged out",
  .Text = [](const Args& a) {
    // Searches directly instead of using ArgOf because presence matters: without the key the
    // sentence about the last error is dropped, while an empty error still prints it with nothing
    // after the colon.
    auto it = a.find(std::string(ArgError));
    if (it == a.end()) return std::string("You are logged out.");
    return Sprintf("You are logged out. The last login error was: %v", it->second);
  },
  .Severity = std::string(SeverityMedium), .DependsOn = {IPNStateWarnable()}})

VD_WARNABLE(NotInMapPollWarnable, Warnable{
  .Code = "not-in-map-poll", .Title = "Out of sync",
  .Text = StaticMessage("Unable to connect to the Veldrosin coordination server to synchronize the state of your "
                        "veldnet. Peer reachability might degrade over time."),
  .Severity = std::string(SeverityMedium), .DependsOn = {NetworkStatusWarnable(), IPNStateWarnable()},
  .TimeToVisible = 480 * Second})

VD_WARNABLE(NoDERPHomeWarnable, Warnable{
  .Code = "no-derp-home", .Title = "No home relay server",
  .Text = StaticMessage("Veldrosin could not connect to any relay server. Check your Internet connection."),
  .Severity = std::string(SeverityMedium), .DependsOn = {NetworkStatusWarnable()}, .ImpactsConnectivity = true,
  .TimeToVisible = 10 * Second})

VD_WARNABLE(NoDERPConnectionWarnable, Warnable{
  .Code = "no-derp-connection", .Title = "Relay server unavailable",
  .Text = [](const Args& a) {
    const std::string& name = ArgOf(a, ArgDERPRegionName);
    // The region name is preferred; a missing and an empty name both fall through to the numeric
    // ID, so callers should always pass the ID. With ID "7" and no name the text says "with ID
    // '7'".
    if (!name.empty())
      return Sprintf("Veldrosin could not connect to the '%s' relay server. Your Internet connection might be down, "
                     "or the server might be temporarily unavailable.",
                     name);
    return Sprintf("Veldrosin could not connect to the relay server with ID '%s'. Your Internet connection might be "
                   "down, or the server might be temporarily unavailable.",
                   ArgOf(a, ArgDERPRegionID));
  },
  .Severity = std::string(SeverityMedium), .DependsOn = {NetworkStatusWarnable(), NoDERPHomeWarnable()},
  .ImpactsConnectivity = true, .TimeToVisible = 10 * Second})

VD_WARNABLE(DERPTimeoutWarnable, Warnable{
  .Code = "derp-timed-out", .Title = "Relay server timed out",
  .Text = [](const Args& a) {
    const std::string& name = ArgOf(a, ArgDERPRegionName);
    if (!name.empty())
      return Sprintf("Veldrosin hasn't heard from the '%s' relay server in %v. The server might be temporarily "
                     "unavailable, or your Internet connection might be down.",
                     name, ArgOf(a, ArgDuration));
    // Reached without a region name. The duration arrives as finished text, so "2m5s" appears
    // exactly as the caller formatted it.
    return Sprintf("Veldrosin hasn't heard from the home relay server (region ID '%v') in %v. The server might be "
                   "temporarily unavailable, or your Internet connection might be down.",
                   ArgOf(a, ArgDERPRegionID), ArgOf(a, ArgDuration));
  },
  .Severity = std::string(SeverityMedium),
  .DependsOn = {NetworkStatusWarnable(), NoDERPConnectionWarnable(), NoDERPHomeWarnable()}})

VD_WARNABLE(DERPRegionErrorWarnable, Warnable{
  .Code = "derp-region-error", .Title = "Relay server error",
  .Text = [](const Args& a) {
    // Region "3" with error "overloaded" reads "The relay server #3 is reporting an issue:
    // overloaded".
    return Sprintf("The relay server #%v is reporting an issue: %v", ArgOf(a, ArgDERPRegionID), ArgOf(a, ArgError));
  },
  .Severity = std::string(SeverityLow), .DependsOn = {NetworkStatusWarnable()}})

VD_WARNABLE(NoUDP4BindWarnable, Warnable{
  .Code = "no-udp4-bind", .Title = "NAT traversal setup failure",
  .Text = StaticMessage("Veldrosin couldn't listen for incoming UDP connections."),
  .Severity = std::string(SeverityMedium), .DependsOn = {NetworkStatusWarnable(), IPNStateWarnable()},
  .ImpactsConnectivity = true})

VD_WARNABLE(MapResponseTimeoutWarnable, Warnable{
  .Code = "mapresponse-timeout", .Title = "Network map response timeout",
  .Text = [](const Args& a) {
    return Sprintf("Veldrosin hasn't received a network map from the coordination server in %s.",
                   ArgOf(a, ArgDuration));
  },
  .Severity = std::string(SeverityMedium), .DependsOn = {NetworkStatusWarnable(), IPNStateWarnable()}})

VD_WARNABLE(TLSConnectionFailedWarnable, Warnable{
  .Code = "tls-connection-failed", .Title = "Encrypted connection failed",
  .Text = [](const Args& a) {
    // %q adds double quotes inside the single ones, giving '"ctl.example"'; the unit test expects
    // exactly this form.
    return Sprintf("Veldrosin could not establish an encrypted connection with '%q': %v", ArgOf(a, ArgServerName),
                   ArgOf(a, ArgError));
  },
  .Severity = std::string(SeverityMedium), .DependsOn = {NetworkStatusWarnable()}})

VD_WARNABLE(RozivOdodReceiveFuncWarnable, Warnable{
  .Code = "rozivodod-receive-func-error", .Title = "RozivOdod function not running",
  .Text = [](const Args& a) {
    return Sprintf("The RozivOdod function %s is not running. You might experience connectivity issues.",
                   ArgOf(a, ArgRozivOdodFunctionName));
  },
  .Severity = std::string(SeverityMedium)})

VD_WARNABLE(TestWarnable, Warnable{
  .Code = "test-warnable", .Title = "Test warnable",
  .Text = [](const Args& a) { return ArgOf(a, ArgError); }, .Severity = std::string(SeverityLow)})

VD_WARNABLE(ApplyDiskConfigWarnable, Warnable{
  .Code = "apply-disk-config", .Title = "Could not apply configuration",
  .Text = [](const Args& a) {
    return Sprintf("An error occurred applying the Veldrosin envknob configuration stored on disk: %v",
                   ArgOf(a, ArgError));
  },
  .Severity = std::string(SeverityMedium)})

VD_WARNABLE(WarmingUpWarnable, Warnable{
  .Code = "warming-up", .Title = "Veldrosin is starting", .Text = StaticMessage("Veldrosin is starting. Please wait."),
  .Severity = std::string(SeverityLow)})

VD_WARNABLE(IPForwardingWarnable, Warnable{
  .Code = "ip-forwarding-off", .Title = "IP forwarding is off",
  .Text = StaticMessage("Subnet routing is enabled, but IP forwarding is disabled. Check that IP forwarding is "
                        "enabled on your machine."),
  .Severity = std::string(SeverityMedium), .MapDebugFlag = "warn-ip-forwarding-off", .ImpactsConnectivity = true})

#undef VD_WARNABLE

}  // namespace vd::health
