// Why a node does not run, or has lost touch with its control server, in the
// words that /status carries in "error" and that follow "Veldrosin 启动失败："
// when a login runs out of time: the text of the backend's own warning, from
// the moment its health tracker raises it (a front end would show it only
// after the warning's display delay, minutes for a lost map poll).
#pragma once

#include <string>
#include <string_view>

#include "sidecar/server.h"

namespace vd::sidecar {

// What a node on a map without relay regions waits for while it starts.
inline constexpr std::string_view kNoRelayNoDirectPeer = "veldnet 的网络图里没有中继服务器，也还没有节点与本机直连上";

// The first that holds, in this order; empty when none does:
//  1. no network interface is up (the control client waits for one): the
//     text of "network-status";
//  2. the last login failed: the text of "login-state", which carries that
//     login's error;
//  3. Starting on a map without relay regions: kNoRelayNoDirectPeer;
//  4. Running, and out of the map poll for over 10 s: the text of
//     "not-in-map-poll". (Before its first map a node is in no map poll
//     either, which is no loss of its control server.)
std::string ControlCause(const BackendHealth& h);

}  // namespace vd::sidecar
