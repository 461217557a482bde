// conffile: reads a node configuration file. The file is JSON that may
// carry comments and trailing commas; its member "version" must be
// "alpha0" and its members are those of ConfigVAlpha, each one known. The
// path "vm:user-data" reads the user data of the cloud virtual machine the
// node runs on, from the instance metadata service (its token-based
// version 2) instead of a file.
//
// Load fails, and gives no Config, for a file that cannot be read (an error
// that wraps ErrNoConfig), one that is not JSON with comments, one with a
// missing or other version, an unknown member, a value of the wrong kind,
// or data after the first JSON value. Nothing is logged here.
#pragma once

#include <string>
#include <string_view>

#include "ipn/conf.h"
#include "platform/context/context.h"
#include "platform/error/error.h"

namespace vd::conffile {

// "no config present": wrapped into every read failure.
extern const platform::Error ErrNoConfig;

// The special path of the cloud VM's user data.
inline constexpr std::string_view kVMUserDataPath = "vm:user-data";

struct Config {
  std::string Path;            // as given to Load
  std::string Raw;             // the bytes as read
  std::string Std;             // Raw as standard JSON
  std::string Version;         // "alpha0"
  ipn::ConfigVAlpha Parsed;
};

platform::Result<Config> Load(std::string_view path);

// The user data of the cloud VM: a metadata token first (its failure is no
// reason to stop), then the user data with that token.
platform::Result<std::string> readVMUserData(const platform::Context& ctx);
platform::Result<std::string> getEC2MetadataToken(const platform::Context& ctx);

// Where the instance metadata service answers ("http://169.254.169.254");
// tests point it at a server of their own.
void SetMetadataBaseForTest(std::string base_url);

// The document as standard JSON: comments become spaces, and a comma that
// only white space and comments separate from the closing bracket or brace
// becomes a space, so every byte keeps its offset. Further values after the
// first are standardised too and left for the JSON reader to refuse. Fails
// on input that is not JSON with comments.
platform::Result<std::string> Standardize(std::string_view jsonc);

}  // namespace vd::conffile
