#include "event/memory_budget.hpp"

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string>

#include "event/cgroup.hpp"
#include "event/loop.hpp"

namespace event {
namespace {

constexpr std::size_t kUnlimited = SIZE_MAX;

// A byte count from a cgroup file: "max" or absurdly large reads as none.
std::size_t cgroupLimit(const std::string& path) {
    const std::string text = cgroupFileLine(path);
    if (text.empty() || text == "max") return kUnlimited;
    unsigned long long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return kUnlimited;
    // Version 1 writes a page-rounded LONG_MAX for "no limit".
    return value >= (1ULL << 62) ? kUnlimited : std::size_t(value);
}

std::size_t ownCgroupLimit() {
    // The process's own group in each hierarchy.
    std::size_t limit = kUnlimited;
    for (const OwnCgroup& own : ownCgroups("memory"))
        limit = std::min(limit, cgroupLimit(own.mount + own.group +
                                            (own.unified ? "/memory.max" : "/memory.limit_in_bytes")));
    // Inside a container the group's files are often at the root.
    limit = std::min(limit, cgroupLimit("/sys/fs/cgroup/memory.max"));
    limit = std::min(limit, cgroupLimit("/sys/fs/cgroup/memory/memory.limit_in_bytes"));
    return limit;
}

std::size_t resourceLimit(int resource) {
    rlimit limit{};
    if (::getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kUnlimited;
    return std::size_t(limit.rlim_cur);
}

std::size_t physicalMemory() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0) return kUnlimited;
    return std::size_t(pages) * std::size_t(pageSize);
}

}  // namespace

std::size_t usableMemoryBytes() {
    return std::min({ownCgroupLimit(), resourceLimit(RLIMIT_AS), resourceLimit(RLIMIT_DATA), physicalMemory()});
}

MemoryPlan planMemory(std::size_t usableBytes, std::size_t loops) {
    constexpr std::size_t kMiB = std::size_t(1) << 20;
    // Where nothing limits the process: as if it had 16 GiB.
    const std::size_t usable = usableBytes == kUnlimited ? std::size_t(16) << 30 : usableBytes;
    const std::size_t program = std::max(8 * kMiB + loops * kMiB, usable / 8);
    const std::size_t pool = usable > program ? usable - program : 0;
    return {pool, std::min(pool, usable / 4), loops == 0 ? 1 : loops};
}

MemoryPlan processMemoryPlan() { return planMemory(usableMemoryBytes(), loopCpus().size()); }

bool loadFits(const MemoryPlan& plan, std::size_t peakBytes) {
    // What each loop may hold that the pool has not been told of yet.
    const std::size_t change = plan.loops * ClientMemory::kPublishBytes;
    return peakBytes + change <= plan.poolBytes;
}

ClientMemory& clientMemory() {
    // Never destroyed: loops count into it until the process is gone.
    static ClientMemory& memory = *new ClientMemory(processMemoryPlan());
    return memory;
}

void tuneAllocator() {
    // One arena for every loop. Trimming gives back the top of the main
    // arena whatever its size, but that of a thread's own arena only past a
    // threshold the allocator raises after each large free (up to 64 MiB):
    // with an arena per loop, a burst of large answers stayed resident in
    // each for good. The loops allocate little per request, and most of it
    // comes from each thread's own cache, so they hardly contend for it.
    // One arena also reserves no address space of its own, which leaves an
    // address-space limit to what clients make the process hold.
    ::mallopt(M_ARENA_MAX, 1);
    // Blocks this large (a long head kept, a long path's 301) are mapped
    // apart and go back to the system the moment they are freed, whoever
    // else still holds memory. Setting it fixes it: the allocator would
    // otherwise raise it after each such free, up to 32 MiB, and keep them.
    ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
}

void releaseFreeMemory() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // A sanitizer's allocator holds the heap: the C library's trim would
    // walk arenas that allocator never set up (and has crashed there).
#else
    ::malloc_trim(0);
#endif
}

}  // namespace event
