// The SSH access policy carried in map responses. This node runs no SSH
// server; it keeps the policy and checks whether it holds any rule.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/json/json.h"
#include "platform/net/addr_port.h"
#include "platform/time/time.h"
#include "veldcfg/ids.h"

namespace vd::veldcfg {

namespace json = platform::json;

struct SSHRecorderFailureAction {
  std::string RejectSessionWithMessage;
  std::string TerminateSessionWithMessage;
  std::string NotifyURL;

  VD_JSON_RECORD(SSHRecorderFailureAction, (RejectSessionWithMessage, OmitEmpty),
                 (TerminateSessionWithMessage, OmitEmpty), (NotifyURL, OmitEmpty))
};

struct SSHAction {
  std::string Message;
  bool Reject = false;
  bool Accept = false;
  platform::Duration SessionDuration;
  bool AllowAgentForwarding = false;
  std::string HoldAndDelegate;
  bool AllowLocalPortForwarding = false;
  bool AllowRemotePortForwarding = false;
  json::List<platform::net::AddrPort> Recorders;
  std::shared_ptr<SSHRecorderFailureAction> OnRecordingFailure;

  VD_JSON_RECORD(SSHAction, (Message, "message", OmitEmpty), (Reject, "reject", OmitEmpty),
                 (Accept, "accept", OmitEmpty), (SessionDuration, "sessionDuration", OmitEmpty),
                 (AllowAgentForwarding, "allowAgentForwarding", OmitEmpty),
                 (HoldAndDelegate, "holdAndDelegate", OmitEmpty),
                 (AllowLocalPortForwarding, "allowLocalPortForwarding", OmitEmpty),
                 (AllowRemotePortForwarding, "allowRemotePortForwarding", OmitEmpty),
                 (Recorders, "recorders", OmitEmpty), (OnRecordingFailure, "onRecordingFailure", OmitEmpty))
};

struct SSHPrincipal {
  StableNodeID Node;
  std::string NodeIP;
  std::string UserLogin;
  bool Any = false;
  json::List<std::string> UnusedPubKeys;

  VD_JSON_RECORD(SSHPrincipal, (Node, "node", OmitEmpty), (NodeIP, "nodeIP", OmitEmpty),
                 (UserLogin, "userLogin", OmitEmpty), (Any, "any", OmitEmpty),
                 (UnusedPubKeys, "pubKeys", OmitEmpty))
};

struct SSHRule {
  std::optional<platform::Time> RuleExpires;
  json::List<std::shared_ptr<SSHPrincipal>> Principals;
  json::Map<std::string, std::string> SSHUsers;
  std::shared_ptr<SSHAction> Action;
  json::List<std::string> AcceptEnv;

  VD_JSON_RECORD(SSHRule, (RuleExpires, "ruleExpires", OmitEmpty), (Principals, "principals"),
                 (SSHUsers, "sshUsers"), (Action, "action"), (AcceptEnv, "acceptEnv", OmitEmpty))
};

struct SSHPolicy {
  json::List<std::shared_ptr<SSHRule>> Rules;

  VD_JSON_RECORD(SSHPolicy, (Rules, "rules"))
};
using SSHPolicyView = SSHPolicy::View;

}  // namespace vd::veldcfg
