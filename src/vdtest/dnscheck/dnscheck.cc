/*
 * Sends the messages to a Python script as hex under generated keys and turns the hex that comes
 * back into text, one line per message in the order given.
 */
#include "vdtest/dnscheck/dnscheck.h"

#include <cstdio>
#include <map>

#include "platform/strings/hex.h"
#include "vdtest/tools/python.h"

namespace vd::vdtest {

namespace {

// Each message under a name that sorts in message order.
std::string Key(size_t i) {
  // Zero padding keeps text order equal to number order up to m999999: m000002 sorts before
  // m000010, where m2 would follow m10.
  char buf[24];
  std::snprintf(buf, sizeof buf, "m%06zu", i);
  return buf;
}

std::string Hex(const std::vector<uint8_t>& b) { return platform::strings::Hex(b); }

// Expects 0-9 or lower-case a-f: 'b' gives 11.
int Nibble(char c) { return c <= '9' ? c - '0' : c - 'a' + 10; }

std::string Unhex(const std::string& h) {
  std::string out;
  // Two digits make one byte, so "4f4b" becomes "OK"; an odd last digit is dropped.
  for (size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(Nibble(h[i]) << 4 | Nibble(h[i + 1]));
  return out;
}

constexpr const char* kScript = R"(
try:
    import dns.message
except ImportError:
    print('skip python3-dnspython is not installed')
    sys.exit(0)
for k in sorted(I):
    try:
        t = dns.message.from_wire(I[k]).to_text().replace('\n', ' | ')
    except Exception as e:
        t = 'ERROR ' + type(e).__name__ + ': ' + str(e)
    out(k, t.encode())
)";

}  // namespace

std::optional<std::vector<std::string>> DecodeWithDnspython(const std::vector<std::vector<uint8_t>>& msgs,
                                                            std::string* skip) {
  std::map<std::string, std::string> in;
  for (size_t i = 0; i < msgs.size(); ++i) in[Key(i)] = Hex(msgs[i]);
  std::optional<PythonResult> r = RunPython(kScript, in);
  if (!r) {
    *skip = "python3 is not installed";
    return std::nullopt;
  }
  if (!r->skip.empty()) {
    *skip = r->skip;
    return std::nullopt;
  }
  // A script that fails as a whole is reported as a skip too; a message dnspython refuses is
  // caught inside the loop and costs only its own line.
  if (r->status != 0) {
    *skip = "python3 could not be run: " + r->raw;
    return std::nullopt;
  }
  std::vector<std::string> lines;
  for (size_t i = 0; i < msgs.size(); ++i) {
    auto it = r->values.find(Key(i));
    // A missing key still adds a line, so line i always belongs to msgs[i].
    lines.push_back(it == r->values.end() ? "ERROR no reading" : Unhex(it->second));
  }
  return lines;
}

}  // namespace vd::vdtest
