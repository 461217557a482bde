/* The owner's hooks into the stack's core (see lwipopts.h). */
#ifndef VD_NETSTACK_HOOKS_H
#define VD_NETSTACK_HOOKS_H

#include <lwip/ip_addr.h>

#ifdef __cplusplus
extern "C" {
#endif
struct netif;
struct netif* vd_netstack_route4(const ip4_addr_t* src, const ip4_addr_t* dest);
struct netif* vd_netstack_route6(const ip6_addr_t* src, const ip6_addr_t* dest);
#ifdef __cplusplus
}
#endif

#endif
