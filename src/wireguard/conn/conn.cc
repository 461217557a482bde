#include "wireguard/conn/conn.h"

#include "platform/fmt/fmt.h"

namespace vd::conn {

namespace {
bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}
}  // namespace

std::string PrettyName(const ReceiveFunc& f) {
  std::string_view name = f.name;
  if (name.empty()) return platform::Sprintf("%p", static_cast<const void*>(&f.fn));
  // Closures nested in the function: "...::{lambda(...)#1}" or ".func2".
  for (std::string_view marker : {"::{lambda", "::<lambda", ".func"}) {
    if (size_t pos = name.find(marker); pos != std::string_view::npos) name = name.substr(0, pos);
  }
  if (EndsWith(name, "IPv4")) return "v4";
  if (EndsWith(name, "IPv6")) return "v6";
  // The namespace or package path and the type prefix.
  size_t cut = 0;
  if (size_t pos = name.rfind("::"); pos != std::string_view::npos) cut = pos + 2;
  if (size_t pos = name.rfind('.'); pos != std::string_view::npos && pos + 1 > cut) cut = pos + 1;
  if (size_t pos = name.rfind('/'); pos != std::string_view::npos && pos + 1 > cut) cut = pos + 1;
  return std::string(name.substr(cut));
}

SendFunc SendToOf(Bind& bind) {
  if (auto* m = dynamic_cast<MultiSocketBind*>(&bind)) {
    return [m](uint32_t flow, Buffers bufs, const EndpointPtr& ep, int offset) {
      return m->SendTo(flow, bufs, ep, offset);
    };
  }
  return [&bind](uint32_t, Buffers bufs, const EndpointPtr& ep, int offset) { return bind.Send(bufs, ep, offset); };
}

std::vector<std::string> NamesOf(Bind& bind, const std::vector<ReceiveFunc>& fns) {
  if (auto* named = dynamic_cast<NamedBind*>(&bind)) {
    std::vector<std::string> names = named->ReceiveNames();
    if (names.size() == fns.size()) return names;
  }
  std::vector<std::string> names;
  for (size_t i = 0; i < fns.size(); ++i) names.push_back(std::to_string(i) + "/" + PrettyName(fns[i]));
  return names;
}

std::string ErrUDPGSODisabled::Message() const {
  return platform::Sprintf("disabled UDP GSO on %s, NIC(s) may not support checksum offload", onLaddr_);
}

std::vector<Error> ErrUDPGSODisabled::Unwrap() const {
  if (!RetryErr) return {};
  return {RetryErr};
}

Error NewErrUDPGSODisabled(std::string onLaddr, Error retry) {
  return Error(std::make_shared<ErrUDPGSODisabled>(std::move(onLaddr), std::move(retry)));
}

Error SendOutcome(const Error& err, std::string* note) {
  if (const auto* gso = platform::As<ErrUDPGSODisabled>(err)) {
    if (note) *note = gso->Message();
    return gso->RetryErr;
  }
  return err;
}

}  // namespace vd::conn
