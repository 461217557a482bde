#include "version/knobs.h"

#include "envknob/envknob.h"
#include "platform/log/bug.h"
#include "version/version.h"

namespace vd::version {

namespace {
envknob::KnobGetter<opt::Bool> CrashKnob() {
  static const envknob::KnobGetter<opt::Bool> getter = envknob::RegisterOptBool("VD_DEBUG_CRASH_ON_UNEXPECTED");
  return getter;
}
}  // namespace

void RegisterKnobs() {
  (void)CrashKnob();
  // The bug tier asks the knob whether a bug of ours stops the process;
  // installed once however often the program registers.
  static const bool installed = (platform::log::SetCrashOnBug(&CrashOnUnexpected), true);
  (void)installed;
}

bool CrashOnUnexpectedFrom(const opt::Bool& knob, bool unstable_build) {
  auto [v, ok] = knob.Get();
  return ok ? v : unstable_build;
}

bool CrashOnUnexpected() { return CrashOnUnexpectedFrom(CrashKnob()(), IsUnstableBuild()); }

std::string IPCVersion() {
  std::string fake = envknob::String("VD_DEBUG_FAKE_IPC_VERSION");
  return fake.empty() ? Long() : fake;
}

}  // namespace vd::version
