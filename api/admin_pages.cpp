/*
 * Gathers what the service tells of itself into the three functions the admin port calls. Metrics
 * and liveness read the loop plan, while readiness tries a load of the environment file on the
 * calling thread. Metrics ask for readiness too, so a scrape also costs a load unless the service
 * is draining.
 */
#include "api/admin_pages.hpp"

#include <chrono>
#include <string>

#include "api/env_file.hpp"
#include "api/file_loads.hpp"
#include "api/metrics_text.hpp"
#include "api/process_readings.hpp"
#include "base/metrics.hpp"
#include "envfile/environment.hpp"
#include "envfile/load.hpp"
#include "event/loop.hpp"
#include "event/stop.hpp"
#include "http/serve_context.hpp"

namespace {

std::size_t stalledLoops(const event::LoopPlan& plan) {
    // One instant for the whole count, so that the loops are judged alike. The plan must hold a
    // watch for each entry of cpus, as both are walked by one index.
    const auto now = std::chrono::steady_clock::now();
    std::size_t stalled = 0;
    for (std::size_t i = 0; i < plan.cpus.size(); ++i) stalled += plan.watches[i].stalled(now) ? 1 : 0;
    return stalled;
}

// A single stalled loop is enough to fail: 1 of 4 gives "1 of 4 event loops have not turned for
// over 10 s".
admin::Verdict liveness(const event::LoopPlan& plan) {
    const std::size_t stalled = stalledLoops(plan);
    if (stalled == 0) return {};
    return {false, std::to_string(stalled) + " of " + std::to_string(plan.cpus.size()) +
                       " event loops have not turned for over 10 s"};
}

std::string metricsOf(const event::LoopPlan& plan) {
    ServiceReadings readings;
    readings.totals = base::metrics::totals();
    readings.openConnections = plan.gate->inUse();
    readings.memoryHeldBytes = plan.memory->heldBytes();
    readings.memoryLimitBytes = plan.memory->limitBytes();
    readings.loops = plan.cpus.size();
    readings.loopKind = plan.onUring ? "io_uring" : "epoll";
    readings.stalledLoops = stalledLoops(plan);
    for (std::size_t i = 0; i < plan.cpus.size(); ++i) {
        readings.idleConnections += plan.watches[i].idle();
        readings.busyConnections += plan.watches[i].busy();
        readings.closingConnections += plan.watches[i].closing();
    }
    // Asked before the two readings below, so that they tell of the load it has just made.
    readings.ready = readiness().ok;
    readings.clientIdRestartPending = clientIdRestartPending();
    readings.lastLoadSuccessSeconds = lastLoadSuccessSeconds();
    return renderMetrics(readings, readProcess());
}

}  // namespace

admin::Verdict readiness() {
    // Tested first, so that a draining service answers without a load.
    if (event::leaving()) return {false, "draining"};
    const base::Result<base::Ok> loaded = loadForRequests(kEnvFilePath, httpd::ServeContext::noLoop());
    // Comes before the result is tested, so that a failed load is released too.
    envfile::releaseEnvFileMemory();
    if (!loaded) return {false, loadErrorLine(loaded.error().text)};
    return {};
}

bool clientIdRestartPending() {
    const envfile::WatchedValue file = envfile::watchedFileValue();
    if (!file.parsed) return false;
    std::string inForce;
    envfile::readEnvironmentVariable(kClientIdVariable, inForce);
    // The file's value is held here as a fingerprint, so the one in force is fingerprinted to
    // compare them.
    return (file.present ? file.fingerprint : envfile::fingerprintOf("")) != envfile::fingerprintOf(inForce);
}

// The functions keep a reference to plan, so a temporary one would leave them dangling.
admin::AdminPages adminPages(const event::LoopPlan& plan) {
    return {
        [&plan] { return metricsOf(plan); },
        [] { return readiness(); },
        [&plan] { return liveness(plan); },
    };
}
