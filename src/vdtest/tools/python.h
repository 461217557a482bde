// Python 3 as a black-box cross-check: a test hands a script byte strings by
// name and reads byte strings back, for comparing our crypto and key code
// with independent implementations (Debian's python3-nacl and friends).
#pragma once

#include <map>
#include <optional>
#include <string>

namespace vd::vdtest {

struct PythonResult {
  std::map<std::string, std::string> values;  // name -> hex ("" for "-")
  std::string skip;                           // the reason the script gave for skipping
  int status = 0;                             // as pclose gives it
  std::string raw;                            // everything the script printed
};

// Runs python3 on script with the given name/value pairs (values are hex; an
// empty value is written as "-") in a file named by sys.argv[1], which the
// script finds decoded in the dict I. The script prints "name hex" lines
// (out(name, bytes) writes one), returned as values; "skip reason" sets skip
// instead. nullopt when python3 could not be run at all.
std::optional<PythonResult> RunPython(const std::string& script, const std::map<std::string, std::string>& inputs);

}  // namespace vd::vdtest
