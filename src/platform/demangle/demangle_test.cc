/*
 * Checks that a type is named by its dynamic type through a base reference, and that text which
 * cannot be demangled comes back unchanged.
 */
#include "platform/demangle/demangle.h"

#include <gtest/gtest.h>

namespace vd::platform {
namespace {

struct Base {
  // The virtual member makes Base polymorphic, so typeid looks up the object's real type.
  virtual ~Base() = default;
};
struct Derived final : Base {};

TEST(DemangleTest, NamesTheDynamicTypeAndLeavesWhatItCannotDemangle) {
  const Derived d;
  const Base& b = d;
  EXPECT_EQ(DynamicTypeName(b), "vd::platform::(anonymous namespace)::Derived");
  EXPECT_EQ(Demangle(typeid(std::string_view).name()), "std::basic_string_view<char, std::char_traits<char> >");
  EXPECT_EQ(Demangle("not a mangled name"), "not a mangled name");
  EXPECT_EQ(Demangle(""), "");
}

}  // namespace
}  // namespace vd::platform
