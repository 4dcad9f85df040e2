// What the service counts for its operators: answers by status, connections
// and what closed them, accept pauses, file loads and their shortages.
//
// Each thread that counts has a block of its own, on cache lines of its
// own, that only it writes: counting is a relaxed load and store of the
// thread's own counter, never a shared write, so counting on every loop
// costs what a thread-local increment costs. A reader (any thread) adds up
// every block. Counting is off, and each call a test of one flag, until
// enable() is called; the flag is set once, before the threads that count
// run.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace base::metrics {

enum class Counter : unsigned {
    kConnectionsAccepted,
    kShedForDescriptors,  // closed to make room for connections that wait
    kShedForMemory,       // refused 431 or dropped to keep within the memory budget
    kAcceptBackoffs,      // pauses begun after an accept failure
    kFileLoads,           // loads of the environment file
    kUnavailableMemory,       // 503 for want of memory or buffers
    kUnavailableDescriptors,  // 503 for want of descriptors
    kCount,
};
inline constexpr std::size_t kCounters = std::size_t(Counter::kCount);

// Statuses from kFirstStatus up to kLastStatus are counted one by one.
inline constexpr int kFirstStatus = 100;
inline constexpr int kLastStatus = 599;
inline constexpr std::size_t kStatuses = std::size_t(kLastStatus - kFirstStatus + 1);

namespace detail {
inline bool on = false;
void add(Counter counter);
void addStatus(int status, std::uint64_t n);
}  // namespace detail

// Turns counting on, for good. Call once, before the threads that count
// start (or on the thread that counts, before it does).
void enable();
inline bool enabled() { return detail::on; }

// What the calling thread counts from now on is left out of every total:
// for a thread that serves the same protocol for another purpose (the
// admin port), whose requests are not the service's. Call before the
// thread counts anything.
void muteThisThread();

// Counts one of `counter` on the calling thread; nothing while off.
inline void count(Counter counter) {
    if (detail::on) detail::add(counter);
}
// Counts n answers (one unless told) with `status`; one outside
// kFirstStatus..kLastStatus is not counted.
inline void countStatus(int status, std::uint64_t n = 1) {
    if (detail::on) detail::addStatus(status, n);
}

// Every thread's counts added up, as of some moment during the call.
struct Totals {
    std::array<std::uint64_t, kCounters> counters{};
    std::array<std::uint64_t, kStatuses> statuses{};  // [status - kFirstStatus]
    std::uint64_t of(Counter counter) const { return counters[std::size_t(counter)]; }
    std::uint64_t ofStatus(int status) const { return statuses[std::size_t(status - kFirstStatus)]; }
};
Totals totals();

}  // namespace base::metrics
