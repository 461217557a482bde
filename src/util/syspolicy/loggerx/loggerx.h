// The log output of all policy code: the process's standard logger with the
// prefix "syspolicy: " ("syspolicy: [v2] " for verbose lines unless debug
// logging is on).
#pragma once

#include "types/logger/logger.h"

namespace vd::syspolicy::loggerx {

// "syspolicy: " lines; Errorf is the same writer.
const logger::Logf& Printf();
const logger::Logf& Errorf();
// "syspolicy: [v2] " lines.
const logger::Logf& Verbosef();

// Verbose lines are written as plain lines while this is on. Nothing in this
// system turns it on.
void SetDebugLoggingEnabled(bool on);
bool DebugLoggingEnabled();

}  // namespace vd::syspolicy::loggerx
