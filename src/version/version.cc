#include "version/version.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>

#include "platform/strings/strings.h"
#include "version/buildinfo.h"
#include "version/sys.h"

// The module information record linked into the program (modinfo.cc); absent
// from binaries that do not link it.
extern "C" [[gnu::weak]] const char vd_modinfo[];
extern "C" [[gnu::weak]] const unsigned long vd_modinfo_len;

namespace vd::version {

using platform::Error;
using platform::NewError;
using platform::Result;

namespace {

std::string VersionText() { return std::string(platform::strings::TrimSpace(kVersionFile)); }

std::string DecodeHex(std::string_view hex) {
  auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
  return out;
}

const Stamps& BuildStamps() {
  static const Stamps s;  // nothing is stamped into this build
  return s;
}

const EmbeddedInfo& Embedded() {
  static const EmbeddedInfo e = EmbeddedInfoFrom(ReadBuildInfo());
  return e;
}

std::string DirtyString(const Stamps& s, const EmbeddedInfo& e) { return s.dirty || e.dirty ? "-dirty" : ""; }

// The last element of a slash-separated path, as path.Base computes it.
std::string PathBase(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  size_t slash = p.rfind('/');
  if (slash != std::string_view::npos) p.remove_prefix(slash + 1);
  return std::string(p);
}

// Where marker next occurs in fd at or after pos; pos is left behind the
// bytes read.
Result<int64_t> FindOffset(int fd, int64_t& pos, std::vector<char>& buf, std::string_view marker) {
  const auto mlen = static_cast<int64_t>(marker.size());
  for (;;) {
    ssize_t n = pread(fd, buf.data(), buf.size(), pos);
    if (n < 0) return NewError(std::string("read: ") + std::strerror(errno));
    if (n == 0) return NewError("EOF");
    int64_t start = pos;
    pos += n;
    std::string_view got(buf.data(), static_cast<size_t>(n));
    if (size_t i = got.find(marker); i != std::string_view::npos) return pos - n + static_cast<int64_t>(i);
    int64_t end = pos;
    // Step back so a marker split across two reads is found by the next one,
    // but always move forward.
    pos = std::max(start + 1, pos - mlen);
    char one;
    ssize_t m = pread(fd, &one, 1, end);
    if (m < 0) return NewError(std::string("read: ") + std::strerror(errno));
    if (m == 0) return NewError("EOF");
  }
}

}  // namespace

BuildInfo ParseBuildInfo(std::string_view modinfo) {
  BuildInfo info;
  while (!modinfo.empty()) {
    size_t nl = modinfo.find('\n');
    std::string_view line = modinfo.substr(0, nl);
    modinfo = nl == std::string_view::npos ? std::string_view() : modinfo.substr(nl + 1);
    if (line.starts_with("path\t")) {
      info.Path = line.substr(5);
    } else if (line.starts_with("mod\t")) {
      std::string_view rest = line.substr(4);
      info.MainModule = rest.substr(0, rest.find('\t'));
    } else if (line.starts_with("build\t")) {
      std::string_view kv = line.substr(6);
      size_t eq = kv.find('=');
      if (eq != std::string_view::npos) info.Settings.emplace(kv.substr(0, eq), kv.substr(eq + 1));
    }
  }
  return info;
}

const std::optional<BuildInfo>& ReadBuildInfo() {
  static const std::optional<BuildInfo> info = []() -> std::optional<BuildInfo> {
    if (&vd_modinfo == nullptr || &vd_modinfo_len == nullptr) return std::nullopt;
    std::string_view blob(vd_modinfo, vd_modinfo_len);
    size_t m = ModInfoStartMarker().size();
    if (blob.size() < 2 * m) return std::nullopt;
    return ParseBuildInfo(blob.substr(m, blob.size() - 2 * m));
  }();
  return info;
}

EmbeddedInfo EmbeddedInfoFrom(const std::optional<BuildInfo>& record) {
  if (!record) return {};
  EmbeddedInfo e;
  e.mainModule = record->MainModule;
  auto setting = [&](std::string_view key) -> std::string {
    auto it = record->Settings.find(key);
    return it == record->Settings.end() ? "" : it->second;
  };
  e.commit = setting("vcs.revision");
  e.commitTime = setting("vcs.time");
  if (e.commitTime.size() >= 10) {
    for (char c : e.commitTime.substr(0, 10)) {
      if (c != '-') e.commitDate.push_back(c);
    }
  }
  e.dirty = setting("vcs.modified") == "true";
  if (e.commit.empty() || e.commitDate.empty()) return {};
  e.valid = true;
  return e;
}

std::string ShortFrom(const Stamps& s, const EmbeddedInfo& e) {
  if (!s.shortVersion.empty()) return s.shortVersion;
  if (e.valid) return VersionText() + "-dev" + e.commitDate;
  return VersionText() + "-ERR-BuildInfo";
}

std::string LongFrom(const Stamps& s, const EmbeddedInfo& e) {
  if (!s.longVersion.empty()) return s.longVersion;
  if (e.valid) {
    std::string tracker = e.mainModule == kModulePath ? "t" : "g";
    return VersionText() + "-dev" + e.commitDate + "-" + tracker + e.commitAbbrev() + DirtyString(s, e);
  }
  return VersionText() + "-ERR-BuildInfo";
}

bool IsUnstableShort(std::string_view v) {
  size_t dot = v.find('.');
  if (dot == std::string_view::npos) return false;
  std::string_view rest = v.substr(dot + 1);
  size_t dot2 = rest.find('.');
  if (dot2 == std::string_view::npos) return false;
  std::string_view minor = rest.substr(0, dot2);
  long long n = 0;
  const char* first = minor.data();
  const char* last = minor.data() + minor.size();
  if (first != last && *first == '+') ++first;  // a decimal parse accepts a sign
  auto [ptr, ec] = std::from_chars(first, last, n);
  if (ec != std::errc() || ptr != last || first == last) return false;
  return n % 2 == 1;
}

std::string PrepExeNameForCmp(std::string_view path, std::string_view arch) {
  size_t sep = path.find_last_of("\\/");
  std::string_view base = sep == std::string_view::npos ? path : path.substr(sep + 1);
  // The extension: from the last "." that comes after every separator.
  std::string_view ext;
  for (size_t i = path.size(); i-- > 0;) {
    if (path[i] == '\\' || path[i] == '/') break;
    if (path[i] == '.') {
      ext = path.substr(i);
      break;
    }
  }
  if (!ext.empty() && base.ends_with(ext)) base.remove_suffix(ext.size());
  std::string out = platform::strings::Lower(base);
  std::string suffix = "-" + std::string(arch);
  if (out.ends_with(suffix)) out.resize(out.size() - suffix.size());
  return out;
}

namespace {
bool CheckPreppedExeNameForGUI(std::string_view prepped) {
  return prepped == "veldrosin-ipn" || prepped == "veldrosin-gui";
}
}  // namespace

bool IsGUIExeName(std::string_view path) { return CheckPreppedExeNameForGUI(PrepExeNameForCmp(path, kArch)); }

std::string CmdNameOf(std::string_view exe_path) {
  std::string fallback = PrepExeNameForCmp(exe_path, kArch);
  auto info = FindModuleInfo(exe_path);
  if (!info.ok()) return fallback;
  std::string ret;
  for (std::string_view rest = *info;;) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (line.starts_with("path\t")) {
      ret = PathBase(line.substr(5));
      break;
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  if (ret.starts_with("gui") && CheckPreppedExeNameForGUI(fallback)) return fallback;
  return ret.empty() ? fallback : ret;
}

std::string ModInfoStartMarker() { return DecodeHex("3077af0c9274080241e1c107e6d618e6"); }
std::string ModInfoEndMarker() { return DecodeHex("f932433186182072008242104116d8f2"); }

Result<std::string> FindModuleInfo(std::string_view path) {
  constexpr int64_t kMax = 65536;
  int fd = open(std::string(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return NewError("open " + std::string(path) + ": " + std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  std::vector<char> buf(kMax);
  const std::string start_marker = ModInfoStartMarker();
  const std::string end_marker = ModInfoEndMarker();
  int64_t pos = 0;
  auto start = FindOffset(fd, pos, buf, start_marker);
  if (!start.ok()) return start.error();
  int64_t begin = *start + static_cast<int64_t>(start_marker.size());
  pos = begin;
  auto end = FindOffset(fd, pos, buf, end_marker);
  if (!end.ok()) return end.error();
  int64_t len = *end - begin;
  if (len > kMax) return NewError("mod info too large");
  std::string out(static_cast<size_t>(len), '\0');
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = pread(fd, out.data() + got, out.size() - got, begin + static_cast<int64_t>(got));
    if (n < 0) return NewError(std::string("read: ") + std::strerror(errno));
    if (n == 0) return NewError("unexpected EOF");
    got += static_cast<size_t>(n);
  }
  return out;
}

const std::string& Short() {
  static const std::string s = ShortFrom(BuildStamps(), Embedded());
  return s;
}

const std::string& Long() {
  static const std::string s = LongFrom(BuildStamps(), Embedded());
  return s;
}

bool IsUnstableBuild() {
  static const bool unstable = IsUnstableShort(Short());
  return unstable;
}

std::string CmdName() {
  auto exe = ExecutablePath();
  if (!exe.ok()) return "cmd";
  return CmdNameOf(*exe);
}

bool IsWindowsGUI() {
  static const bool gui = [] {
    auto exe = ExecutablePath();
    return exe.ok() && IsGUIExeName(*exe);
  }();
  return gui;
}

}  // namespace vd::version
