// Command-line flags with the usual single-dash syntax:
//
//   -port 1   -port=1   --port 1   --port=1
//   -v        (a boolean flag alone means true)   -v=false
//   --        ends the flags; so does the first argument that is not a flag
//             ("-" alone is not a flag)
//
// A flag that is not defined fails with "flag provided but not defined: -x"
// and prints the usage text; -h and -help (when not defined) print the usage
// text and fail with ErrHelp. The usage text lists the flags sorted by name:
//
//   Usage of plov-veldrosin:
//     -dir string
//       	state directory
//     -port int
//       	local API port (default 18099)
//
// A back-quoted word in a flag's usage names its argument in the listing
// ("a `file` to read" lists "-name file" and "a file to read").
//
// A FlagSet is used from one thread while flags are defined and parsed; the
// variables it fills belong to the caller.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"

namespace vd::platform::flag {

// Returned by Parse when -h or -help was asked for and not defined.
extern const Error ErrHelp;

// A flag's value: parsed from text by Set, shown by String.
class Value {
 public:
  virtual ~Value() = default;
  virtual std::string String() const = 0;
  virtual Error Set(std::string_view text) = 0;
  // A boolean flag takes no argument: "-v" alone means "-v=true".
  virtual bool IsBoolFlag() const { return false; }
  // The argument's name in the usage listing when the usage text has no
  // back-quoted word ("int", "string"; empty for booleans).
  virtual std::string TypeName() const { return "value"; }
  // Whether String shows text, so the default is listed quoted.
  virtual bool IsText() const { return false; }
};

struct Flag {
  std::string name;
  std::string usage;
  std::unique_ptr<Value> value;
  std::string default_value;  // the value's text when it was defined
};

enum class ErrorHandling {
  kContinueOnError,  // Parse returns the error
  kExitOnError,      // Parse exits: status 0 for ErrHelp, 2 otherwise
};

class FlagSet {
 public:
  explicit FlagSet(std::string name, ErrorHandling handling = ErrorHandling::kContinueOnError);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Each definer stores the default in *p at once; Parse overwrites it. p must
  // outlive the FlagSet. Defining a name twice stops the process (a
  // programming error).
  void Bool(bool* p, std::string name, bool value, std::string usage);
  void Int(int* p, std::string name, int value, std::string usage);
  void Int64(int64_t* p, std::string name, int64_t value, std::string usage);
  void String(std::string* p, std::string name, std::string value, std::string usage);
  void Var(std::unique_ptr<Value> value, std::string name, std::string usage);

  // Parses args (without the program's name). On failure prints the error and
  // the usage text to the output and returns the error (or exits, see
  // ErrorHandling).
  Error Parse(const std::vector<std::string>& args);
  Error Parse(int argc, char** argv);  // argv[0] is the program's name
  bool Parsed() const { return parsed_; }

  // The arguments left after the flags.
  const std::vector<std::string>& Args() const { return args_; }
  // The flag of that name, or nullptr.
  const Flag* Lookup(std::string_view name) const;
  // Sets a flag by name as if it had been given on the command line.
  Error Set(std::string_view name, std::string_view value);
  // Whether the flag was set by Parse or Set.
  bool IsSet(std::string_view name) const;

  // The usage listing of every flag, as described above.
  std::string Defaults() const;
  void PrintDefaults() const;
  // The whole usage text: "Usage of NAME:\n" and the listing.
  std::string UsageText() const;

  // Where messages go (standard error by default).
  void SetOutput(std::function<void(std::string_view)> out) { out_ = std::move(out); }
  // Replaces the usage printer that Parse calls on an error.
  void SetUsage(std::function<void()> usage) { usage_ = std::move(usage); }
  const std::string& Name() const { return name_; }

 private:
  void Define(std::unique_ptr<Value> value, std::string name, std::string usage);
  // Parses one argument at args_[0]; false when the flags have ended.
  Result<bool> ParseOne();
  Error Fail(Error err);
  void Write(std::string_view text) const;

  std::string name_;
  ErrorHandling handling_;
  std::map<std::string, Flag, std::less<>> formal_;
  std::map<std::string, bool, std::less<>> actual_;
  std::vector<std::string> args_;
  bool parsed_ = false;
  std::function<void(std::string_view)> out_;
  std::function<void()> usage_;
};

// Splits a back-quoted name out of a flag's usage text: the name and the text
// without the quotes. Without quotes the name is the value's type name.
std::pair<std::string, std::string> UnquoteUsage(const Flag& flag);

}  // namespace vd::platform::flag
