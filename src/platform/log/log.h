// The process's standard logger: the plain printf-style logger that code
// without a Logf of its own writes to (a malformed environment knob's fatal
// message, a few unexpected conditions, registry read failures). It writes
// to standard error until the program's entry point aims it elsewhere or
// gives it a prefix. All functions are thread-safe; each line is written
// whole.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/fmt/fmt.h"

namespace vd::platform::log {

// Where lines go; an empty function restores standard error. Each call
// receives one whole line, prefix included, ending with a line break.
void SetOutput(std::function<void(std::string_view line)> out);
// The text put in front of every line ("plov-veldrosin: ").
void SetPrefix(std::string prefix);

// Writes one line: the prefix, text, and a line break unless text ends with
// one.
void Output(std::string_view text);

template <class... Args>
void Printf(std::string_view format, const Args&... args) {
  Output(Sprintf(format, args...));
}

// Writes the line, then ends the process with exit status 1 at once (no
// destructors or exit handlers run).
[[noreturn]] void FatalLine(std::string_view text);

template <class... Args>
[[noreturn]] void Fatalf(std::string_view format, const Args&... args) {
  FatalLine(Sprintf(format, args...));
}

}  // namespace vd::platform::log
