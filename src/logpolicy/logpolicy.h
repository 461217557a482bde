// The node's log identity for one log collection: a private log ID, the
// public ID derived from it and the collection's name, kept in a small JSON
// file in the node's state directory.
#pragma once

#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "platform/json/json.h"
#include "types/logger/logger.h"
#include "types/logid/logid.h"

namespace vd::logpolicy {

struct Config {
  std::string Collection;
  logid::PrivateID PrivateID;
  // Always the SHA-256 of PrivateID in a valid identity.
  logid::PublicID PublicID;

  // Checks a loaded identity against the collection the caller expects.
  // Errors: "config collection %q does not match %q", "config has zero
  // PrivateID", "config PrivateID does not match PublicID".
  platform::Error Validate(std::string_view collection) const;
  // The file form: the three members in order, indented with tabs, no
  // final newline.
  std::string ToBytes() const;
  // Recomputes PublicID, creates the parent directories (mode 0750) and
  // replaces the file at path atomically (mode 0600).
  platform::Error Save(std::string_view path);

  VD_JSON_RECORD(Config, (Collection), (PrivateID), (PublicID))
};

// The directory for log files: VD_LOGS_DIR when it names an existing
// directory; for the program "veldrosind" ProgramData/Veldrosin when it can
// be made and listed (it is made, mode 0700); otherwise
// LocalAppData/Veldrosin, neither made nor tested. Never fails.
std::string LogsDir(const logger::Logf& logf);
// LogsDir for a given program name.
std::string logsDirFor(std::string_view cmdName, const logger::Logf& logf);

// A fresh identity for collection.
Config NewConfig(std::string_view collection);

// Reads and decodes the file; a read error (a missing file included) is
// returned unchanged.
platform::Result<Config> ConfigFromFile(std::string_view path);
// Decodes the file form; no validation.
platform::Result<Config> ConfigFromBytes(std::string_view data);

}  // namespace vd::logpolicy
