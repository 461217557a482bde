// DNS name helpers on arbitrary bytes: never crash, and their results keep
// the properties callers rely on.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "util/dnsname/dnsname.h"

using namespace vd;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view s(reinterpret_cast<const char*>(data), size);
  if (auto f = dnsname::ToFQDN(std::string(s)); f.ok()) {
    const std::string& name = f->str();
    if (name.empty() || name.back() != '.') platform::Fatal("ToFQDN result lacks its trailing dot");
    if (name.size() > dnsname::kMaxNameLength) platform::Fatal("ToFQDN result too long");
    // Here name refers into f, so the call gets a copy and f stays intact for the comparison.
    auto again = dnsname::ToFQDN(name);
    if (!again.ok() || *again != *f) platform::Fatal("ToFQDN is not idempotent");
    // A single label and the root have an empty parent and are skipped; "a.b." has the parent
    // "b.", which must contain it.
    if (!f->Parent().str().empty() && !f->Parent().Contains(*f)) platform::Fatal("a parent must contain its child");
    (void)f->NumLabels();
  }
  const std::string label = dnsname::SanitizeHostname(s);
  // An Error tests true when it holds a failure, so this stops on a non-empty label that is
  // refused.
  if (!label.empty() && dnsname::ValidLabel(label)) platform::Fatal("SanitizeHostname gave an invalid label");
  (void)dnsname::ValidLabelLike(s, size % 70);
  // An odd size gives the suffix the extra byte: 7 bytes split into 3 and 4.
  const size_t cut = size / 2;
  (void)dnsname::HasSuffix(s.substr(0, cut), s.substr(cut));
  (void)dnsname::TrimSuffix(s.substr(0, cut), s.substr(cut));
  (void)dnsname::FirstLabel(s);
  return 0;
}
