#include "util/cmpver/cmpver.h"

namespace vd::cmpver {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Splits off the leading run of bytes for which IsDigit(c) == digits.
std::string_view TakeRun(std::string_view& s, bool digits) {
  size_t i = 0;
  while (i < s.size() && IsDigit(s[i]) == digits) ++i;
  std::string_view run = s.substr(0, i);
  s.remove_prefix(i);
  return run;
}

int Sign(int c) { return c < 0 ? -1 : (c > 0 ? 1 : 0); }

int CompareDigits(std::string_view a, std::string_view b) {
  // An empty run (the text ended or a non-digit came first) is below any
  // number, "0" included.
  if (a.empty() || b.empty()) return Sign(static_cast<int>(!a.empty()) - static_cast<int>(!b.empty()));
  while (a.size() > 1 && a.front() == '0') a.remove_prefix(1);
  while (b.size() > 1 && b.front() == '0') b.remove_prefix(1);
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return Sign(a.compare(b));
}

}  // namespace

int Compare(std::string_view a, std::string_view b) {
  while (!a.empty() || !b.empty()) {
    // Non-digit runs; non-ASCII bytes are never digits, so comparing bytes
    // compares the UTF-8 texts.
    if (int c = Sign(TakeRun(a, false).compare(TakeRun(b, false)))) return c;
    if (int c = CompareDigits(TakeRun(a, true), TakeRun(b, true))) return c;
  }
  return 0;
}

}  // namespace vd::cmpver
