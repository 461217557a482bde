// Runs arbitrary bytes through a filter with a few rules, both ways, with
// logging on, and compiles rules from the same bytes as texts.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "wgengine/filter/filter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vd;
  static std::shared_ptr<filter::Filter> f = [] {
    veldcfg::FilterRule r{{"100.64.0.0/10", "cap:x"}, {}, {{"*", std::nullopt, {0, 65535}}}, {}, {}};
    auto compiled = filter::MatchesFromFilterRules({r});
    prefixtable::IPSetBuilder b;
    b.AddPrefix(platform::net::MustParsePrefix("100.64.0.0/10"));
    b.AddPrefix(platform::net::MustParsePrefix("fd7a:115c:a1e0::/48"));
    auto set = *b.Build();
    return filter::Filter::New(*compiled.matches, nullptr, &set, &set, nullptr, logger::Logf());
  }();
  std::vector<uint8_t> b(data, data + size);
  packet::Parsed p;
  p.Decode(b);
  (void)f->RunIn(p, filter::LogDrops | filter::LogAccepts | filter::HexdumpDrops);
  (void)f->RunOut(p, filter::LogDrops);
  (void)f->CapsWithValues(p.Src.Address(), p.Dst.Address());
  // The same bytes as rule texts.
  std::string text(reinterpret_cast<const char*>(data), size);
  veldcfg::FilterRule r{{text}, {}, {{text, std::nullopt, {0, 65535}}}, {}, {}};
  auto compiled = filter::MatchesFromFilterRules({r});
  if (compiled.matches) {
    for (const auto& m : *compiled.matches) (void)m.String();
  }
  return 0;
}
