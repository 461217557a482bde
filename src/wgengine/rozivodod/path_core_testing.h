// What the path core's tests and fuzz target share: a host that hands out
// counted transaction IDs and keeps the lines and history the core writes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "wgengine/rozivodod/path_core.h"

namespace vd::rozivodod {

class fakePathHost final : public pathHost {
 public:
  // Transaction IDs 1, 2, 3, ... (little-endian in the first 8 bytes).
  stun::TxID newTxID() override {
    ++txSeq;
    stun::TxID tx{};
    for (size_t i = 0; i < 8; ++i) tx[i] = static_cast<uint8_t>(txSeq >> (8 * i));
    return tx;
  }
  bool hasDisco() const override { return disco; }
  bool neverDirectUDP() const override { return neverDirect; }
  bool debugDisco() const override { return debugDiscoKnob; }
  const logger::Logf& pathLogf() const override { return logf_; }
  bool debugLogging() const override { return debug; }
  std::string nodeShort() const override { return "[peer]"; }
  std::string discoShort() const override { return disco ? "d:peer" : ""; }
  std::string ownDiscoShort() const override { return "d:self"; }
  void notePathChange(EndpointChange c) override { changes.push_back(std::move(c)); }
  bool hasPeerRelayServers() const override { return relayServers; }
  bool ownDiscoKeySmaller() const override { return smallerKey; }
  Time lastRecvUDPAnyAt(Time) const override { return lastRecv; }
  // The random index asked for, kept below n.
  size_t randomIndex(size_t n) override {
    ++randomAsked;
    return random % n;
  }
  bool noV4() const override { return v4Missing; }
  bool noV6() const override { return v6Missing; }

  // The lines written so far that contain s.
  int count(std::string_view s) const {
    int n = 0;
    for (const std::string& l : lines) n += l.find(s) != std::string::npos;
    return n;
  }

  bool disco = true;
  bool neverDirect = false;
  bool debugDiscoKnob = false;
  bool debug = true;
  bool relayServers = false;
  bool smallerKey = false;
  Time lastRecv;
  size_t random = 0;
  int randomAsked = 0;
  bool v4Missing = false, v6Missing = false;
  uint64_t txSeq = 0;
  std::vector<std::string> lines;
  std::vector<EndpointChange> changes;

 private:
  logger::Logf logf_ = logger::Logf::FromLines([this](std::string_view l) { lines.emplace_back(l); });
};

}  // namespace vd::rozivodod
