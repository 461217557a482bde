/*
 * Compares capability maps by content and checks that a service name is "svc:" followed by a
 * label.
 */
#include "veldcfg/capmap.h"

#include "platform/fmt/fmt.h"
#include "util/dnsname/dnsname.h"
#include "util/vizerror/vizerror.h"

namespace vd::veldcfg {

bool NodeCapMapEqual(const NodeCapMap& a, const NodeCapMap& b) {
  // With equal sizes, finding each name of a in b also proves that b has no others.
  if (a.size() != b.size()) return false;
  for (const auto& [name, values] : a) {
    auto it = b.find(name);
    if (it == b.end()) return false;
    if (!json::SameElements(values, it->second)) return false;
  }
  return true;
}

platform::Error ServiceName::Validate() const {
  std::string_view s = v;
  // "svc:" alone passes this test and fails on the empty rest below.
  if (s.size() <= 3 || s.substr(0, 4) != "svc:") {
    return vizerror::Errorf("%q is not a valid service name: must start with 'svc:'", v);
  }
  std::string_view rest = s.substr(4);
  if (rest.empty()) return vizerror::Errorf("%q is not a valid service name: must not be empty after the 'svc:' prefix", v);
  return dnsname::ValidLabelLike(rest, 63);
}

}  // namespace vd::veldcfg
