// The conformance suite of net::Conn (platform/net/conn.h): the behaviour
// every connection shares, run over any implementation that can make
// connected pairs. Joining it is one line in the implementation's test:
//
//   INSTANTIATE_TEST_SUITE_P(TCP, ConnSuite, testing::Values(vdtest::ConnKind("tcp", vdtest::TCPPair)));
//
// It covers reads and writes in both directions at once, half close and
// end of stream, read and write deadlines (past, future, changed while a call
// is blocked, cleared), Close waking a blocked Read or Write, and Close
// racing a Read. Where an implementation documents a rule of its own, its
// traits say so and the suite checks that rule instead.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "vdtest/conntest/conn_pairs.h"

namespace vd::vdtest {

struct ConnTraits {
  // CloseWrite shuts the writing side (the peer reads the end of the
  // stream). Otherwise CloseWrite must fail and leave the connection usable.
  bool half_close = true;
  // Close drains: after its own Close an end still reads what was buffered
  // and then io::ErrEOF (not ErrClosed), and a second Close succeeds (the
  // in-memory pipe).
  bool close_drains = false;
  // A failed Write ends writing for good: every later Write fails with an
  // error of its own that wraps the first failure (so it still Is that
  // error) but is no time-out, since no new deadline can mend the stream
  // (the Noise channel, whose peer is out of step once a record is cut
  // short).
  bool write_failure_final = false;
};

class ConnKind {
 public:
  // make returns a new connected pair on each call (null ends when it
  // cannot).
  ConnKind(std::string name, std::function<ConnPair()> make, ConnTraits traits = {});

  const std::string& name() const { return name_; }
  ConnPair Make() const { return make_(); }
  const ConnTraits& traits() const { return traits_; }

 private:
  std::string name_;
  std::function<ConnPair()> make_;
  ConnTraits traits_;
};

inline void PrintTo(const ConnKind& k, std::ostream* os) { *os << k.name(); }

class ConnSuite : public testing::TestWithParam<ConnKind> {
 protected:
  // The ends of a new pair of GetParam()'s kind, which the test owns until it
  // ends (the second end goes first); fails the test when there is none.
  std::pair<platform::net::Conn*, platform::net::Conn*> NewPair();
  const ConnTraits& traits() const { return GetParam().traits(); }

 private:
  std::vector<ConnPair> pairs_;
};

}  // namespace vd::vdtest
