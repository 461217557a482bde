// The backend's state as a pure function of its inputs.
#pragma once

#include "ipn/backend.h"
#include "types/logger/logger.h"

namespace vd::ipnlocal {

// Everything the next backend state depends on.
struct stateInputs {
  // The "state-store-health" warning is raised.
  bool stateStoreUnhealthy = false;
  bool wantRunning = false;
  bool loggedOut = false;
  // Engine updates are blocked.
  bool blocked = false;
  // The persisted login state holds a node key.
  bool hasNodeKey = false;
  // The control plane reported the node removed.
  bool nodeRemoved = false;
  bool haveNetMap = false;
  // The self node's key expiry lies in the past.
  bool keyExpired = false;
  // The network map has a self node and it is machine-authorised.
  bool machineAuthorized = false;
  // A control client is attached and cannot continue authentication
  // without the user.
  bool authCantContinue = false;
  ipn::State current = ipn::State::NoState;
  // Live peers and live relay connections of the last engine status.
  int numLive = 0;
  int liveDERPs = 0;
};

// The first rule that matches decides; logs "unexpected no-netmap state
// transition for %v" for the states that only an earlier map could leave.
ipn::State nextState(const stateInputs& in, const logger::Logf& logf);

}  // namespace vd::ipnlocal
