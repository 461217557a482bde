/*
 * Turns a path into a parsed configuration in stages, each of which can end the load with an
 * error. The bytes come from a file or from the VM's user data, are rewritten as standard JSON of
 * the same length, and are cut after the first value. That value is parsed once and decoded twice,
 * first for its version and then strictly into the full record. Only then is the remainder checked
 * for anything but white space.
 */
#include "ipn/conffile/conffile.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/fmt/fmt.h"
#include "platform/json/document.h"
#include "platform/json/json.h"

namespace vd::conffile {

const platform::Error ErrNoConfig = platform::NewError("no config present");

namespace {

// Only the version, read before the strict decoding so that a file of
// another version is named as such rather than by its unknown members.
struct versionOnly {
  std::string Version;
  // Sets no strict option, so the other members of the file pass unnoticed here.
  VD_JSON_RECORD(versionOnly, (Version, "version"))
};

platform::Result<std::string> readFile(std::string_view path) {
  // Binary mode keeps line endings untouched, so the result holds the file's exact bytes.
  std::ifstream in{std::string(path), std::ios::binary};
  if (!in) return platform::Errorf("open %s: %s", path, std::strerror(errno));
  std::stringstream s;
  s << in.rdbuf();
  if (in.bad()) return platform::Errorf("read %s: %s", path, std::strerror(errno));
  return s.str();
}

// Where the first JSON value of standard JSON text ends (white space
// skipped), so that what follows it can be told apart.
size_t firstValueEnd(std::string_view s) {
  // For {"a":1} x the result is 7, the offset just past the closing brace.
  size_t i = 0;
  auto space = [&] {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  };
  space();
  if (i == s.size()) return i;
  if (s[i] != '{' && s[i] != '[') {
    if (s[i] == '"') {
      for (++i; i < s.size() && s[i] != '"'; ++i) {
        if (s[i] == '\\') ++i;
      }
      // A backslash as the last byte moves i beyond the end, hence the bound.
      return std::min(i + 1, s.size());
    }
    while (i < s.size() && std::string_view(" \t\r\n{}[],\"").find(s[i]) == std::string_view::npos) ++i;
    return i;
  }
  // Both bracket kinds share one count; whether they pair up is left to the JSON parsers.
  int depth = 0;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '"') {
      // Brackets inside strings must not change the depth.
      for (++i; i < s.size() && s[i] != '"'; ++i) {
        if (s[i] == '\\') ++i;
      }
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && --depth == 0) {
      return i + 1;
    }
  }
  return s.size();
}

}  // namespace

platform::Result<Config> Load(std::string_view path) {
  Config c;
  c.Path = std::string(path);
  auto raw = path == kVMUserDataPath ? readVMUserData(platform::Background()) : readFile(path);
  // Only ErrNoConfig is wrapped; the cause survives as text, so callers can test for the former
  // alone.
  if (!raw.ok()) return platform::Errorf("%w: %v", ErrNoConfig, raw.error());
  c.Raw = std::move(*raw);

  auto std_json = Standardize(c.Raw);
  if (!std_json.ok()) {
    return platform::Errorf("error parsing config file %s, neither JSON with comments nor JSON: %w", path, std_json.error());
  }
  c.Std = std::move(*std_json);

  // The first value alone; what follows it is refused after the decoding.
  const size_t end = firstValueEnd(c.Std);
  // A view into c.Std, which must stay unchanged until the trailing check is done.
  const std::string_view first = std::string_view(c.Std).substr(0, end);
  platform::json::Document doc;
  if (platform::Error err = doc.Parse(first)) return platform::Errorf("error parsing config file %s: %w", path, err);
  versionOnly ver;
  if (platform::Error err = platform::json::Unmarshal(doc.Root(), ver)) {
    return platform::Errorf("error parsing config file %s: %w", path, err);
  }
  // An empty version text is treated like a missing one.
  if (ver.Version.empty()) return platform::Errorf("error parsing config file %s: no \"version\" field defined", path);
  if (ver.Version != "alpha0") {
    return platform::Errorf("error parsing config file %s: unsupported \"version\" value %q; want \"alpha0\" for now",
                            path, ver.Version);
  }
  c.Version = "alpha0";
  if (platform::Error err = platform::json::Unmarshal(doc.Root(), c.Parsed)) {
    return platform::Errorf("error parsing config file %s: %w", path, err);
  }
  // Checked last, so a fault inside the first value is reported before trailing data.
  if (std::string_view rest = std::string_view(c.Std).substr(end);
      rest.find_first_not_of(" \t\r\n") != std::string_view::npos) {
    return platform::Errorf("error parsing config file %s: trailing data after JSON object", path);
  }
  return c;
}

}  // namespace vd::conffile
