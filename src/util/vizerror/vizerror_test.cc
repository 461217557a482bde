/*
 * Checks how user-visible errors are made, from text, from a format and around a cause, and which
 * one As picks from a chain. The tests look at both the shown text and what stays reachable behind
 * it.
 */
#include "util/vizerror/vizerror.h"

#include <gtest/gtest.h>

namespace vd::vizerror {
namespace {

using platform::Is;
using platform::NewError;
using platform::WrapError;

TEST(VizErrorTest, New) {
  platform::Error err = New("bad name");
  EXPECT_EQ(err.Message(), "bad name");
  const Error* v = As(err);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->PublicError(), v->Wrapped());
  EXPECT_EQ(v->Wrapped().Message(), "bad name");
}

TEST(VizErrorTest, ErrorfKeepsOperandReachable) {
  platform::Error cause = NewError("bad port");
  platform::Error err = vizerror::Errorf("proto name %q not known; use protocol number 0-255: %w", "xtp", cause);
  EXPECT_EQ(err.Message(), "proto name \"xtp\" not known; use protocol number 0-255: bad port");
  EXPECT_TRUE(Is(err, cause));
  ASSERT_NE(As(err), nullptr);
  EXPECT_EQ(As(err)->PublicError(), As(err)->Wrapped());
}

TEST(VizErrorTest, WrapWithMessageShowsTextAndReachesCause) {
  platform::Error cause = NewError("dial tcp: connection refused");
  platform::Error err = WrapWithMessage(cause, "the server is unreachable");
  // The connection detail stays out of the shown text, yet Is can still match the cause.
  EXPECT_EQ(err.Message(), "the server is unreachable");
  EXPECT_TRUE(Is(err, cause));
  ASSERT_NE(As(err), nullptr);
  EXPECT_EQ(As(err)->Wrapped(), cause);
}

TEST(VizErrorTest, AsFindsFirstInChain) {
  platform::Error inner = New("inner");
  platform::Error outer = WrapWithMessage(inner, "outer");
  // Two user-visible errors sit in this chain, outer around inner. The search passes over the
  // plain wrapper and stops at outer, so inner's text is not the one returned.
  platform::Error chain = WrapError("login: outer", {outer});
  ASSERT_NE(As(chain), nullptr);
  EXPECT_EQ(As(chain)->Message(), "outer");
  EXPECT_EQ(As(NewError("plain")), nullptr);
  EXPECT_EQ(As(platform::Error()), nullptr);
}

}  // namespace
}  // namespace vd::vizerror
