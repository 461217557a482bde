// What a backend extension sees: the process-wide registry of extension
// factories, the Extension an extension implements and the SafeBackend its
// factory receives. The Host that Init receives, and the hooks it offers,
// are in host.h.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "types/logger/logger.h"
#include "vdd/vdd.h"
#include "vdtime/clock.h"

namespace vd::ipnext {

class Host;

// A factory or an Init that returns this error (or one wrapping it) asks to
// be left out quietly.
extern const platform::Error ErrSkipExtension;

class Extension {
 public:
  virtual ~Extension() = default;
  virtual platform::Error Init(Host& host) = 0;
  virtual std::string Name() const = 0;
  virtual platform::Error Shutdown() = 0;
};

// What a factory may use of the backend before the extension is initialised.
class SafeBackend {
 public:
  virtual ~SafeBackend() = default;
  virtual const vdtime::Clock& Clock() const = 0;
  virtual vdd::System& Sys() const = 0;
  // The state directory; empty when there is none.
  virtual std::string VeldrosinVarRoot() const = 0;
};

using NewExtensionFn =
    std::function<platform::Result<std::unique_ptr<Extension>>(logger::Logf logf, SafeBackend& sb)>;

class Definition {
 public:
  Definition(std::string name, NewExtensionFn fn) : name_(std::move(name)), new_fn_(std::move(fn)) {}
  const std::string& Name() const { return name_; }
  // Calls the factory: its error unchanged, or "extension name mismatch:
  // registered %q; actual %q" (the extension is dropped) when the extension
  // names itself otherwise.
  platform::Result<std::unique_ptr<Extension>> MakeExtension(logger::Logf logf, SafeBackend& sb) const;

 private:
  std::string name_;
  NewExtensionFn new_fn_;
};

// Adds a factory at start-up, unless the feature of that name is disabled
// (then the factory is not even looked at). A null factory or a name already
// registered stops the process.
void RegisterExtension(std::string name, NewExtensionFn fn);

// The registered definitions, in registration order.
const std::vector<Definition>& Extensions();

}  // namespace vd::ipnext
