// SharedString: an immutable text held in one pointer, for record fields
// whose values repeat across many records (a peer's OS, version, distro,
// architecture) or are mostly empty. Equal texts share one
// reference-counted copy found through a process-wide table, so a field
// costs 8 bytes in its record and a repeated value is stored once; the
// empty text holds nothing.
//
// It reads as a std::string (str(), an implicit const std::string&, the
// usual comparisons with any text) and is assigned from any text. JSON
// encodes it exactly as a std::string; record views give a string_view.
//
// Thread safety: values are immutable; copies, assignments and
// destruction may run on any thread. Making a new text or dropping a
// text's last holder takes the table's lock; copying and comparing do not.
#pragma once

#include <atomic>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace vd::platform::json {

class SharedString {
 public:
  SharedString() = default;
  SharedString(std::string_view s);  // NOLINT: reads as a string
  SharedString(const std::string& s) : SharedString(std::string_view(s)) {}
  SharedString(const char* s) : SharedString(std::string_view(s)) {}
  SharedString(const SharedString& o) noexcept : rep_(o.rep_) { Ref(rep_); }
  SharedString(SharedString&& o) noexcept : rep_(std::exchange(o.rep_, nullptr)) {}
  SharedString& operator=(const SharedString& o) noexcept {
    SharedString(o).swap(*this);
    return *this;
  }
  SharedString& operator=(SharedString&& o) noexcept {
    SharedString(std::move(o)).swap(*this);
    return *this;
  }
  ~SharedString() { Unref(rep_); }

  const std::string& str() const;
  operator const std::string&() const { return str(); }  // NOLINT
  std::string_view view() const { return str(); }
  operator std::string_view() const { return view(); }  // NOLINT
  // For the formatter (%v, %s, %q).
  const std::string& String() const { return str(); }

  bool empty() const { return rep_ == nullptr; }
  size_t size() const { return str().size(); }
  const char* data() const { return str().data(); }
  const char* c_str() const { return str().c_str(); }
  void clear() { SharedString().swap(*this); }
  void swap(SharedString& o) noexcept { std::swap(rep_, o.rep_); }

  bool starts_with(std::string_view p) const { return view().starts_with(p); }
  bool ends_with(std::string_view p) const { return view().ends_with(p); }
  size_t find(char c, size_t pos = 0) const { return str().find(c, pos); }
  size_t find(std::string_view s, size_t pos = 0) const { return str().find(s, pos); }
  std::string::const_iterator begin() const { return str().begin(); }
  std::string::const_iterator end() const { return str().end(); }
  friend std::ostream& operator<<(std::ostream& os, const SharedString& s);

  // Equal texts share one copy: equality is identity.
  friend bool operator==(const SharedString& a, const SharedString& b) { return a.rep_ == b.rep_; }
  friend std::strong_ordering operator<=>(const SharedString& a, const SharedString& b) {
    return a.view() <=> b.view();
  }
  template <class S>
    requires(std::is_convertible_v<const S&, std::string_view> && !std::is_same_v<S, SharedString>)
  friend bool operator==(const SharedString& a, const S& b) {
    return a.view() == std::string_view(b);
  }
  template <class S>
    requires(std::is_convertible_v<const S&, std::string_view> && !std::is_same_v<S, SharedString>)
  friend std::strong_ordering operator<=>(const SharedString& a, const S& b) {
    return a.view() <=> std::string_view(b);
  }

  // The number of distinct texts held now (for tests and memory reports).
  static size_t TableSize();

  struct Rep;  // defined in the .cc only

 private:
  static void Ref(Rep* r) noexcept;
  static void Unref(Rep* r) noexcept;
  Rep* rep_ = nullptr;
};

inline std::string operator+(const SharedString& a, std::string_view b) {
  std::string out(a.view());
  out += b;
  return out;
}
inline std::string operator+(std::string_view a, const SharedString& b) {
  std::string out(a);
  out += b.view();
  return out;
}

}  // namespace vd::platform::json

template <>
struct std::hash<vd::platform::json::SharedString> {
  size_t operator()(const vd::platform::json::SharedString& s) const noexcept {
    return std::hash<std::string_view>{}(s.view());
  }
};
