// Helpers shared by this package's tests: hex conversion and running python3
// for cross-checks against independent implementations.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <unistd.h>
#include <vector>

#include "vdtest/tempdir/temp_dir.h"

namespace vd::platform::crypto::testing {

inline std::vector<uint8_t> Hex(std::string_view s) {
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    std::abort();
  };
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<uint8_t>(nib(s[i]) << 4 | nib(s[i + 1])));
  return out;
}

template <size_t N>
std::array<uint8_t, N> HexArray(std::string_view s) {
  std::vector<uint8_t> v = Hex(s);
  if (v.size() != N) std::abort();
  std::array<uint8_t, N> a;
  std::copy(v.begin(), v.end(), a.begin());
  return a;
}

inline std::string ToHex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

inline std::vector<uint8_t> Bytes(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// Runs python3 on script with the given name/value pairs (values are hex; an
// empty value is written as "-") in a file named by sys.argv[1]. The script
// prints "name hex" lines, returned as a map; "skip reason" makes the result
// empty with *skip set. nullopt when python3 could not be run at all.
struct PythonResult {
  std::map<std::string, std::string> values;
  std::string skip;
  int status = 0;
  std::string raw;
};

inline std::optional<PythonResult> RunPython(const std::string& script,
                                             const std::map<std::string, std::string>& inputs) {
  // Debian's interpreter, where the distribution's modules are installed,
  // before whatever else is first on PATH.
  std::string python = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
  if (python == "python3" && system("command -v python3 >/dev/null 2>&1") != 0) return std::nullopt;
  vdtest::TempDir dir("vd-crypto");
  std::string body;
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
    r.status = pclose(p);
  }
  if (p == nullptr) return std::nullopt;
  size_t pos = 0;
  while (pos < r.raw.size()) {
    size_t end = r.raw.find('\n', pos);
    if (end == std::string::npos) end = r.raw.size();
    std::string line = r.raw.substr(pos, end - pos);
    pos = end + 1;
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

}  // namespace vd::platform::crypto::testing
