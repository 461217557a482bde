// Host facts: the host-describing part of the Hostinfo record the node sends
// to the control server, and each fact on its own (operating-system version,
// hosting environment, host name, installation type, cloud).
//
// Facts that cannot change while the process runs are computed at most once
// (the first caller computes, concurrent callers wait); New builds a fresh
// record on every call and reads the host name each time. Every function is
// thread-safe.
#pragma once

#include <functional>
#include <string>

#include "platform/net/addr.h"
#include "veldcfg/hostinfo.h"

namespace vd::hostinfo {

// A hosting-environment code ("kn", "lm", "hr", "az", "fg", "fly", "k8s",
// "dde", "repl", "haao") or empty.
using EnvType = std::string;
// "aws", "gcp", "azure", "hetzner", "digitalocean" or empty.
using Cloud = std::string;

// A new record with the host fields set; every hook registered with
// RegisterHostinfoNewHook then runs on it, in registration order.
veldcfg::Hostinfo New();
void RegisterHostinfoNewHook(std::function<void(veldcfg::Hostinfo&)> hook);

// The override when set, else the platform's version text (computed once).
std::string GetOSVersion();
// The detected hosting environment, detected once (the empty answer too).
EnvType GetEnvType();
// The override when set, else the operating system's host name ("" on error).
std::string Hostname();
// The installation type; the embedded node server stores "vdnet".
void SetPackage(std::string v);
std::string FirewallMode();
bool IsInVM86();

// The cloud the host runs in (never found on this platform).
Cloud Get();
// The cloud's internal DNS resolver; the invalid Addr for the empty cloud.
platform::net::Addr ResolverIP(const Cloud& c);
// Whether the DNS forwarder routes "internal." to the cloud's resolver.
bool HasInternalTLD(const Cloud& c);

// The detection rule over an environment lookup (for tests; GetEnvType
// applies it to the process environment).
EnvType DetectEnvType(const std::function<std::string(const char*)>& getenv);

}  // namespace vd::hostinfo
