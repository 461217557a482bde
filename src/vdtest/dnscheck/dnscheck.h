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
#include <optional>
#include <string>
#include <vector>

namespace vd::vdtest {

std::optional<std::vector<std::string>> DecodeWithDnspython(const std::vector<std::vector<uint8_t>>& msgs,
                                                            std::string* skip);

}  // namespace vd::vdtest
