/*
 * Parses command-line arguments into variables the caller owns, and prints the usage and error
 * text. Defining a flag writes its default through the caller's pointer and wraps that pointer in
 * a Value kept in formal_. Parse copies the arguments to args_ and calls ParseOne until the flags
 * end or one fails; a successful call takes one flag, with its argument if it needs one, off the
 * front and hands the text to the Value's Set. What remains in args_ are the positional arguments,
 * and actual_ records the names that were set.
 */
#include "platform/flag/flag.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "platform/quote/quote.h"

namespace vd::platform::flag {

// Parse matches this with Is to choose exit status 0 rather than 2.
const Error ErrHelp = NewError("flag: help requested");

namespace {

// These two end the longer message that ParseOne builds, as in: invalid value "abc" for flag
// -port: parse error.
const Error kErrParse = NewError("parse error");
const Error kErrRange = NewError("value out of range");

// Takes just these spellings. Others such as "tRUE", and the empty text of "-v=", are parse
// errors.
Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") return false;
  return kErrParse;
}

// Integers in decimal, or with a 0x, 0o, 0b or leading-0 (octal) prefix.
Result<int64_t> ParseInt(std::string_view s, int64_t min, int64_t max) {
  // The sign comes off before the prefix is examined, so "-0x10" gives -16.
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() > 1 && s[0] == '0') {
    // Setting bit 0x20 lowers an ASCII letter, so "0X" works like "0x". Digits already have that
    // bit: "08" reaches the last branch, leaves "8" in base 8 and is refused in the loop. A lone
    // "0" is too short to have a prefix and stays decimal.
    char p = s[1] | 0x20;
    if (p == 'x') base = 16, s.remove_prefix(2);
    else if (p == 'o') base = 8, s.remove_prefix(2);
    else if (p == 'b') base = 2, s.remove_prefix(2);
    else base = 8, s.remove_prefix(1);
  }
  // Reached by "", by a sign alone and by a bare "0x".
  if (s.empty()) return kErrParse;
  unsigned __int128 v = 0;
  bool overflow = false;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') d = (c | 0x20) - 'a' + 10;
    else return kErrParse;
    if (d >= base) return kErrParse;
    v = v * base + d;
    // Holding v at 2^64 keeps a long digit string from wrapping the 128-bit total, while the loop
    // goes on so that a bad character further along still gives a parse error rather than a range
    // error. A v of exactly 2^64 is not marked, but fails the comparison with min or max below.
    if (v > (static_cast<unsigned __int128>(1) << 64)) overflow = true, v = static_cast<unsigned __int128>(1) << 64;
  }
  // The signed 128-bit step lets the lowest int64_t through: its magnitude, 2^63, does not fit an
  // int64_t until it is negated.
  __int128 sv = neg ? -static_cast<__int128>(v) : static_cast<__int128>(v);
  if (overflow || sv < min || sv > max) return kErrRange;
  return static_cast<int64_t>(sv);
}

// Writes to the caller's variable through a pointer it does not own. Text that is refused leaves
// the variable as it was.
class BoolValue : public Value {
 public:
  explicit BoolValue(bool* p) : p_(p) {}
  std::string String() const override { return *p_ ? "true" : "false"; }
  Error Set(std::string_view text) override {
    Result<bool> v = ParseBool(text);
    if (!v) return v.error();
    *p_ = *v;
    return {};
  }
  bool IsBoolFlag() const override { return true; }
  std::string TypeName() const override { return ""; }

 private:
  bool* p_;
};

template <class T>
class IntValue : public Value {
 public:
  explicit IntValue(T* p) : p_(p) {}
  std::string String() const override { return std::to_string(*p_); }
  Error Set(std::string_view text) override {
    // The limits of T are the accepted range, so 99999999999 is out of range for a 32-bit int and
    // the cast below loses nothing.
    Result<int64_t> v = ParseInt(text, std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
    if (!v) return v.error();
    *p_ = static_cast<T>(*v);
    return {};
  }
  std::string TypeName() const override { return "int"; }

 private:
  T* p_;
};

class StringValue : public Value {
 public:
  explicit StringValue(std::string* p) : p_(p) {}
  std::string String() const override { return *p_; }
  Error Set(std::string_view text) override {
    *p_ = std::string(text);
    return {};
  }
  std::string TypeName() const override { return "string"; }
  bool IsText() const override { return true; }

 private:
  std::string* p_;
};

}  // namespace

FlagSet::FlagSet(std::string name, ErrorHandling handling) : name_(std::move(name)), handling_(handling) {}

void FlagSet::Define(std::unique_ptr<Value> value, std::string name, std::string usage) {
  if (formal_.count(name)) {
    Fatal((name_.empty() ? std::string() : name_ + " ") + "flag redefined: " + name);
  }
  Flag f;
  // Read back from the variable, so the definer must have stored the default through its pointer
  // before calling here.
  f.default_value = value->String();
  // Copied, because name is moved into the map key below.
  f.name = name;
  f.usage = std::move(usage);
  f.value = std::move(value);
  formal_.emplace(std::move(name), std::move(f));
}

void FlagSet::Bool(bool* p, std::string name, bool value, std::string usage) {
  *p = value;
  Define(std::make_unique<BoolValue>(p), std::move(name), std::move(usage));
}

void FlagSet::Int(int* p, std::string name, int value, std::string usage) {
  *p = value;
  Define(std::make_unique<IntValue<int>>(p), std::move(name), std::move(usage));
}

void FlagSet::Int64(int64_t* p, std::string name, int64_t value, std::string usage) {
  *p = value;
  Define(std::make_unique<IntValue<int64_t>>(p), std::move(name), std::move(usage));
}

void FlagSet::String(std::string* p, std::string name, std::string value, std::string usage) {
  *p = std::move(value);
  Define(std::make_unique<StringValue>(p), std::move(name), std::move(usage));
}

void FlagSet::Var(std::unique_ptr<Value> value, std::string name, std::string usage) {
  Define(std::move(value), std::move(name), std::move(usage));
}

const Flag* FlagSet::Lookup(std::string_view name) const {
  auto it = formal_.find(name);
  return it == formal_.end() ? nullptr : &it->second;
}

Error FlagSet::Set(std::string_view name, std::string_view value) {
  auto it = formal_.find(name);
  if (it == formal_.end()) return NewError("no such flag -" + std::string(name));
  // A refused value returns before the name is recorded, so IsSet does not change.
  if (Error err = it->second.value->Set(value)) return err;
  actual_[std::string(name)] = true;
  return {};
}

bool FlagSet::IsSet(std::string_view name) const { return actual_.find(name) != actual_.end(); }

void FlagSet::Write(std::string_view text) const {
  if (out_) {
    out_(text);
  } else {
    std::fwrite(text.data(), 1, text.size(), stderr);
  }
}

std::pair<std::string, std::string> UnquoteUsage(const Flag& flag) {
  const std::string& usage = flag.usage;
  size_t open = usage.find('`');
  if (open != std::string::npos) {
    size_t close = usage.find('`', open + 1);
    if (close != std::string::npos) {
      // In "a `file` to read" open is 2 and close is 7, so 7 - 2 - 1 = 4 characters are taken. A
      // back-quote without a partner falls through to the type name and stays in the text.
      std::string name = usage.substr(open + 1, close - open - 1);
      std::string text = usage.substr(0, open) + name + usage.substr(close + 1);
      return {name, text};
    }
  }
  return {flag.value->TypeName(), usage};
}

std::string FlagSet::Defaults() const {
  std::string out;
  // formal_ is an ordered map, which is what sorts the listing.
  for (const auto& [name, flag] : formal_) {
    std::string line = "  -" + name;
    auto [arg, usage] = UnquoteUsage(flag);
    if (!arg.empty()) line += " " + arg;
    // A one-letter flag without an argument name fits its usage on the
    // same line.
    if (line.size() <= 4) {
      line += "\t";
    } else {
      line += "\n    \t";
    }
    // Later lines of a usage text get the same indent as the first.
    for (char c : usage) {
      line += c;
      if (c == '\n') line += "    \t";
    }
    // The default is shown unless it is the type's zero value.
    const std::string& def = flag.default_value;
    bool zero = def.empty() || def == "0" || (flag.value->IsBoolFlag() && def == "false");
    if (!zero) line += " (default " + (flag.value->IsText() ? quote::Quote(def) : def) + ")";
    out += line + "\n";
  }
  return out;
}

void FlagSet::PrintDefaults() const { Write(Defaults()); }

std::string FlagSet::UsageText() const {
  return (name_.empty() ? std::string("Usage:\n") : "Usage of " + name_ + ":\n") + Defaults();
}

// Hands err back unchanged, so ParseOne can report and return in one statement. A printer given to
// SetUsage replaces the usage text but not the error line.
Error FlagSet::Fail(Error err) {
  Write(err.Message() + "\n");
  if (usage_) {
    usage_();
  } else {
    Write(UsageText());
  }
  return err;
}

Result<bool> FlagSet::ParseOne() {
  if (args_.empty()) return false;
  const std::string s = args_.front();
  // An empty argument or a lone "-" ends the flags and stays in args_, unlike "--", which is
  // removed below.
  if (s.size() < 2 || s[0] != '-') return false;
  size_t minuses = 1;
  if (s[1] == '-') {
    minuses = 2;
    if (s.size() == 2) {  // "--" ends the flags
      args_.erase(args_.begin());
      return false;
    }
  }
  std::string name = s.substr(minuses);
  if (name.empty() || name[0] == '-' || name[0] == '=') return Fail(NewError("bad flag syntax: " + s));
  args_.erase(args_.begin());

  bool has_value = false;
  std::string value;
  // Splits at the first '=', so "-dir=a=b" stores "a=b", and "-dir=" counts as having a value, an
  // empty one.
  if (size_t eq = name.find('='); eq != std::string::npos) {
    value = name.substr(eq + 1);
    has_value = true;
    name.resize(eq);
  }
  auto it = formal_.find(name);
  if (it == formal_.end()) {
    if (name == "help" || name == "h") {
      if (usage_) {
        usage_();
      } else {
        Write(UsageText());
      }
      return ErrHelp;
    }
    return Fail(NewError("flag provided but not defined: -" + name));
  }
  Flag& flag = it->second;
  if (flag.value->IsBoolFlag()) {
    if (Error err = flag.value->Set(has_value ? std::string_view(value) : std::string_view("true"))) {
      return Fail(
          WrapError("invalid boolean value " + quote::Quote(value) + " for -" + name + ": " + err.Message(), {err}));
    }
  } else {
    // Takes the next argument whatever it looks like, so "-port -5" works and "-dir -v" stores
    // "-v".
    if (!has_value && !args_.empty()) {
      value = args_.front();
      args_.erase(args_.begin());
      has_value = true;
    }
    if (!has_value) return Fail(NewError("flag needs an argument: -" + name));
    if (Error err = flag.value->Set(value)) {
      return Fail(
          WrapError("invalid value " + quote::Quote(value) + " for flag -" + name + ": " + err.Message(), {err}));
    }
  }
  actual_[name] = true;
  return true;
}

Error FlagSet::Parse(const std::vector<std::string>& args) {
  parsed_ = true;
  // Replaces what an earlier Parse left over. actual_ is not cleared, so names set before stay
  // set.
  args_ = args;
  Error err;
  for (;;) {
    Result<bool> more = ParseOne();
    if (!more) {
      err = more.error();
      break;
    }
    if (!*more) break;
  }
  // The message or usage text has been printed by now, in Fail or in the help branch.
  if (err && handling_ == ErrorHandling::kExitOnError) std::exit(Is(err, ErrHelp) ? 0 : 2);
  return err;
}

Error FlagSet::Parse(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return Parse(args);
}

}  // namespace vd::platform::flag
