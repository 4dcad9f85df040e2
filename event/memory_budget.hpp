// What the process may hold for its clients: the bytes kept for unfinished
// requests and the output their sockets have not taken, counted together.
// A client can make the process hold memory only by sending or by not
// reading; beyond the budget the loops close the connections that hold the
// most for the longest, so that no client can exhaust the process.
#pragma once

#include <cstddef>

namespace event {

// The memory this process may use: the smallest of its cgroup's limit (v2
// memory.max, or v1 memory.limit_in_bytes), RLIMIT_AS, RLIMIT_DATA and the
// machine's physical memory.
std::size_t usableMemoryBytes();

// A quarter of usableMemoryBytes(): the rest stays for the program itself,
// its threads' stacks and the allocator's own reserve.
std::size_t clientMemoryBudgetBytes();

// Keeps the allocator's reserve of address space small, and what it keeps
// of freed memory after a burst. Call once at start.
void tuneAllocator();

// Gives the pages of freed memory back to the system, so that a burst of
// large requests leaves nothing behind; for after a burst, since it walks
// every free block.
void releaseFreeMemory();

}  // namespace event
