/* The owner's hooks into the stack's core (see lwipopts.h). */
#ifndef VD_NETSTACK_HOOKS_H
#define VD_NETSTACK_HOOKS_H

#include <lwip/ip_addr.h>

#ifdef __cplusplus
extern "C" {
#endif
struct netif;
struct pbuf;
struct tcp_hdr;
struct tcp_pcb;
struct netif* vd_netstack_route4(const ip4_addr_t* src, const ip4_addr_t* dest);
struct netif* vd_netstack_route6(const ip6_addr_t* src, const ip6_addr_t* dest);
u32_t* vd_netstack_tcp_out(const struct pbuf* p, const struct tcp_hdr* h, const struct tcp_pcb* pcb, u32_t* opts);
#ifdef __cplusplus
}
#endif

#endif
