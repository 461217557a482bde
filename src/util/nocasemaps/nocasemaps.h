// Case-insensitive lookup in maps whose keys are stored in lower case (the
// protocol names of packet-filter rules).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vd::nocasemaps {

// Holds a lowered key: inline for keys up to 32 bytes, on the heap beyond.
class LowerBuffer {
 public:
  LowerBuffer() = default;
  LowerBuffer(const LowerBuffer&) = delete;
  LowerBuffer& operator=(const LowerBuffer&) = delete;

  void Append(std::string_view bytes);
  std::string_view View() const { return heap_used_ ? std::string_view(heap_) : std::string_view(inline_, len_); }

 private:
  char inline_[32];
  size_t len_ = 0;
  bool heap_used_ = false;
  std::string heap_;
};

// Whether key needs lowering: it holds an ASCII upper-case letter or any byte
// of 0x80 or above.
bool NeedsLower(std::string_view key);

// Writes the lower-case form of key into buf and returns a view of it. A-Z are
// lowered by adding 32; other characters are decoded as UTF-8 and lowered by
// the Unicode lower-case mapping, an invalid byte becoming U+FFFD.
std::string_view Lower(std::string_view key, LowerBuffer& buf);

// The value stored under the lower-case form of key, or nullptr. Keys that
// need no lowering are looked up unchanged. Maps with heterogeneous lookup
// (a transparent hash or comparator) are searched without building a string.
template <class Map>
const typename Map::mapped_type* GetOk(const Map& m, std::string_view key) {
  LowerBuffer buf;
  if (NeedsLower(key)) key = Lower(key, buf);
  typename Map::const_iterator it;
  if constexpr (requires { m.find(key); }) {
    it = m.find(key);
  } else {
    it = m.find(typename Map::key_type(key));
  }
  return it == m.end() ? nullptr : &it->second;
}

}  // namespace vd::nocasemaps
