/* The engine's heap (memory.cc): every buffer and control block the engine
 * allocates (packet buffers, TCP segments, control blocks, timers) comes from
 * here. Freed blocks are kept by size class, per thread, for the next
 * allocation of their class, so that a warm data path allocates nothing
 * from the C library; beyond a bound on what is kept, they go back to it.
 * There is no fixed pool to exhaust: the engine's limits are its own. */
#ifndef VD_NETSTACK_MEMORY_H
#define VD_NETSTACK_MEMORY_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

void* vd_netstack_mem_malloc(size_t size);
void* vd_netstack_mem_calloc(size_t count, size_t size);
void vd_netstack_mem_free(void* p);

#ifdef __cplusplus
}
#endif

#endif
