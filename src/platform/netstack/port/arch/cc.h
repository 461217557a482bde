/* Compiler and platform definitions the stack's core (lwIP) asks for. */
#ifndef VD_NETSTACK_ARCH_CC_H
#define VD_NETSTACK_ARCH_CC_H

#include <stdint.h>
#include <stdlib.h>

#define LWIP_ERRNO_STDINCLUDE 1

#ifdef __cplusplus
extern "C" {
#endif
void vd_netstack_platform_diag(const char* message);
void vd_netstack_platform_assert(const char* message, const char* file, int line);
uint32_t vd_netstack_random(void);
/* A monotonic clock in microseconds, wrapping at 2^32. */
uint32_t vd_netstack_now_us(void);
void vd_netstack_assert_core(void);
/* The Internet checksum of len bytes, as the stack sums them: the 16-bit
 * words as the host loads them, folded, not complemented. */
uint16_t vd_netstack_chksum(const void* data, int len);
/* Copies len bytes from src to dst and returns their sum as
 * vd_netstack_chksum gives it. */
uint16_t vd_netstack_chksum_copy(void* dst, const void* src, uint16_t len);
#ifdef __cplusplus
}
#endif

/* Byte swaps inline rather than as calls: the core swaps several fields of
 * every segment it sends and receives. */
#define lwip_htons(x) ((uint16_t)__builtin_bswap16((uint16_t)(x)))
#define lwip_htonl(x) ((uint32_t)__builtin_bswap32((uint32_t)(x)))

#define LWIP_PLATFORM_DIAG(x) \
  do {                        \
  } while (0)
#define LWIP_PLATFORM_ASSERT(x) vd_netstack_platform_assert((x), __FILE__, __LINE__)

#endif
