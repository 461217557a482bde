// Printf-style formatting with the verbs and output of Go's fmt package.
//
//   std::string s = Sprintf("node %s now using %v mtu=%d", key, addr, 1280);
//   Error err = Errorf("starting backend: %w", cause);   // Unwrap gives cause
//
// Verbs: %v %+v %#v %s %q %d %x %X %o %O %b %c %U %t %e %E %f %F %g %G %T %p
// %w %%, widths and precisions (also from arguments with *, and argument
// indexes %[2]d), flags "-+# 0". Mistakes show in the output, never crash:
// "%!z(int=3)" for a verb the argument does not take, "%!d(MISSING)",
// "%!(EXTRA int=1, string=x)", "%!(NOVERB)", "%!d(BADINDEX)".
//
// What prints how:
// - integers: numbers; int8_t/uint8_t (signed/unsigned char) are numbers too.
//   A plain `char` is a character for %v and %s ("a"), and its number for
//   %d %x %o %b; %c and %q give the character ('a'). char32_t is a rune (a
//   number for %v, the character for %c). %#v of an unsigned number is hex.
// - floating point: %v is the shortest text that reads back the same value,
//   in %g form with an exponent at 1e+06 and up or below 1e-04 ("1e+06",
//   "0.1", "3.14"); float uses float32's shortest form. %x and %b of floats
//   are not supported (bad verb).
// - strings (std::string, std::string_view, const char*, char arrays): %q
//   quotes with Go escapes (\n, \x.. for invalid UTF-8, \u.... for
//   non-printables; printable UTF-8 kept, %+q escapes all non-ASCII, %#q uses
//   back quotes when it can); %x hex of the bytes ("% x" spaced).
// - Error: its Message(); an empty Error is <nil> (and "%!s(<nil>)" for verbs
//   other than %v, as a nil error prints). %w prints like %v; in Errorf every
//   %w argument becomes a cause.
// - Duration: String() ("1.5s") for %v %s %q %x %X, the nanosecond count for
//   %d and the other integer verbs. Time: Time::String()
//   ("2006-01-02 15:04:05.5 +0000 UTC", without the monotonic reading).
// - std::filesystem::path: its text, as a string.
// - nullptr: <nil>, like Go's nil. Pointers: 0x... for %v and %p, <nil> when
//   null for %v. std::optional: the value, or <nil> when empty.
// - ranges (std::vector, std::array, std::span, C arrays): "[a b c]", each
//   element with the same verb and width. Contiguous containers of uint8_t,
//   std::byte or char print as bytes for %s %q %x %X (the text, quoted, or
//   the hex of the bytes); for %v those of uint8_t/std::byte are lists of
//   numbers ("[1 2 255]") and those of char lists of characters.
//   Maps: "map[k:v k2:v2]" with keys sorted. std::pair: "{a b}".
// - %T: TypeName<T>::Name(): Go-like names (int, int64, uint8, string, bool,
//   float64, []T, [N]T, map[K]V, *T, error, time.Duration); C++ int is "int"
//   and unsigned "uint", other integers by their size (long is "int64", char
//   "uint8"); for other types the C++ name unless TypeName is specialised.
// - Where C++ has no Go counterpart: %+v prints no field names (there are no
//   fields to name), %#v of a Stringer prints String(), an empty optional is
//   <nil> for every verb.
//
// User types: a member `std::string String() const` (a Stringer) serves %v %s
// %q %x %X. For full control define, next to the type (found by ADL):
//
//   void VdFormat(Formatter& f, const NodePublic& k, const FormatSpec& fspec) {
//     f.FormatString(k.ShortString(), fspec);
//   }
//
// An enum without either prints as its number.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/error/error.h"
#include "platform/time/time.h"

namespace vd::platform {

// One verb with its flags, width and precision, as parsed from the format.
struct FormatSpec {
  char32_t verb = 'v';
  bool minus = false;   // '-': pad on the right
  bool plus = false;    // '+': always a sign; %+q ASCII only
  bool sharp = false;   // '#': alternate form (0x, back quotes)
  bool space = false;   // ' ': space for a sign; "% x" spaced bytes
  bool zero = false;    // '0': pad with leading zeros
  bool plus_v = false;  // %+v
  bool sharp_v = false; // %#v (Go syntax)
  bool has_width = false;
  bool has_prec = false;
  int width = 0;
  int prec = 0;
};

// The name %T prints. Specialise for a Go-like name of your own type:
//   template <> struct TypeName<key::NodePublic> {
//     static std::string_view Name() { return "key.NodePublic"; }
//   };
template <class T, class Enable = void>
struct TypeName;

class Formatter;

// The type-erased argument behind FormatArgs (below), and the part of the
// formatter that is no template.
namespace fmt_internal {

// An argument without its type: what it points at and how to print it.
struct ArgOps {
  void (*format)(Formatter& f, const void* p, const FormatSpec& fspec);
  std::string_view (*type_name)();
  // For widths and precisions from arguments ("%*d"); null if not an integer.
  bool (*to_int)(const void* p, int64_t* out);
};

struct FormatArg {
  const void* ptr;
  const ArgOps* ops;
};

}  // namespace fmt_internal

// Writes formatted values into a string. Hooks (VdFormat) receive one and call
// its Format* helpers or Write; they apply the verbs, flags and widths exactly
// as the built-in types do.
class Formatter {
 public:
  explicit Formatter(std::string& out) : out_(out) {}
  Formatter(const Formatter&) = delete;
  Formatter& operator=(const Formatter&) = delete;

  std::string& Out() { return out_; }
  void Write(std::string_view s) { out_.append(s); }
  void WriteByte(char c) { out_.push_back(c); }
  // s padded to the requested width (counted in characters), left or right.
  void Pad(std::string_view s, const FormatSpec& fspec);

  // A string by verb: %v %s (precision truncates), %q, %x, %X.
  void FormatString(std::string_view s, const FormatSpec& fspec);
  // An integer by verb: %v %d %b %o %O %x %X %c %q %U.
  void FormatInt(int64_t v, const FormatSpec& fspec) { FormatInteger(static_cast<uint64_t>(v), true, fspec); }
  void FormatUint(uint64_t v, const FormatSpec& fspec) { FormatInteger(v, false, fspec); }
  void FormatInteger(uint64_t v, bool is_signed, const FormatSpec& fspec);
  // A float by verb: %v %e %E %f %F %g %G. bits is 32 or 64 (shortest form).
  void FormatFloat(double v, int bits, const FormatSpec& fspec);
  // %t and %v.
  void FormatBool(bool v, const FormatSpec& fspec);
  // Bytes by verb: %s %q %x %X as text, %v %d as a list of numbers
  // (type_name is used for %#v).
  void FormatBytes(const unsigned char* data, size_t n, const FormatSpec& fspec, std::string_view type_name);
  // A pointer by verb: %p %v and the integer verbs.
  void FormatPointer(const void* p, const FormatSpec& fspec);
  // "%!z(type=value)" for the value being formatted: for a verb it does not take.
  void BadVerb(const FormatSpec& fspec);

  // Formats a nested value (an element, a field) with its own formatter.
  template <class T>
  void Format(const T& v, const FormatSpec& fspec);

  // Internal: formats one type-erased argument (used by Sprintf).
  void FormatArg(const fmt_internal::FormatArg& arg, const FormatSpec& fspec);
  // Internal: when set, %w takes Errors and records their argument numbers.
  void SetWrapErrors(std::vector<int>* wrapped) { wrapped_ = wrapped; }
  std::vector<int>* WrappedErrors() const { return wrapped_; }

 private:
  void WritePadding(int n, const FormatSpec& fspec);
  std::string& out_;
  const fmt_internal::FormatArg* current_ = nullptr;  // the value being formatted
  std::vector<int>* wrapped_ = nullptr;
  bool erroring_ = false;  // inside BadVerb
};

namespace fmt_internal {

template <class T>
struct IsCharArray : std::false_type {};
template <size_t N>
struct IsCharArray<char[N]> : std::true_type {};

template <class T>
concept StringLike = std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view> ||
                     std::is_same_v<T, const char*> || std::is_same_v<T, char*> || IsCharArray<T>::value;

// Only a hook for exactly T counts: this template is the better match for
// any hook that would need a conversion, and it is deleted, so a hook for a
// type that converts from int does not capture ints.
template <class T>
void VdFormat(Formatter&, const T&, const FormatSpec&) = delete;

template <class T>
concept HasHook = requires(Formatter& f, const T& v, const FormatSpec& s) { VdFormat(f, v, s); };

template <class T>
concept Stringer = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string_view>;
};

// std::filesystem::path, whose elements are paths again: printed as its text.
template <class T>
concept PathLike = requires(const T& v) {
  v.native();
  { v.string() } -> std::convertible_to<std::string_view>;
  v.filename();
};

template <class T>
concept OptionalLike = requires(const T& v) {
  { v.has_value() } -> std::same_as<bool>;
  *v;
  typename T::value_type;
};

template <class T>
concept PairLike = requires(const T& v) {
  v.first;
  v.second;
  typename T::first_type;
  typename T::second_type;
};

template <class T>
concept MapLike = requires(const T& v) {
  typename T::key_type;
  typename T::mapped_type;
  v.begin();
  v.end();
  v.size();
};

template <class T>
concept RangeLike = requires(const T& v) {
  v.begin();
  v.end();
  typename T::value_type;
};

template <class E>
constexpr bool kIsByte =
    std::is_same_v<E, unsigned char> || std::is_same_v<E, std::byte> || std::is_same_v<E, char>;

template <class T>
concept ContiguousBytes = RangeLike<T> && kIsByte<std::remove_cv_t<typename T::value_type>> &&
                          requires(const T& v) {
                            v.data();
                            v.size();
                          };

template <class T>
concept ByteArray = std::is_array_v<T> && std::rank_v<T> == 1 && kIsByte<std::remove_cv_t<std::remove_extent_t<T>>>;

template <class T>
constexpr bool kIsChar = std::is_same_v<T, char>;
template <class T>
constexpr bool kIsRune = std::is_same_v<T, char32_t> || std::is_same_v<T, char16_t> ||
                         std::is_same_v<T, wchar_t> || std::is_same_v<T, char8_t>;

// Non-template pieces, in fmt.cc.
void FormatStringArg(Formatter& f, std::string_view s, const FormatSpec& fspec);
void FormatError(Formatter& f, const Error& e, const FormatSpec& fspec);
void FormatDuration(Formatter& f, Duration d, const FormatSpec& fspec);
void FormatTime(Formatter& f, const Time& t, const FormatSpec& fspec);
void FormatNil(Formatter& f, const FormatSpec& fspec);
void FormatChar(Formatter& f, char c, const FormatSpec& fspec);
void ListOpen(Formatter& f, const FormatSpec& fspec, std::string_view type_name);
void ListSeparator(Formatter& f, const FormatSpec& fspec);
void ListClose(Formatter& f, const FormatSpec& fspec);
void MapOpen(Formatter& f, const FormatSpec& fspec, std::string_view type_name);
void MapClose(Formatter& f, const FormatSpec& fspec);
// Sorts order[0..n) by less(ctx, a, b).
void SortOrder(size_t* order, size_t n, bool (*less)(const void* ctx, size_t a, size_t b), const void* ctx);
// The C++ name of a type, from the compiler's function signature text.
std::string_view CompilerTypeName(std::string_view signature);
// "[]" + elem, "[N]" + elem, "map[" + k + "]" + v, "*" + elem, built once.
std::string JoinTypeName(std::string_view a, std::string_view b, std::string_view c);

template <class T>
void FormatValue(Formatter& f, const T& v, const FormatSpec& fspec);

template <class T>
void FormatErased(Formatter& f, const void* p, const FormatSpec& fspec) {
  if constexpr (IsCharArray<T>::value) {
    const char* s = static_cast<const char*>(p);
    size_t n = 0;
    while (n < sizeof(T) && s[n] != '\0') ++n;
    FormatStringArg(f, std::string_view(s, n), fspec);
  } else {
    FormatValue(f, *static_cast<const T*>(p), fspec);
  }
}

template <class T>
bool ToInt(const void* p, int64_t* out) {
  if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    const T v = *static_cast<const T*>(p);
    if constexpr (std::is_unsigned_v<T>) {
      if (static_cast<uint64_t>(v) > static_cast<uint64_t>(INT64_MAX)) return false;
    }
    *out = static_cast<int64_t>(v);
    return true;
  } else {
    (void)p;
    (void)out;
    return false;
  }
}

template <class T>
std::string_view TypeNameOf() {
  return TypeName<T>::Name();
}

template <class T>
inline constexpr ArgOps kArgOps{&FormatErased<T>, &TypeNameOf<T>, std::is_integral_v<T> ? &ToInt<T> : nullptr};

template <class T>
FormatArg MakeArg(const T& v) {
  return FormatArg{&v, &kArgOps<T>};
}

template <class T>
void FormatValue(Formatter& f, const T& v, const FormatSpec& fspec) {
  if constexpr (HasHook<T>) {
    VdFormat(f, v, fspec);
  } else if constexpr (std::is_same_v<T, bool>) {
    f.FormatBool(v, fspec);
  } else if constexpr (kIsChar<T>) {
    FormatChar(f, v, fspec);
  } else if constexpr (kIsRune<T>) {
    f.FormatUint(static_cast<uint64_t>(v), fspec);
  } else if constexpr (std::is_integral_v<T>) {
    if constexpr (std::is_signed_v<T>) {
      f.FormatInt(static_cast<int64_t>(v), fspec);
    } else {
      f.FormatUint(static_cast<uint64_t>(v), fspec);
    }
  } else if constexpr (std::is_enum_v<T>) {
    f.Format(static_cast<std::underlying_type_t<T>>(v), fspec);
  } else if constexpr (std::is_floating_point_v<T>) {
    f.FormatFloat(static_cast<double>(v), std::is_same_v<T, float> ? 32 : 64, fspec);
  } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
    FormatNil(f, fspec);
  } else if constexpr (std::is_same_v<T, const char*> || std::is_same_v<T, char*>) {
    if (v == nullptr) {
      FormatNil(f, fspec);
    } else {
      FormatStringArg(f, std::string_view(v), fspec);
    }
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    FormatStringArg(f, std::string_view(v), fspec);
  } else if constexpr (std::is_same_v<T, Error>) {
    FormatError(f, v, fspec);
  } else if constexpr (std::is_same_v<T, Duration>) {
    FormatDuration(f, v, fspec);
  } else if constexpr (std::is_same_v<T, Time>) {
    FormatTime(f, v, fspec);
  } else if constexpr (PathLike<T>) {
    FormatStringArg(f, std::string_view(v.string()), fspec);
  } else if constexpr (Stringer<T>) {
    if (fspec.verb == 'v' || fspec.verb == 's' || fspec.verb == 'q' || fspec.verb == 'x' || fspec.verb == 'X') {
      f.FormatString(std::string_view(v.String()), fspec);
    } else {
      f.BadVerb(fspec);
    }
  } else if constexpr (OptionalLike<T>) {
    if (!v.has_value()) {
      f.Pad("<nil>", fspec);
    } else {
      f.Format(*v, fspec);
    }
  } else if constexpr (PairLike<T>) {
    f.WriteByte('{');
    f.Format(v.first, fspec);
    f.Write(fspec.sharp_v ? ", " : " ");
    f.Format(v.second, fspec);
    f.WriteByte('}');
  } else if constexpr (MapLike<T>) {
    if (fspec.verb == 'p') {
      f.FormatPointer(&v, fspec);
      return;
    }
    using Entry = typename T::value_type;
    MapOpen(f, fspec, TypeName<T>::Name());
    const size_t n = v.size();
    // Keys print sorted, whatever the container's own order.
    constexpr size_t kInline = 16;
    const Entry* inline_entries[kInline];
    size_t inline_order[kInline];
    std::vector<const Entry*> heap_entries;
    std::vector<size_t> heap_order;
    const Entry** entries = inline_entries;
    size_t* order = inline_order;
    if (n > kInline) {
      heap_entries.resize(n);
      heap_order.resize(n);
      entries = heap_entries.data();
      order = heap_order.data();
    }
    size_t i = 0;
    for (const Entry& e : v) {
      entries[i] = &e;
      order[i] = i;
      ++i;
    }
    if constexpr (requires(const typename T::key_type& a) { a < a; }) {
      SortOrder(
          order, n,
          [](const void* ctx, size_t a, size_t b) {
            const Entry* const* es = static_cast<const Entry* const*>(ctx);
            return es[a]->first < es[b]->first;
          },
          entries);
    }
    for (i = 0; i < n; ++i) {
      if (i > 0) f.Write(fspec.sharp_v ? ", " : " ");
      f.Format(entries[order[i]]->first, fspec);
      f.WriteByte(':');
      f.Format(entries[order[i]]->second, fspec);
    }
    MapClose(f, fspec);
  } else if constexpr (RangeLike<T> || (std::is_array_v<T> && !IsCharArray<T>::value)) {
    if constexpr (ContiguousBytes<T> || ByteArray<T>) {
      using E = std::remove_cv_t<std::remove_reference_t<decltype(v[0])>>;
      if (fspec.verb == 's' || fspec.verb == 'q' || fspec.verb == 'x' || fspec.verb == 'X' ||
          (!kIsChar<E> && (fspec.verb == 'v' || fspec.verb == 'd'))) {
        size_t n;
        const void* data;
        if constexpr (ByteArray<T>) {
          n = std::extent_v<T>;
          data = &v[0];
        } else {
          n = v.size();
          data = v.data();
        }
        f.FormatBytes(static_cast<const unsigned char*>(data), n, fspec, TypeName<T>::Name());
        return;
      }
    }
    if (fspec.verb == 'p') {
      if constexpr (requires { v.data(); }) {
        f.FormatPointer(static_cast<const void*>(v.data()), fspec);
      } else {
        f.FormatPointer(&v, fspec);
      }
      return;
    }
    ListOpen(f, fspec, TypeName<T>::Name());
    bool first = true;
    for (const auto& e : v) {
      if (!first) ListSeparator(f, fspec);
      first = false;
      using E = std::remove_cvref_t<decltype(e)>;
      if constexpr (RangeLike<T>) {
        // A proxy element (std::vector<bool>) prints as its value type.
        const typename T::value_type& value = e;
        f.Format(value, fspec);
      } else {
        f.Format(static_cast<const E&>(e), fspec);
      }
    }
    ListClose(f, fspec);
  } else if constexpr (std::is_pointer_v<T>) {
    f.FormatPointer(static_cast<const void*>(v), fspec);
  } else {
    static_assert(sizeof(T) == 0,
                  "no way to format this type: give it a String() const member or a VdFormat(Formatter&, const T&, "
                  "const FormatSpec&) function");
  }
}

// Writes format with args into out (the part of Sprintf that is no template).
void Format(std::string& out, std::string_view format, const FormatArg* args, size_t n, Formatter* f);

}  // namespace fmt_internal

template <class T>
void Formatter::Format(const T& v, const FormatSpec& fspec) {
  const fmt_internal::FormatArg arg = fmt_internal::MakeArg(v);
  FormatArg(arg, fspec);
}

// The arguments of one call with their types erased: what a wrapper that is
// no template (the log function and its filters) receives and passes on.
// The entries point at the caller's values and are valid only while that
// call runs; FormatInto applies the verbs to them.
struct FormatArgs {
  const fmt_internal::FormatArg* args = nullptr;
  size_t n = 0;
};

// The erased arguments of one call, kept in the caller's frame:
//   FormatArgStore store(a, b);
//   sink(format, store.args());
template <class... Args>
class FormatArgStore {
 public:
  explicit FormatArgStore(const Args&... args) : erased_{fmt_internal::MakeArg(args)..., {nullptr, nullptr}} {}
  FormatArgStore(const FormatArgStore&) = delete;
  FormatArgStore& operator=(const FormatArgStore&) = delete;
  FormatArgs args() const { return {erased_, sizeof...(Args)}; }

 private:
  const fmt_internal::FormatArg erased_[sizeof...(Args) + 1];
};

// Appends format with erased arguments to out, as Appendf does.
void FormatInto(std::string& out, std::string_view format, FormatArgs args);

// Appends the formatted text to out.
template <class... Args>
void Appendf(std::string& out, std::string_view format, const Args&... args) {
  FormatInto(out, format, FormatArgStore<Args...>(args...).args());
}

template <class... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  std::string out;
  Appendf(out, format, args...);
  return out;
}

namespace fmt_internal {
Error MakeErrorf(std::string message, const FormatArg* args, const std::vector<int>& wrapped);
}

// An Error with the formatted text; every %w argument that is a non-empty
// Error becomes a cause (Is and As see through them), in argument order.
template <class... Args>
Error Errorf(std::string_view format, const Args&... args) {
  const FormatArgStore<Args...> store(args...);
  const FormatArgs erased = store.args();
  std::string out;
  std::vector<int> wrapped;
  Formatter f(out);
  f.SetWrapErrors(&wrapped);
  fmt_internal::Format(out, format, erased.args, erased.n, &f);
  return fmt_internal::MakeErrorf(std::move(out), erased.args, wrapped);
}

// ---- Type names for %T ----

template <class T, class Enable>
struct TypeName {
  static std::string_view Name() {
    using U = std::remove_cv_t<T>;
    if constexpr (std::is_same_v<U, bool>) {
      return "bool";
    } else if constexpr (std::is_same_v<U, char>) {
      return "uint8";
    } else if constexpr (std::is_same_v<U, char32_t>) {
      return "int32";
    } else if constexpr (std::is_integral_v<U>) {
      if constexpr (std::is_same_v<U, int>) {
        return "int";
      } else if constexpr (std::is_same_v<U, unsigned>) {
        return "uint";
      } else if constexpr (std::is_signed_v<U>) {
        return sizeof(U) == 1 ? "int8" : sizeof(U) == 2 ? "int16" : sizeof(U) == 4 ? "int32" : "int64";
      } else {
        return sizeof(U) == 1 ? "uint8" : sizeof(U) == 2 ? "uint16" : sizeof(U) == 4 ? "uint32" : "uint64";
      }
    } else if constexpr (std::is_same_v<U, float>) {
      return "float32";
    } else if constexpr (std::is_floating_point_v<U>) {
      return "float64";
    } else if constexpr (fmt_internal::StringLike<U>) {
      return "string";
    } else if constexpr (std::is_same_v<U, std::nullptr_t>) {
      return "<nil>";
    } else if constexpr (std::is_same_v<U, Error>) {
      return "error";
    } else if constexpr (std::is_same_v<U, Duration>) {
      return "time.Duration";
    } else if constexpr (std::is_same_v<U, Time>) {
      return "time.Time";
    } else if constexpr (std::is_same_v<U, std::byte>) {
      return "uint8";
    } else if constexpr (std::is_pointer_v<U>) {
      static const std::string name = fmt_internal::JoinTypeName("*", TypeName<std::remove_pointer_t<U>>::Name(), "");
      return name;
    } else if constexpr (std::is_array_v<U>) {
      static const std::string name = fmt_internal::JoinTypeName(
          "[" + std::to_string(std::extent_v<U>) + "]", TypeName<std::remove_extent_t<U>>::Name(), "");
      return name;
    } else if constexpr (fmt_internal::OptionalLike<U> && !fmt_internal::RangeLike<U>) {
      static const std::string name = fmt_internal::JoinTypeName("*", TypeName<typename U::value_type>::Name(), "");
      return name;
    } else if constexpr (fmt_internal::MapLike<U>) {
      static const std::string name = fmt_internal::JoinTypeName(
          "map[" + std::string(TypeName<typename U::key_type>::Name()) + "]",
          TypeName<typename U::mapped_type>::Name(), "");
      return name;
    } else if constexpr (fmt_internal::RangeLike<U> && !fmt_internal::Stringer<U>) {
      if constexpr (requires { std::tuple_size<U>::value; }) {
        static const std::string name = fmt_internal::JoinTypeName(
            "[" + std::to_string(std::tuple_size<U>::value) + "]", TypeName<typename U::value_type>::Name(), "");
        return name;
      } else {
        static const std::string name =
            fmt_internal::JoinTypeName("[]", TypeName<typename U::value_type>::Name(), "");
        return name;
      }
    } else {
      return fmt_internal::CompilerTypeName(__PRETTY_FUNCTION__);
    }
  }
};

}  // namespace vd::platform
