/*
 * Makes user-visible errors, either with one plain error in both roles or with new text shown over
 * a given cause.
 */
#include "util/vizerror/vizerror.h"

#include <memory>

namespace vd::vizerror {

platform::Error New(std::string text) {
  platform::Error e = platform::NewError(std::move(text));
  return platform::Error(std::make_shared<Error>(e, e));
}

platform::Error WrapWithMessage(platform::Error err, std::string text) {
  return platform::Error(std::make_shared<Error>(platform::NewError(std::move(text)), std::move(err)));
}

}  // namespace vd::vizerror
