// Warnables: the kinds of health warning the node can show, each with a
// stable code, a title, a severity, a text built from arguments, the
// warnables it depends on, whether it cuts connectivity and how long it must
// last before it is shown.
//
// Warnables are process-wide values that live for the whole process and are
// compared by address. The health package's own warnables are reached through
// the accessor functions below (each built once, on first use, safe from any
// thread). Other packages declare theirs with Register from their
// registration functions; a second warnable with one code stops the process.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/time/time.h"
#include "vdtime/clock.h"

namespace vd::health {

using WarnableCode = std::string;
using Severity = std::string;
inline constexpr std::string_view SeverityLow = "low";
inline constexpr std::string_view SeverityMedium = "medium";
inline constexpr std::string_view SeverityHigh = "high";

// A text argument key and the arguments of one warning. A missing key reads
// as the empty text.
using Arg = std::string;
using Args = std::map<Arg, std::string>;

inline constexpr std::string_view ArgError = "error";
inline constexpr std::string_view ArgCurrentVersion = "current-version";
inline constexpr std::string_view ArgAvailableVersion = "available-version";
inline constexpr std::string_view ArgDERPRegionID = "derp-region-id";
inline constexpr std::string_view ArgDERPRegionName = "derp-region-name";
inline constexpr std::string_view ArgDuration = "duration";
inline constexpr std::string_view ArgState = "State";
inline constexpr std::string_view ArgRozivOdodFunctionName = "rozivodod-function-name";
inline constexpr std::string_view ArgServerName = "server-name";
inline constexpr std::string_view ArgLegacyError = "LegacyError";

using TextFunc = std::function<std::string(const Args&)>;
// A text function that ignores its arguments.
TextFunc StaticMessage(std::string text);
// The argument's text; "" when missing.
const std::string& ArgOf(const Args& args, std::string_view key);

struct warningState {
  platform::Time BrokenSince;
  Args args;

  bool operator==(const warningState&) const = default;
};

struct Warnable {
  WarnableCode Code;
  std::string Title;
  TextFunc Text;
  health::Severity Severity;
  std::vector<const Warnable*> DependsOn;
  std::string MapDebugFlag;
  bool ImpactsConnectivity = false;
  platform::Duration TimeToVisible;

  // True when ws is absent, TimeToVisible is 0, or at least TimeToVisible
  // has passed since ws->BrokenSince.
  bool IsVisible(const warningState* ws, const vdtime::Clock& clock) const;
};

// Enters w under its code and returns it; a second warnable with the same
// code stops the process. w must live for the rest of the process.
const Warnable* Register(const Warnable* w);

// The legacy subsystems, each with a warnable of its own.
using Subsystem = std::string;
inline constexpr std::string_view SysRouter = "router";
inline constexpr std::string_view SysDNS = "dns";
inline constexpr std::string_view SysDNSManager = "dns-manager";
inline constexpr std::string_view SysVKA = "veldnet-lock";
// The subsystem's warnable; an unknown subsystem stops the process.
const Warnable* SubsystemWarnable(std::string_view s);

// Makes and registers the legacy subsystem warnables; the program's start
// calls it (the first SubsystemWarnable does it too).
void RegisterWarnables();

// The health package's own warnables.
const Warnable* UpdateAvailableWarnable();
const Warnable* SecurityUpdateAvailableWarnable();
const Warnable* UnstableWarnable();
const Warnable* NetworkStatusWarnable();
const Warnable* IPNStateWarnable();  // "wantrunning-false"
const Warnable* LocalLogWarnable();
const Warnable* LoginStateWarnable();
const Warnable* NotInMapPollWarnable();
const Warnable* NoDERPHomeWarnable();
const Warnable* NoDERPConnectionWarnable();
const Warnable* DERPTimeoutWarnable();
const Warnable* DERPRegionErrorWarnable();
const Warnable* NoUDP4BindWarnable();
const Warnable* MapResponseTimeoutWarnable();
const Warnable* TLSConnectionFailedWarnable();
const Warnable* RozivOdodReceiveFuncWarnable();
const Warnable* TestWarnable();
const Warnable* ApplyDiskConfigWarnable();
const Warnable* WarmingUpWarnable();
const Warnable* IPForwardingWarnable();

}  // namespace vd::health
