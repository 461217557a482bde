/* Build options of the userspace TCP/IP stack's core (lwIP).
 *
 * The core runs without an operating-system layer (NO_SYS): one thread per
 * process (the stack's core thread, netstack.cc) calls into it, feeds it
 * packets and runs its timers, so it needs no locks of its own. Memory comes
 * from a recycling allocator over the C library's (netstack_memory.h), so
 * there are no fixed pools to exhaust: the admission limit on half-open
 * connections is kept by the stack's owner.
 */
#ifndef VD_NETSTACK_LWIPOPTS_H
#define VD_NETSTACK_LWIPOPTS_H

#define NO_SYS 1
#define LWIP_TIMERS 1
#define SYS_LIGHTWEIGHT_PROT 0
#define LWIP_NETCONN 0
#define LWIP_SOCKET 0
#define LWIP_NETIF_API 0

/* Memory: the heap and the pools are the engine's own allocator
 * (netstack_memory.h), which recycles freed blocks by size class. */
#define MEM_LIBC_MALLOC 1
#define MEMP_MEM_MALLOC 1
#include <netstack_memory.h>
#define mem_clib_malloc vd_netstack_mem_malloc
#define mem_clib_calloc vd_netstack_mem_calloc
#define mem_clib_free vd_netstack_mem_free
#define MEM_ALIGNMENT 8
/* Nominal pool sizes: with MEMP_MEM_MALLOC they bound nothing, but the core's
 * own consistency checks read them. */
#define MEMP_NUM_TCP_PCB 8192
#define MEMP_NUM_TCP_PCB_LISTEN 4096
#define MEMP_NUM_UDP_PCB 4096
#define MEMP_NUM_TCP_SEG 65535
#define MEMP_NUM_REASSDATA 64
#define MEMP_NUM_FRAG_PBUF 64
#define PBUF_POOL_SIZE 64

/* Protocols: IPv4 and IPv6 over a point-to-point link without link headers. */
#define LWIP_IPV4 1
#define LWIP_IPV6 1
#define LWIP_ICMP 1
#define LWIP_ICMP6 1
#define LWIP_TCP 1
#define LWIP_UDP 1
#define LWIP_RAW 0
#define LWIP_ARP 0
#define LWIP_ETHERNET 0
#define LWIP_DHCP 0
#define LWIP_AUTOIP 0
#define LWIP_IGMP 0
#define LWIP_DNS 0
#define LWIP_IPV6_MLD 0
#define LWIP_IPV6_AUTOCONFIG 0
#define LWIP_IPV6_DHCP6 0
#define LWIP_IPV6_SEND_ROUTER_SOLICIT 0
#define LWIP_IPV6_DUP_DETECT_ATTEMPTS 0
#define LWIP_ND6_NUM_NEIGHBORS 4
#define LWIP_ND6_NUM_DESTINATIONS 16
#define LWIP_IPV6_NUM_ADDRESSES 3
#define LWIP_SINGLE_NETIF 0
#define LWIP_NETIF_LOOPBACK 0
#define LWIP_HAVE_LOOPIF 0
#define IP_FORWARD 0
#define IP_REASSEMBLY 1
#define IP_FRAG 1
#define LWIP_IPV6_REASS 1
#define LWIP_IPV6_FRAG 1
/* 64-bit pointers do not fit the reassembly helper into the header. */
#define IPV6_FRAG_COPYHEADER 1
#define IP_DEFAULT_TTL 64
#define SO_REUSE 1

/* The link validates checksums once before a packet enters (the stack's
 * owner does), so the core does not check them again; it still computes
 * them on what it sends. */
#define CHECKSUM_CHECK_IP 0
#define CHECKSUM_CHECK_UDP 0
#define CHECKSUM_CHECK_TCP 0
#define CHECKSUM_CHECK_ICMP 0
#define CHECKSUM_CHECK_ICMP6 0
/* The sums it computes use the platform's vectorised checksum. A TCP
 * segment's payload is summed as it is copied in, while the bytes are at
 * hand, so that sending (and sending again) sums only the headers. */
#define LWIP_CHKSUM vd_netstack_chksum
#define LWIP_CHECKSUM_ON_COPY 1
/* The copy and its sum in one pass over the payload. */
#define LWIP_CHKSUM_COPY(dst, src, len) vd_netstack_chksum_copy((dst), (src), (len))

/* TCP: large windows with window scaling. The receive window is fixed at
 * 8 MiB (the core never grows it) and a connection buffers up to 6 MiB of
 * unacknowledged data; 500 Mbit/s over 30 ms needs about 1.9 MB in flight. */
#define TCP_MSS 1460
#define LWIP_WND_SCALE 1
#define TCP_RCV_SCALE 8
#define TCP_WND (8 * 1024 * 1024)
#define TCP_SND_BUF (6 * 1024 * 1024)
#define TCP_SND_QUEUELEN ((4 * TCP_SND_BUF + TCP_MSS - 1) / TCP_MSS)
/* The engine keeps this low-water mark in 16 bits. */
#define TCP_SNDLOWAT (0xffff - 4 * TCP_MSS - 1)
#define TCP_SNDQUEUELOWAT (TCP_SND_QUEUELEN / 2)
#define TCP_QUEUE_OOSEQ 1
#define LWIP_TCP_SACK_OUT 1
#define TCP_LISTEN_BACKLOG 0
#define LWIP_TCP_KEEPALIVE 1
#define LWIP_CALLBACK_API 1
#define LWIP_EVENT_API 0
#define TCP_OVERSIZE TCP_MSS
#define LWIP_TCP_TIMESTAMPS 0
/* The TCP timers tick every 20 ms (retransmission every 40 ms at the
 * least, delayed acknowledgements within 20 ms): with the default 250 ms a
 * burst lost in a full socket buffer on the way stalls a fast flow for half
 * a second or more. Time-outs given in milliseconds are scaled to the tick. */
#define TCP_TMR_INTERVAL 20
/* Segments are timed in microseconds (loss detection compares when they
 * left; on a fast link a millisecond holds hundreds of them). */
#define TCP_CLOCK_US() vd_netstack_now_us()

#define LWIP_STATS 0
#define LWIP_NETIF_STATUS_CALLBACK 0
#define LWIP_NETIF_LINK_CALLBACK 0

/* Hooks into the owner (hooks.h): routing by source address, so that a
 * packet leaves through the stack whose address it carries; random initial
 * sequence numbers; the count of TCP segments sent and retransmitted (it
 * adds no options); the check that every call comes from the core thread. */
#define LWIP_HOOK_FILENAME "netstack_hooks.h"
#define LWIP_HOOK_IP4_ROUTE_SRC(src, dest) vd_netstack_route4((src), (dest))
#define LWIP_HOOK_IP6_ROUTE(src, dest) vd_netstack_route6((src), (dest))
#define LWIP_HOOK_TCP_ISN(local_ip, local_port, remote_ip, remote_port) vd_netstack_random()
#define LWIP_HOOK_TCP_OUT_ADD_TCPOPTS(p, hdr, pcb, opts) vd_netstack_tcp_out((p), (hdr), (pcb), (opts))
#define LWIP_RAND() vd_netstack_random()
#define LWIP_ASSERT_CORE_LOCKED() vd_netstack_assert_core()

#endif
