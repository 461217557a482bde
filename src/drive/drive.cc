#include "drive/drive.h"

#include "platform/fmt/fmt.h"
#include "platform/strings/strings.h"

namespace vd::drive {

platform::Result<std::string> NormalizeShareName(std::string_view s) {
  std::string out = platform::strings::Lower(platform::strings::TrimSpace(s));
  if (out.empty()) return ErrInvalidShareName;
  for (char c : out) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '(' || c == ')' || c == ' ';
    if (!ok) return ErrInvalidShareName;
  }
  return out;
}

namespace {

struct Grant {
  json::List<std::string> Shares;
  std::string Access;
  VD_JSON_RECORD(Grant, (Shares), (Access))
};

}  // namespace

platform::Result<Permissions> ParsePermissions(const json::List<json::RawMessage>& raw_grants) {
  Permissions out;
  for (const json::RawMessage& raw : raw_grants) {
    Grant g;
    if (platform::Error err = json::Unmarshal(std::string_view(raw.Text()), g)) {
      return platform::Errorf("unmarshal raw grants %s: %v", raw.Text(), err);
    }
    Permission p = g.Access == "rw" ? Permission::ReadWrite : Permission::ReadOnly;
    for (const std::string& name : g.Shares) {
      Permission& have = out[name];
      if (p > have) have = p;
    }
  }
  return out;
}

int CompareShares(const Share* a, const Share* b) {
  if (!a || !b) return (a ? 1 : 0) - (b ? 1 : 0);
  return a->Name.compare(b->Name) < 0 ? -1 : (a->Name == b->Name ? 0 : 1);
}

bool SharesEqual(const Share* a, const Share* b) {
  if (!a || !b) return !a && !b;
  return a->Name == b->Name && a->Path == b->Path && a->As == b->As &&
         a->BookmarkData.vec() == b->BookmarkData.vec();
}

}  // namespace vd::drive
