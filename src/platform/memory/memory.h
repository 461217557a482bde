// How a long-running node keeps the memory it frees from staying resident.
//
// A large network map is decoded and applied through buffers and copies
// several times the size of what the node keeps. Left to itself the
// allocator keeps their pages once they are freed: it raises the size from
// which blocks are mapped on their own to that of each large block freed,
// so later large buffers are carved from the heap, and it holds the free
// pages between blocks in use for reuse. An idle node would go on holding
// the size of its busiest moment.
#pragma once

namespace vd::platform::memory {

// Fixes the allocator's policy for the process: blocks of 128 KiB and more
// are always mapped on their own and unmapped when freed. Called once at the
// start of a program that runs a node, before other threads exist; an
// embedding process keeps its own policy.
void UseNodeAllocatorPolicy();

// Hands the pages the allocator holds free back to the system: after a
// burst such as applying a large map, not on a timer or per packet.
// Thread-safe. It walks every arena's free lists (about a millisecond per
// hundred megabytes of heap), holding each arena while it walks it, so it is
// called outside every lock.
void ReleaseFreeMemory();

}  // namespace vd::platform::memory
