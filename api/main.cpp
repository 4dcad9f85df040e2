// authorize-redirect: answers every HTTP request on port 9753 with a redirect
// that starts the site's Spotify sign-in. Command-line arguments are ignored.
#include <cerrno>
#include <cstdlib>
#include <ctime>

#include <string>

#include "api/metrics_server.hpp"
#include "api/metrics_text.hpp"
#include "api/redirect.hpp"
#include "base/log.hpp"
#include "base/metrics.hpp"
#include "event/listener.hpp"
#include "event/loop.hpp"
#include "event/serve.hpp"
#include "http/router.hpp"

namespace {

constexpr unsigned short kPort = 9753;
constexpr const char* kMetricsVariable = "AUTHORIZE_REDIRECT_METRICS";

// What the metrics say of themselves when they cannot be had. They watch
// the service and must never stop it: whatever fails is one log line, and
// the service serves on without them.
void withoutMetrics(const std::string& why) { base::logLine("metrics: " + why + "; serving without metrics"); }

// The metrics, served from the listening socket fd.
void startMetrics(int fd, const event::LoopPlan& plan) {
    base::metrics::enable();
    const base::Result<base::Ok> serving = serveMetrics(fd, [&plan] {
        ServiceReadings readings;
        readings.totals = base::metrics::totals();
        readings.openConnections = plan.gate->inUse();
        readings.memoryHeldBytes = plan.memory->heldBytes();
        readings.memoryLimitBytes = plan.memory->limitBytes();
        readings.loops = plan.cpus.size();
        return renderMetrics(readings, readProcess());
    });
    if (!serving) withoutMetrics(serving.error().text);
}

}  // namespace

int main() {
    // Read the time zone once, before any thread can change the environment,
    // so that logging never reads the environment behind its lock.
    ::tzset();
    event::raiseOpenFileLimit();

    // Read once, here: a variable the environment file adds later never
    // starts the metrics.
    const char* metricsAddress = std::getenv(kMetricsVariable);
    // Listening before the service's port is opened: a client that can
    // reach the service can reach its metrics too.
    // A socket handed over for them goes first: the address is then not
    // opened at all, as it may well be the same one.
    int metricsFd = -1;
    if (metricsAddress != nullptr && *metricsAddress != '\0' && !event::metricsSocketPassed()) {
        const base::Result<int> opened = openMetricsListener(metricsAddress);
        if (opened)
            metricsFd = opened.value();
        else
            withoutMetrics(std::string(kMetricsVariable) + ": " + opened.error().text);
    }
    event::AdminService metrics;
    metrics.wanted = metricsFd >= 0;
    metrics.descriptors = kMetricsDescriptors;
    metrics.start = [metricsFd](int passedFd, const event::LoopPlan& plan) {
        startMetrics(passedFd >= 0 ? passedFd : metricsFd, plan);
    };

    httpd::handle("/", redirectToAuthorize);
    // Returns only when the port cannot be opened, the limit on open files
    // leaves no room to serve, or accepting fails for good. The limit is a
    // fault of the setting the service was started in, so it is told and
    // ends the process with 1; any other error is dropped and the status
    // is 0. The other event loops may still run, so end without tearing
    // down what they use.
    const base::Result<base::Ok> served = event::listenAndServe(kPort, metrics);
    if (!served && served.error().systemError == EMFILE) {
        base::logLine(served.error().text);
        std::_Exit(1);
    }
    std::_Exit(0);
}
