// The process runner: runs a program to its end and collects what it prints.
//
// A program is named by its absolute path (LookSystemPath finds one in the
// system's own directories, never through PATH) and gets its argument list
// exactly as given: no shell ever reads it, so no text in an argument can
// change what runs. The child starts in a session of its own with no signal
// blocked or ignored, no descriptor of ours but the three standard ones,
// standard input on /dev/null, and standard output and standard error on
// one pipe, so Combined holds both in the order they were written.
//
// Run reads that pipe to its end (keeping the first MaxOutput bytes and
// discarding the rest, so a talkative child never blocks), then reaps the
// child. When ctx ends first, the child's whole process group is killed
// and Run returns ctx's error. Every call is thread-safe; calls run side by
// side.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context/context.h"
#include "platform/error/error.h"

namespace vd::platform::exec {

struct Command {
  // Absolute path of the program.
  std::string Path;
  // The argument list; Args[0] is the program's own name.
  std::vector<std::string> Args;
  // Bytes of output kept; the rest is read and dropped.
  size_t MaxOutput = 64 << 10;
};

struct Output {
  // Standard output and standard error, interleaved as written.
  std::string Combined;
  // Whether the program ended by itself (ExitCode) or by a signal (Signal).
  bool Exited = false;
  int ExitCode = -1;
  int Signal = 0;

  bool Success() const { return Exited && ExitCode == 0; }
  // Empty on success; "exit status 1" or "signal: killed" otherwise.
  Error StatusError() const;
};

// The program called name in /usr/sbin, /usr/bin, /sbin or /bin (the
// first that is executable); "exec: %q: executable file not found" when
// none is. name must be a plain file name.
Result<std::string> LookSystemPath(std::string_view name);

// Runs c to its end. Fails with "exec: <path>: <reason>" when the program
// cannot be started, and with ctx's error when ctx ends first (also when it
// has ended before the call: nothing is started then).
Result<Output> Run(const Context& ctx, const Command& c);

// How components that start programs take the runner, so that tests can
// put a fake in its place.
using Runner = std::function<Result<Output>(const Context&, const Command&)>;

}  // namespace vd::platform::exec
