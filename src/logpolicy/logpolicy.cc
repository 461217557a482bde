#include "logpolicy/logpolicy.h"

#include "paths/sys.h"
#include "platform/fmt/fmt.h"

namespace vd::logpolicy {

platform::Error Config::Validate(std::string_view collection) const {
  if (Collection != collection) {
    return platform::Errorf("config collection %q does not match %q", Collection, collection);
  }
  if (PrivateID.IsZero()) return platform::NewError("config has zero PrivateID");
  if (PrivateID.Public() != PublicID) return platform::NewError("config PrivateID does not match PublicID");
  return {};
}

std::string Config::ToBytes() const { return platform::json::MarshalIndent(*this, "", "\t"); }

platform::Error Config::Save(std::string_view path) {
  PublicID = PrivateID.Public();
  const std::string p(path);
  if (const size_t slash = p.rfind('/'); slash != std::string::npos && slash > 0) {
    bool created = false;
    if (platform::Error err = paths::System().MkdirAll(p.substr(0, slash), 0750, &created)) return err;
  }
  return paths::System().WriteFile(p, ToBytes(), 0600);
}

Config NewConfig(std::string_view collection) {
  auto id = logid::NewPrivateID();
  if (!id.ok()) platform::Fatal("logpolicy: " + id.error().Message());
  Config c;
  c.Collection = std::string(collection);
  c.PrivateID = *id;
  c.PublicID = id->Public();
  return c;
}

platform::Result<Config> ConfigFromFile(std::string_view path) {
  auto data = paths::System().ReadFile(std::string(path));
  if (!data.ok()) return data.error();
  return ConfigFromBytes(*data);
}

platform::Result<Config> ConfigFromBytes(std::string_view data) {
  Config c;
  if (platform::Error err = platform::json::Unmarshal(data, c)) return err;
  return c;
}

}  // namespace vd::logpolicy
