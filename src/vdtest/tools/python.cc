/*
 * Runs a Python script in a child process and turns its printed lines into a map. Inputs travel as
 * hex through a temporary file, a prelude decodes them into the dictionary I, and the script
 * reports through out(), whose lines are parsed back here.
 */
#include "vdtest/tools/python.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "vdtest/tempdir/temp_dir.h"

namespace vd::vdtest {

std::optional<PythonResult> RunPython(const std::string& script, const std::map<std::string, std::string>& inputs) {
  // Debian's interpreter, where the distribution's modules are installed,
  // before whatever else is first on PATH.
  std::string python = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
  if (python == "python3" && system("command -v python3 >/dev/null 2>&1") != 0) return std::nullopt;
  TempDir dir("vd-python");
  std::string body;
  // An empty value becomes "-", because the prelude splits each line into exactly two words and
  // would fail on one.
  for (const auto& [k, v] : inputs) body += k + " " + (v.empty() ? "-" : v) + "\n";
  const std::string in_path = dir.WriteFile("in", body);
  std::string prelude =
      "import sys\n"
      "I = {}\n"
      "for line in open(sys.argv[1]):\n"
      "    k, v = line.split()\n"
      "    I[k] = b'' if v == '-' else bytes.fromhex(v)\n"
      "def out(k, v):\n"
      "    print(k, v.hex() if v else '-')\n";
  const std::string py_path = dir.WriteFile("check.py", prelude + script);
  std::string cmd = python + " " + py_path + " " + in_path + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  PythonResult r;
  if (p != nullptr) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.raw.append(buf, n);
    // This is pclose's wait status, not a plain exit code: exit code 1 appears as 256 on Linux.
    r.status = pclose(p);
  }
  if (p == nullptr) return std::nullopt;
  size_t pos = 0;
  while (pos < r.raw.size()) {
    size_t end = r.raw.find('\n', pos);
    if (end == std::string::npos) end = r.raw.size();
    std::string line = r.raw.substr(pos, end - pos);
    pos = end + 1;
    // Only the first space separates, so "skip no module" gives the reason "no module". Lines
    // without a space remain only in raw.
    size_t sp = line.find(' ');
    if (sp == std::string::npos) continue;
    std::string k = line.substr(0, sp), v = line.substr(sp + 1);
    if (k == "skip") {
      r.skip = v;
    } else {
      r.values[k] = v == "-" ? "" : v;
    }
  }
  return r;
}

}  // namespace vd::vdtest
