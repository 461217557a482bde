// DecodeWithDnspython: hands DNS messages to python3's dnspython, an
// implementation of our own choosing neither, and returns its reading of
// each, so tests can check that what we build is what a real peer sees.
//
// Each message becomes one line of the result: dnspython's text form of the
// whole message (to_text) with its newlines replaced by " | ", or "ERROR "
// and the exception when dnspython refused it. nullopt with *skip set when
// python3 or dnspython is missing.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace vd::vdtest {

inline std::optional<std::vector<std::string>> DecodeWithDnspython(const std::vector<std::vector<uint8_t>>& msgs,
                                                                   std::string* skip) {
  // Debian's interpreter, where python3-dnspython installs, before any other.
  const std::string python = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
  char path[] = "/tmp/vd_dnscheck_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) {
    *skip = "cannot create a temporary file";
    return std::nullopt;
  }
  static const char* kHex = "0123456789abcdef";
  std::string body;
  for (const auto& m : msgs) {
    for (uint8_t c : m) {
      body += kHex[c >> 4];
      body += kHex[c & 15];
    }
    body += m.empty() ? "-\n" : "\n";
  }
  const bool wrote = write(fd, body.data(), body.size()) == static_cast<ssize_t>(body.size());
  close(fd);
  if (!wrote) {
    unlink(path);
    *skip = "cannot write a temporary file";
    return std::nullopt;
  }
  const std::string script =
      "import sys\n"
      "try:\n"
      "    import dns.message\n"
      "except ImportError:\n"
      "    print('SKIP python3-dnspython is not installed'); sys.exit(0)\n"
      "for line in open(sys.argv[1]):\n"
      "    h = line.strip()\n"
      "    try:\n"
      "        m = dns.message.from_wire(b'' if h == '-' else bytes.fromhex(h))\n"
      "        print(m.to_text().replace('\\n', ' | '))\n"
      "    except Exception as e:\n"
      "        print('ERROR ' + type(e).__name__ + ': ' + str(e))\n";
  const std::string cmd = python + " -c \"$VD_DNSCHECK_SCRIPT\" " + path + " 2>&1";
  setenv("VD_DNSCHECK_SCRIPT", script.c_str(), 1);
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  int status = -1;
  if (p != nullptr) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    status = pclose(p);
  }
  unlink(path);
  if (p == nullptr || status != 0) {
    *skip = "python3 could not be run: " + out;
    return std::nullopt;
  }
  std::vector<std::string> lines;
  for (size_t pos = 0; pos < out.size();) {
    size_t end = out.find('\n', pos);
    if (end == std::string::npos) end = out.size();
    lines.push_back(out.substr(pos, end - pos));
    pos = end + 1;
  }
  if (!lines.empty() && lines[0].rfind("SKIP ", 0) == 0) {
    *skip = lines[0].substr(5);
    return std::nullopt;
  }
  return lines;
}

}  // namespace vd::vdtest
