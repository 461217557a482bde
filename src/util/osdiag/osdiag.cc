// The snapshot, and its registry and page-file parts.
#include "util/osdiag/osdiag.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <unordered_map>

#include "platform/fmt/fmt.h"
#include "types/logger/json.h"
#include "util/osdiag/internal.h"
#include "util/winutil/sys.h"

namespace vd::osdiag {

using platform::Error;
using platform::Result;
using Object = platform::json::Value::Object;
using Value = platform::json::Value;

const Error ErrNotPresentInPE = platform::NewError("not present in this PE image");
const Error ErrAuthenticodeNotFound = platform::NewError("authenticode signature not found");
const Error ErrCertSubjectNotFound = platform::NewError("cert subject not found");
const Error ErrCertSubjectLength = platform::NewError("length mismatch while decoding cert subject");
const Error ErrUnexpectedAPIValue = platform::NewError("API call returned an unexpected value");
const Error ErrDataDirectoryType = platform::NewError("asserting DataDirectory type");

// ---- Errors and texts.

namespace {

// The system's texts for the codes this snapshot meets.
std::string_view SysErrorText(uint32_t code) {
  static const std::unordered_map<uint32_t, std::string_view> texts = {
      {2, "The system cannot find the file specified."},
      {5, "Access is denied."},
      {6, "The handle is invalid."},
      {87, "The parameter is incorrect."},
      {234, "More data is available."},
      {259, "No more data is available."},
      {1168, "Element not found."},
      {10055,
       "An operation on a socket could not be performed because the system lacked sufficient buffer space or because "
       "a queue was full."},
      {10105, "The service provider is invalid."},
  };
  // A code that is not listed gives an empty view, which SysError takes as the sign to write a
  // generic text.
  auto it = texts.find(code);
  return it == texts.end() ? std::string_view() : it->second;
}

}  // namespace

// Code 0 still yields an error, with the errno text for EINVAL, so a caller that has seen a call
// fail never gets an empty error. A code without a text, such as 1234, becomes "winapi error
// #1234".
Error SysError(uint32_t code) {
  if (code == 0) return winutil::NewSysError(0, platform::ErrnoText(EINVAL));
  std::string_view text = SysErrorText(code);
  return winutil::NewSysError(code, text.empty() ? platform::Sprintf("winapi error #%d", code) : std::string(text));
}

// The sign bit is kept by the cast to unsigned: -2147467259 is stored and printed as 0x80004005.
Error HResultError(int32_t hr) {
  return winutil::NewSysError(static_cast<uint32_t>(hr), platform::Sprintf("HRESULT 0x%08X", static_cast<uint32_t>(hr)));
}

// Converts each unit or surrogate pair to one code point and writes that as one to four bytes. NUL
// units are converted like others, so callers cut off terminators first.
std::string UTF16ToUTF8(std::span<const uint16_t> u) {
  std::string out;
  // One byte per unit is exact for ASCII; other text makes the string grow.
  out.reserve(u.size());
  auto put = [&](uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  };
  for (size_t i = 0; i < u.size(); ++i) {
    const uint32_t c = u[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < u.size() && u[i + 1] >= 0xDC00 && u[i + 1] < 0xE000) {
      // Each half carries 10 bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The
      // extra step of i skips the low half, which would otherwise be read again as a lone
      // surrogate.
      put(0x10000 + ((c - 0xD800) << 10) + (u[i + 1] - 0xDC00));
      ++i;
    } else if (c >= 0xD800 && c < 0xE000) {
      // A half without its partner becomes U+FFFD and uses up one unit only, so the unit after it
      // is still decoded normally.
      put(0xFFFD);
    } else {
      put(c);
    }
  }
  return out;
}

namespace internal {

std::string Base64(std::span<const uint8_t> b) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Groups are rounded up because the output is padded: 4 bytes give (4 + 2) / 3 * 4 = 8
  // characters.
  out.reserve((b.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= b.size(); i += 3) {
    // Three bytes form 24 bits, cut from the top into four 6-bit indexes: 1, 2, 3 gives 0, 16, 8,
    // 3, which is "AQID".
    const uint32_t v = (uint32_t{b[i]} << 16) | (uint32_t{b[i + 1]} << 8) | b[i + 2];
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  if (const size_t rest = b.size() - i; rest > 0) {
    // One leftover byte gives two characters and two padding signs, so a single 1 becomes "AQ==";
    // two leftover bytes give three characters and one sign.
    const uint32_t v = (uint32_t{b[i]} << 16) | (rest == 2 ? uint32_t{b[i + 1]} << 8 : 0);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

Value ErrorValue(const Error& err) { return Value(err.Message()); }

}  // namespace internal

// ---- Registry.

namespace {

using internal::ErrorValue;

// ReadKey counts this down by one per level, so the product key and five levels below it are read.
constexpr int kRegistryDepth = 5;
// Only the data buffer grows during a read, so the name buffer needs its full size from the start.
constexpr size_t kNameUnits = 16384;
constexpr size_t kInitialData = 80;

std::string DisplayPath(RegRoot root, std::string_view path) {
  static constexpr std::array<std::string_view, 6> kShort = {"HKCR", "HKCU", "HKLM", "HKU", "HKPD", "HKCC"};
  // Relies on the roots being numbered consecutively in the order of kShort; kLocalMachine gives
  // index 2. The subtraction is unsigned, so a root below the first wraps to a large index and is
  // shown as "HK?".
  const uint32_t i = static_cast<uint32_t>(root) - static_cast<uint32_t>(RegRoot::kClassesRoot);
  std::string out(i < kShort.size() ? kShort[i] : std::string_view("HK?"));
  out += '\\';
  out += path;
  return out;
}

// Pairs bytes with the low one first; an odd last byte is dropped, so 5 bytes give 2 units.
std::vector<uint16_t> Units(std::span<const uint8_t> data) {
  std::vector<uint16_t> u(data.size() / 2);
  for (size_t i = 0; i < u.size(); ++i) u[i] = static_cast<uint16_t>(data[2 * i] | (data[2 * i + 1] << 8));
  return u;
}

// Bytes beyond n are ignored and missing ones count as zero, so short data is not read past its
// end: 10 27 gives 0x2710, which is 10000.
uint64_t LittleEndian(std::span<const uint8_t> data, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n && i < data.size(); ++i) v |= uint64_t{data[i]} << (8 * i);
  return v;
}

}  // namespace

namespace internal {

Value RegistryValue(uint32_t type, std::span<const uint8_t> data) {
  switch (type) {
    case kRegSZ:
    case kRegExpandSZ: {
      std::vector<uint16_t> u = Units(data);
      // Text ends at the first NUL, or at the end of the data when it has none, so both stored
      // forms are accepted.
      auto nul = std::find(u.begin(), u.end(), 0);
      return Value(UTF16ToUTF8(std::span<const uint16_t>(u.data(), static_cast<size_t>(nul - u.begin()))));
    }
    case kRegBinary:
      // Long binary values are cut to their first 128 bytes, at most 172 characters of Base64.
      return Value(Base64(data.first(std::min<size_t>(data.size(), 128))));
    case kRegDword:
      return Value(LittleEndian(data, 4));
    case kRegMultiSZ: {
      std::vector<uint16_t> u = Units(data);
      // The list's terminator is not a text of its own.
      if (!u.empty() && u.back() == 0) u.pop_back();
      Value::Array list;
      size_t from = 0;
      // Every NUL closes one text. Units a 0 b 0 0 lose the last 0 above and give "a" and "b";
      // with it kept, an empty third text would follow.
      for (size_t i = 0; i < u.size(); ++i) {
        if (u[i] != 0) continue;
        list.emplace_back(UTF16ToUTF8(std::span<const uint16_t>(u.data() + from, i - from)));
        from = i + 1;
      }
      return Value(std::move(list));
    }
    case kRegQword:
      return Value(LittleEndian(data, 8));
    default:
      // An unhandled type becomes a text in the snapshot, not an error, so the rest of its key is
      // still read.
      return Value(platform::Sprintf("<unsupported value type %d>", type));
  }
}

}  // namespace internal

namespace {

// The buffers one collection shares between its keys.
struct RegBuffers {
  // Nested ReadKey calls overwrite both buffers. That works because a key converts all its values
  // before it goes down into its sub-keys.
  std::vector<uint16_t> name = std::vector<uint16_t>(kNameUnits);
  std::vector<uint8_t> data = std::vector<uint8_t>(kInitialData);
};

// Fills out with the key's values first and then, while depth allows, with one nested object per
// sub-key. On an error, out may be partly filled, and the callers discard it.
Error ReadKey(RegKey& key, const std::string& display, int depth, RegBuffers& buf, Object& out) {
  for (uint32_t index = 0;;) {
    RegEnumResult r = key.EnumValue(index, buf.name, buf.data);
    if (r.code == kErrorMoreData) {
      // Grows to the reported length, but by at least one byte, so a retry always has more room:
      // from 80, a reported 200 gives 200 and a reported 80 gives 81.
      buf.data.resize(std::max<size_t>(r.data_len, buf.data.size() + 1));
      continue;  // the same index again
    }
    if (r.code == kErrorNoMoreItems) break;
    if (r.code != 0) return platform::Errorf("regEnumValue: %w", SysError(r.code));
    // The reported lengths are capped at the buffer sizes so that the spans here and below stay
    // inside the buffers.
    const std::string name = UTF16ToUTF8(std::span<const uint16_t>(buf.name.data(), std::min<size_t>(r.name_len, buf.name.size())));
    out[name] = internal::RegistryValue(
        r.type, std::span<const uint8_t>(buf.data.data(), std::min<size_t>(r.data_len, buf.data.size())));
    ++index;
  }
  // At depth 0 the key's own values are already in out; only its sub-keys are left out.
  if (depth <= 0) return Error();
  auto subs = key.SubKeyNames();
  if (!subs.ok()) return Error();  // a key whose sub-keys cannot be listed is read without them
  for (const std::string& sub : *subs) {
    const std::string sub_display = display + "\\" + sub;
    auto child = key.OpenSubKey(sub);
    // Unlike a failed listing, a listed sub-key that cannot be opened ends the whole read, and the
    // error names its full path.
    if (!child.ok()) return platform::Errorf("opening %q: %w", sub_display, child.error());
    Object child_map;
    if (Error err = ReadKey(**child, sub_display, depth - 1, buf, child_map)) return err;
    out[sub] = Value(std::move(child_map));  // a sub-key wins over a value of its name
  }
  return Error();
}

// Returns an object with one member per product key, named by its display path. An error other
// than a missing key replaces the whole part with its text, including keys already read.
Value RegistrySupportInfo(Registry& reg) {
  const std::array<std::string_view, 2> kProductKeys = {winutil::kPolicyKey, winutil::kRegBase};
  Object out;
  RegBuffers buf;
  for (std::string_view path : kProductKeys) {
    const std::string display = DisplayPath(RegRoot::kLocalMachine, path);
    auto key = reg.OpenKey(RegRoot::kLocalMachine, path, RegAccess::kRead);
    if (!key.ok()) {
      // A product key that does not exist is normal and just has no member in the result.
      if (winutil::SysErrorCode(key.error()) == kErrorFileNotFound) continue;
      return ErrorValue(platform::Errorf("getRegistrySupportInfo: %w",
                                         platform::Errorf("opening %q: %w", display, key.error())));
    }
    Object key_map;
    if (Error err = ReadKey(**key, display, kRegistryDepth, buf, key_map)) {
      return ErrorValue(platform::Errorf("getRegistrySupportInfo: %w", err));
    }
    out[display] = Value(std::move(key_map));
  }
  return Value(std::move(out));
}

// ---- Page file.

constexpr std::string_view kMemoryManagementKey = "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Memory Management";

std::vector<std::string_view> SplitSpaces(std::string_view s) {
  std::vector<std::string_view> out;
  size_t from = 0;
  // Running i up to the size itself closes the last piece without a separate step. Empty pieces
  // are kept, so two spaces in a row add one and change the count PageFileAutoManaged relies on.
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == ' ') {
      out.push_back(s.substr(from, i - from));
      from = i + 1;
    }
  }
  return out;
}

}  // namespace

namespace internal {

// Two forms count as managed: a sole entry with no sizes after the path, or an entry whose two
// sizes are both zero. "C:\pagefile.sys 0 0" gives true and "C:\pagefile.sys 1024 4096" gives
// false; an empty list gives false.
bool PageFileAutoManaged(const std::vector<std::string>& entries) {
  for (const std::string& e : entries) {
    const std::vector<std::string_view> parts = SplitSpaces(e);
    if (entries.size() == 1 && parts.size() == 1) return true;
    if (parts.size() == 3 && parts[1] == "0" && parts[2] == "0") return true;
  }
  return false;
}

}  // namespace internal

namespace {

// A failed memory query replaces this part with its error text, while a failed registry read only
// leaves out autoManaged.
Value PageFileSupportInfo(Memory& mem, Registry& reg) {
  auto status = mem.GlobalMemoryStatus();
  if (!status.ok()) return ErrorValue(status.error());
  Object out;
  out["bytesTotal"] = Value(status->total_page_file);
  out["bytesAvailable"] = Value(status->avail_page_file);
  auto key = reg.OpenKey(RegRoot::kLocalMachine, kMemoryManagementKey, RegAccess::kQueryValue);
  if (key.ok()) {
    auto files = (*key)->GetStringsValue("ExistingPageFiles");
    // The second value is asked for only when the first cannot be read; an empty list read
    // successfully is still used.
    if (!files.ok()) files = (*key)->GetStringsValue("PagingFiles");
    if (files.ok()) out["autoManaged"] = Value(internal::PageFileAutoManaged(*files));
  }
  return Value(std::move(out));
}

}  // namespace

// ---- The snapshot.

Object SupportInfo(const Services& sys, SupportInfoReason reason) {
  // Collectors put their own failures into their values as text, so one failing part does not keep
  // the others out.
  Object out;
  out["registry"] = RegistrySupportInfo(*sys.registry);
  out["pageFile"] = PageFileSupportInfo(*sys.memory, *sys.registry);
  // These three parts are gathered for bug reports only; for other reasons their members are
  // absent, not empty.
  if (reason == SupportInfoReason::kBugReport) {
    out["modules"] = internal::ModulesSupportInfo(*sys.modules, *sys.code_signing);
    out["securitySoftware"] = internal::SecuritySoftwareSupportInfo(*sys.security_center);
    out["winsockLSP"] = internal::WinsockSupportInfo(*sys.winsock);
  }
  return out;
}

Object SupportInfo(SupportInfoReason reason) { return SupportInfo(System(), reason); }

void LogSupportInfo(const logger::Logf& logf, const Services& sys, SupportInfoReason reason) {
  // The snapshot is collected in full before the logger is called, and the record name is the same
  // for every reason.
  logger::JSON(logf, 1, "UserBugReportOS", SupportInfo(sys, reason));
}

void LogSupportInfo(const logger::Logf& logf, SupportInfoReason reason) { LogSupportInfo(logf, System(), reason); }

}  // namespace vd::osdiag
