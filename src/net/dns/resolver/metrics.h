// The counters of the DNS path, the knobs the forwarder reads, the warning it
// raises and the "dnsfwd" debug page, made once by Register (the program's
// start calls it; the accessors make them on first use too).
#pragma once

#include "envknob/envknob.h"
#include "health/warnable.h"
#include "util/clientmetric/clientmetric.h"

namespace vd::dns::resolver {

// Each counter's member name and its published name, in registration order.
#define VD_DNS_COUNTERS(X)                                                     \
  X(query_local, "dns_query_local")                                            \
  X(query_local_error_closed, "dns_query_local_error_closed")                  \
  X(query_respond_error_no_question, "dns_query_respond_error_no_question")    \
  X(query_respond_error_parse, "dns_query_respond_error_parse")                \
  X(query_respond_error_not_fqdn, "dns_query_respond_error_not_fqdn")          \
  X(query_magic_success_name, "dns_query_magic_success_name")                  \
  X(query_magic_success_reverse, "dns_query_magic_success_reverse")            \
  X(exit_node_query, "dns_exit_node_query")                                    \
  X(exit_node_error_name, "dns_exit_node_error_name")                          \
  X(exit_node_error_forward, "dns_exit_node_error_forward")                    \
  X(exit_node_error_resolvconf, "dns_exit_node_error_resolvconf")              \
  X(query_fwd, "dns_query_fwd")                                                \
  X(query_fwd_drop_bonjour, "dns_query_fwd_drop_bonjour")                      \
  X(query_fwd_error_name, "dns_query_fwd_error_name")                          \
  X(query_fwd_error_no_upstream, "dns_query_fwd_error_no_upstream")            \
  X(query_fwd_success, "dns_query_fwd_success")                                \
  X(query_fwd_error_context, "dns_query_fwd_error_context")                    \
  X(query_fwd_error_context_got_error, "dns_query_fwd_error_context_got_error") \
  X(query_fwd_error_type, "dns_query_fwd_error_type")                          \
  X(query_fwd_truncated, "dns_query_fwd_truncated")                            \
  X(query_fwd_udp, "dns_query_fwd_udp")                                        \
  X(query_fwd_udp_wrote, "dns_query_fwd_udp_wrote")                            \
  X(query_fwd_udp_drop_src, "dns_query_fwd_udp_drop_src")                      \
  X(query_fwd_udp_error_write, "dns_query_fwd_udp_error_write")                \
  X(query_fwd_udp_error_server, "dns_query_fwd_udp_error_server")              \
  X(query_fwd_udp_error_refused, "dns_query_fwd_udp_error_refused")            \
  X(query_fwd_udp_error_txid, "dns_query_fwd_udp_error_txid")                  \
  X(query_fwd_udp_error_read, "dns_query_fwd_udp_error_read")                  \
  X(query_fwd_udp_success, "dns_query_fwd_udp_success")                        \
  X(query_fwd_udp_read_ctx_done, "dns_query_fwd_udp_read_ctx_done")            \
  X(query_fwd_tcp, "dns_query_fwd_tcp")                                        \
  X(query_fwd_tcp_wrote, "dns_query_fwd_tcp_wrote")                            \
  X(query_fwd_tcp_error_write, "dns_query_fwd_tcp_error_write")                \
  X(query_fwd_tcp_error_server, "dns_query_fwd_tcp_error_server")              \
  X(query_fwd_tcp_error_refused, "dns_query_fwd_tcp_error_refused")            \
  X(query_fwd_tcp_error_txid, "dns_query_fwd_tcp_error_txid")                  \
  X(query_fwd_tcp_error_read, "dns_query_fwd_tcp_error_read")                  \
  X(query_fwd_tcp_success, "dns_query_fwd_tcp_success")                        \
  X(query_fwd_doh, "dns_query_fwd_doh")                                        \
  X(query_fwd_doh_error_status, "dns_query_fwd_doh_error_status")              \
  X(query_fwd_doh_error_content_type, "dns_query_fwd_doh_error_content_type")  \
  X(query_fwd_doh_error_transport, "dns_query_fwd_doh_error_transport")        \
  X(query_fwd_doh_error_body, "dns_query_fwd_doh_error_body")                  \
  X(resolve_local, "dns_resolve_local")                                        \
  X(resolve_local_error_onion, "dns_resolve_local_error_onion")                \
  X(resolve_local_error_missing, "dns_resolve_local_error_missing")            \
  X(resolve_local_error_refused, "dns_resolve_local_error_refused")            \
  X(resolve_local_ok_a, "dns_resolve_local_ok_a")                              \
  X(resolve_local_ok_aaaa, "dns_resolve_local_ok_aaaa")                        \
  X(resolve_local_ok_all, "dns_resolve_local_ok_all")                          \
  X(resolve_local_no_a, "dns_resolve_local_no_a")                              \
  X(resolve_local_no_aaaa, "dns_resolve_local_no_aaaa")                        \
  X(resolve_local_no_all, "dns_resolve_local_no_all")                          \
  X(resolve_local_not_impl_type, "dns_resolve_local_not_impl_type")            \
  X(resolve_local_no_record_type, "dns_resolve_local_no_record_type")          \
  X(reverse_miss_bonjour, "dns_reverse_miss_bonjour")                          \
  X(reverse_miss_other, "dns_reverse_miss_other")

struct Counters {
#define VD_DNS_COUNTER_FIELD(field, name) clientmetric::Metric* field = clientmetric::NewCounter(name);
  VD_DNS_COUNTERS(VD_DNS_COUNTER_FIELD)
#undef VD_DNS_COUNTER_FIELD
};
Counters& Metrics();

struct Knobs {
  envknob::KnobGetter<bool> debugDNSForwardSend = envknob::RegisterBool("VD_DEBUG_DNS_FORWARD_SEND");
  envknob::KnobGetter<bool> skipTCPRetry = envknob::RegisterBool("VD_DNS_FORWARD_SKIP_TCP_RETRY");
  envknob::KnobGetter<opt::Bool> useRoutes = envknob::RegisterOptBool("VD_DEBUG_DNS_FORWARD_USE_ROUTES");
  envknob::KnobGetter<bool> exitNodeNetPkg = envknob::RegisterBool("VD_DEBUG_EXIT_NODE_DNS_NET_PKG");
};
const Knobs& GetKnobs();

// "dns-forward-failing", with its argument key "dns-servers".
const health::Warnable* DNSForwarderFailing();
inline constexpr std::string_view kArgDNSServers = "dns-servers";

// Makes the counters, knobs and warning and registers the "dnsfwd" page.
void Register();

}  // namespace vd::dns::resolver
