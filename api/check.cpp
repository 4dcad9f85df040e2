// authorize-redirect-check [FILE]: tells, before a file is put in place,
// whether the service would accept it as its environment file. FILE
// defaults to ../music/explore/.env, the file the service reads from the
// same working directory.
//
// The file goes through the service's own loader, so the verdict and the
// message are the service's:
//   status 0, no output   the service accepts the file;
//   status 1              it would refuse it: standard error gets the line
//                         the service would log before ending,
//                         "YYYY/MM/DD HH:MM:SS Error loading .env file: TEXT";
//   status 2              no verdict: a wrong command line, or the load
//                         failed for want of descriptors or memory (the
//                         service answers 503 then, whatever the file holds).
// A file the service accepts but whose load, once for each of the
// service's loops here, would not fit the memory the service may hold for
// its clients gets one line on standard error saying so, status 0: the
// service would load it for some loops at a time and answer 503 to the
// requests of the others.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/log.hpp"
#include "envfile/load.hpp"
#include "event/loop.hpp"
#include "event/memory_budget.hpp"

namespace {

constexpr const char* kDefaultPath = "../music/explore/.env";
constexpr const char* kUsage = "usage: authorize-redirect-check [FILE]\n";

// The shortages the service answers with 503 rather than refusing the file.
bool isShortage(int systemError) {
    switch (systemError) {
        case EMFILE: case ENFILE: case ENOMEM: case ENOBUFS: case EINTR:
            return true;
        default:
            return false;
    }
}

double mib(std::size_t bytes) { return double(bytes) / double(1 << 20); }

// The line for a file whose loads, one for each loop, would pass the
// budget; empty when they fit.
std::string overBudget(const char* path, std::size_t loadBytes) {
    const std::size_t loops = event::loopCpus().size();
    const std::size_t budget = event::clientMemoryBudgetBytes();
    if (loadBytes == 0 || loadBytes * loops <= budget) return {};
    const std::size_t fit = budget / loadBytes;
    const std::string loopsAtOnce =
        fit == 0 ? "no loop" : "only " + std::to_string(fit) + (fit == 1 ? " loop" : " loops");
    char line[1024];
    std::snprintf(line, sizeof line,
                  "authorize-redirect-check: one load of %s holds %.1f MiB at its peak; with %zu loops the service "
                  "would need %.1f MiB, over the %.1f MiB it may hold for its clients, so it could load the file for "
                  "%s at once and would answer 503 Service Unavailable to the requests of the others\n",
                  path, mib(loadBytes), loops, mib(loadBytes * loops), mib(budget),
                  loopsAtOnce.c_str());
    return line;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (argc > 2) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    // Merging into this process's environment changes nothing the verdict
    // depends on: the loader refuses a file for its reading and its format
    // alone.
    const char* path = argc == 2 ? argv[1] : kDefaultPath;
    const base::Result<std::size_t> loaded = envfile::loadPeakBytes(path);
    if (loaded) {
        std::fputs(overBudget(path, loaded.value()).c_str(), stderr);
        return 0;
    }
    base::logLine("Error loading .env file: " + loaded.error().text);
    return isShortage(loaded.error().systemError) ? 2 : 1;
}
