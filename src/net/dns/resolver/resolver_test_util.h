// Queries for this package's tests. Failures are reported to the running
// test.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/dnsmessage/builder.h"

namespace vd::dns::resolver::testing {

// An A query for up.example. with recursion desired and ID id; with an OPT
// record advertising edns bytes when edns is not 0.
inline std::vector<uint8_t> AQuery(uint16_t id, uint16_t edns = 0) {
  namespace dm = platform::dnsmessage;
  dm::Header h;
  h.ID = id;
  h.RecursionDesired = true;
  dm::Builder b({}, h);
  EXPECT_TRUE(b.StartQuestions().ok());
  EXPECT_TRUE(b.AddQuestion({dm::Name::MustNew("up.example."), dm::Type::A, dm::Class::INET}).ok());
  if (edns) {
    EXPECT_TRUE(b.StartAdditionals().ok());
    dm::ResourceHeader opt;
    opt.SetEDNS0(edns, false);
    EXPECT_TRUE(b.AddOPT(opt, {}).ok());
  }
  return *b.Finish();
}

}  // namespace vd::dns::resolver::testing
