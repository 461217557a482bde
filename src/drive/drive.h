// The data model of folder sharing: share records, share-name normalisation
// and the per-share permissions that a peer's grants give. No sharing file
// system runs in this system; shares are stored, listed, compared and renamed.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "platform/json/json.h"

namespace vd::drive {

namespace json = platform::json;

struct Share {
  std::string Name;  // normalised (NormalizeShareName)
  std::string Path;
  std::string As;  // the local user the folder is served as
  json::Bytes BookmarkData;

  VD_JSON_RECORD(Share, (Name, "name", OmitEmpty), (Path, "path", OmitEmpty), (As, "who", OmitEmpty),
                 (BookmarkData, "bookmarkData", OmitEmpty))
};
using ShareView = Share::View;

inline const platform::Error ErrInvalidShareName =
    platform::NewError("Share names may only contain the letters a-z, underscore _, parentheses (), or spaces");

// Lower-cases and trims s; fails with ErrInvalidShareName unless the result is
// non-empty and made only of a-z, 0-9, '_', '(', ')' and spaces.
platform::Result<std::string> NormalizeShareName(std::string_view s);

enum class Permission : uint8_t {
  None = 0,
  ReadOnly = 1,
  ReadWrite = 2,
};
using Permissions = std::map<std::string, Permission>;

// Decodes each grant ({"shares": [...], "access": "rw"|...}) and keeps the
// highest permission per share name.
platform::Result<Permissions> ParsePermissions(const json::List<json::RawMessage>& raw_grants);

// Orders by Name; an absent share sorts first. Negative, zero or positive.
int CompareShares(const Share* a, const Share* b);
inline int CompareShares(const std::shared_ptr<Share>& a, const std::shared_ptr<Share>& b) {
  return CompareShares(a.get(), b.get());
}

// Name, Path, As and the bookmark bytes equal; two absent shares are equal.
bool SharesEqual(const Share* a, const Share* b);
inline bool ShareViewsEqual(ShareView a, ShareView b) { return SharesEqual(a.get(), b.get()); }

}  // namespace vd::drive
