// The user-facing metrics of one node: a small, stable set of Prometheus
// families for the node's operator (traffic by path, dropped packets by
// reason, routes, the home relay, health messages, served bytes), kept in a
// per-node Registry and served as one page. All operations are thread-safe.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "metrics/multilabelmap.h"
#include "metrics/prom.h"
#include "platform/expvar/expvar.h"
#include "platform/http/server.h"

namespace vd::usermetric {

// Why a packet was dropped.
using DropReason = std::string;
inline constexpr std::string_view ReasonACL = "acl";
inline constexpr std::string_view ReasonError = "error";
inline constexpr std::string_view ReasonTooShort = "too_short";
inline constexpr std::string_view ReasonUnknownProtocol = "unknown_protocol";
inline constexpr std::string_view ReasonMulticast = "multicast";
inline constexpr std::string_view ReasonLinkLocalUnicast = "link_local_unicast";
inline constexpr std::string_view ReasonQueueFull = "queue_full";

// The key of the dropped-packet families: the label "reason".
struct DropLabels {
  DropReason Reason;
  bool operator==(const DropLabels&) const = default;
};
constexpr auto LabelFieldsOf(const DropLabels*) { return std::tuple{metrics::LabelField("Reason", &DropLabels::Reason)}; }

using DropFamily = metrics::MultiLabelMap<DropLabels>;

// A gauge without labels. A default-constructed Gauge is absent: Set does
// nothing and String is empty.
class Gauge {
 public:
  Gauge() = default;
  void Set(double v) const;
  std::string String() const;
  explicit operator bool() const { return var_ != nullptr; }

 private:
  friend class Registry;
  class Var;
  explicit Gauge(std::shared_ptr<Var> v) : var_(std::move(v)) {}
  std::shared_ptr<Var> var_;
};

// The gauge's variable: a float with its help text, writing its own block.
class Gauge::Var final : public platform::expvar::Var, public metrics::PrometheusWriter {
 public:
  explicit Var(std::string help) : help_(std::move(help)) {}
  void Set(double v) { v_.Set(v); }
  std::string String() const override { return v_.String(); }
  void WritePrometheus(std::string& w, std::string_view name) const override;

 private:
  platform::expvar::Float v_;
  const std::string help_;
};

inline void Gauge::Set(double v) const {
  if (var_) var_->Set(v);
}
inline std::string Gauge::String() const { return var_ ? var_->String() : std::string(); }

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // A family stored under name (replacing any earlier variable of that name).
  template <metrics::LabelKey T>
  std::shared_ptr<metrics::MultiLabelMap<T>> NewMultiLabelMap(std::string_view name, std::string type,
                                                              std::string help) {
    auto m = std::make_shared<metrics::MultiLabelMap<T>>(std::move(type), std::move(help));
    vars_.Set(name, m);
    return m;
  }
  // A gauge at 0 stored under name.
  Gauge NewGauge(std::string_view name, std::string help);

  // The dropped-packet families; the first call of either creates both.
  std::shared_ptr<DropFamily> DroppedPacketsInbound();
  std::shared_ptr<DropFamily> DroppedPacketsOutbound();

  // The page the local API serves: the exposition format of every variable,
  // in name order.
  std::string Page() const;
  // Serves Page (status 200, the exposition format's content type).
  void Handler(platform::http::ResponseWriter& w, platform::http::Request& r) const;
  // One line per variable in name order: "name: text".
  std::string String() const;

 private:
  void InitDrops();

  platform::expvar::Map vars_;
  std::once_flag init_once_;
  std::shared_ptr<DropFamily> inbound_, outbound_;
};

// NewMultiLabelMapWithRegistry(registry, name, type, help), as a function.
template <metrics::LabelKey T>
std::shared_ptr<metrics::MultiLabelMap<T>> NewMultiLabelMapWithRegistry(Registry& r, std::string_view name,
                                                                        std::string type, std::string help) {
  return r.NewMultiLabelMap<T>(name, std::move(type), std::move(help));
}

}  // namespace vd::usermetric
