#include "event/loop.hpp"

#include "event/cgroup.hpp"
#include "event/stop.hpp"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <cmath>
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

}  // namespace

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

namespace {

long long numberIn(std::string_view text) {
    long long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size() ? value : 0;
}

// The smaller of two quotas, 0 standing for none.
double tighter(double a, double b) { return a == 0 ? b : b == 0 ? a : std::min(a, b); }

double cpuMaxIn(const std::string& dir) { return quotaFromCpuMax(cgroupFileLine(dir + "/cpu.max")); }

double cfsIn(const std::string& dir) {
    return quotaFromCfs(numberIn(cgroupFileLine(dir + "/cpu.cfs_quota_us")),
                        numberIn(cgroupFileLine(dir + "/cpu.cfs_period_us")));
}

// The quota of the group and of every group above it.
double quotaUpFrom(const OwnCgroup& own) {
    double quota = 0;
    std::string group = own.group;
    for (;;) {
        const std::string dir = own.mount + group;
        quota = tighter(quota, own.unified ? cpuMaxIn(dir) : cfsIn(dir));
        if (group.empty() || group == "/") break;
        group.resize(group.rfind('/'));
    }
    return quota;
}

}  // namespace

double quotaFromCpuMax(std::string_view text) {
    const auto space = text.find(' ');
    if (space == std::string_view::npos) return 0;
    return quotaFromCfs(numberIn(text.substr(0, space)), numberIn(text.substr(space + 1)));
}

double quotaFromCfs(long long quotaMicros, long long periodMicros) {
    if (quotaMicros <= 0 || periodMicros <= 0) return 0;
    return double(quotaMicros) / double(periodMicros);
}

double cpuQuota() {
    double quota = 0;
    for (const OwnCgroup& own : ownCgroups("cpu")) quota = tighter(quota, quotaUpFrom(own));
    // Inside a container the group's files are often at the root.
    quota = tighter(quota, cpuMaxIn("/sys/fs/cgroup"));
    return tighter(quota, cfsIn("/sys/fs/cgroup/cpu"));
}

std::vector<int> loopCpusFor(const std::vector<int>& affinity, double quota) {
    std::size_t loops = affinity.size();
    if (quota > 0) loops = std::min(loops, std::size_t(std::ceil(quota - 1e-9)));
    loops = std::max<std::size_t>(loops, 1);
    if (loops >= affinity.size()) return affinity;
    return std::vector<int>(loops, -1);
}

std::vector<int> loopCpus() { return loopCpusFor(usableCpus(), cpuQuota()); }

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
