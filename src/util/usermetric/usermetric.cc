/*
 * Keeps the registry's variables in one map and renders them from it at the time of each call. A
 * gauge or family is held both by the map and by the handle its creator gets, so a value set
 * through the handle shows on the next page.
 */
#include "util/usermetric/usermetric.h"

#include "vdweb/varz/varz.h"

namespace vd::usermetric {

void Gauge::Var::WritePrometheus(std::string& w, std::string_view name) const {
  w += "# TYPE ";
  w += name;
  w += " gauge\n";
  // With empty help the HELP line is left out whole, so the sample follows TYPE directly.
  if (!help_.empty()) {
    w += "# HELP ";
    w += name;
    w += ' ';
    metrics::AppendHelp(w, help_);
    w += '\n';
  }
  w += name;
  w += ' ';
  platform::expvar::AppendFloat(w, v_.Value());
  w += '\n';
}

Gauge Registry::NewGauge(std::string_view name, std::string help) {
  auto v = std::make_shared<Gauge::Var>(std::move(help));
  vars_.Set(name, v);
  return Gauge(std::move(v));
}

void Registry::InitDrops() {
  // Concurrent first callers wait here until both pointers are set. Nothing assigns them
  // afterwards, so the two getters can read them without a lock.
  std::call_once(init_once_, [this] {
    inbound_ = NewMultiLabelMap<DropLabels>("veldrosind_inbound_dropped_packets_total", "counter",
                                            "Counts the number of dropped packets received by the node from other peers");
    outbound_ = NewMultiLabelMap<DropLabels>("veldrosind_outbound_dropped_packets_total", "counter",
                                             "Counts the number of packets dropped while being sent to other peers");
  });
}

std::shared_ptr<DropFamily> Registry::DroppedPacketsInbound() {
  InitDrops();
  return inbound_;
}

std::shared_ptr<DropFamily> Registry::DroppedPacketsOutbound() {
  InitDrops();
  return outbound_;
}

std::string Registry::Page() const {
  return varz::WritePage([this](const varz::Visitor& visit) { vars_.Do(visit); });
}

void Registry::Handler(platform::http::ResponseWriter& w, platform::http::Request& r) const {
  varz::ExpvarDoHandler([this](const varz::Visitor& visit) { vars_.Do(visit); })(w, r);
}

std::string Registry::String() const {
  std::string out;
  for (const auto& [name, v] : vars_.Entries()) {
    out += name;
    out += ": ";
    out += v->String();
    out += '\n';
  }
  return out;
}

}  // namespace vd::usermetric
