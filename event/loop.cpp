#include "event/loop.hpp"

#include "event/stop.hpp"

#include <sched.h>

#include <string>
#include <system_error>
#include <thread>

namespace event {
namespace {

// Keeps the calling thread on one CPU, so that each loop keeps its caches
// and two loops never queue for the same CPU.
void pinTo(int cpu) {
    if (cpu < 0) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    ::sched_setaffinity(0, sizeof set, &set);
}

thread_local std::uint64_t turn = 0;
thread_local bool turnLookedAt = false;

}  // namespace

void freshInput() {
    if (turn != 0 && !turnLookedAt) return;
    ++turn;
    turnLookedAt = false;
}

std::uint64_t inputTurn() {
    turnLookedAt = true;
    return turn;
}

std::vector<int> usableCpus() {
    std::vector<int> cpus;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0)
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
    if (cpus.empty()) cpus.push_back(-1);
    return cpus;
}

base::Result<base::Ok> runPinned(const std::vector<int>& cpus,
                                 const std::function<base::Result<base::Ok>(std::size_t)>& body) {
    std::vector<std::thread> others;
    const auto release = [&others](bool join) {
        for (std::thread& t : others) join ? t.join() : t.detach();
    };
    for (std::size_t i = 1; i < cpus.size(); ++i) {
        try {
            others.emplace_back([body, i, cpu = cpus[i]] {
                pinTo(cpu);
                // Only loop 0 ends serving; another loop that stops leaves
                // its connections to the process's end.
                (void)body(i);
            });
        } catch (const std::system_error& e) {
            release(false);
            return base::Error{std::string("thread: ") + e.what()};
        }
    }
    pinTo(cpus[0]);
    base::Result<base::Ok> result = body(0);
    // On a stop every loop drains and returns within the grace; on a
    // failure of loop 0 the others are left to the process's end.
    release(result.ok() && stopRequested());
    return result;
}

}  // namespace event
