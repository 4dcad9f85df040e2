// The metrics page: the service's counts and gauges, its build, and the
// process's own figures, in Prometheus's text format 0.0.4.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "api/process_readings.hpp"
#include "base/metrics.hpp"

struct ServiceReadings {
    base::metrics::Totals totals;
    std::size_t openConnections = 0;
    std::size_t memoryHeldBytes = 0;   // for clients, of the one budget
    std::size_t memoryLimitBytes = 0;
    std::size_t loops = 0;
    const char* loopKind = "epoll";  // or "io_uring"
    std::size_t stalledLoops = 0;
    // Connections of the service's port by state, as the loops last showed.
    std::size_t idleConnections = 0;     // kept alive, no request begun
    std::size_t busyConnections = 0;     // a request or its answer under way
    std::size_t closingConnections = 0;  // answered, their close under way
    bool ready = false;
    bool clientIdRestartPending = false;
    std::optional<double> lastLoadSuccessSeconds;  // since the epoch
};

// Every authorize_redirect_* family, with a HELP and TYPE line each: the
// responses by status (those the service answers always, any other once
// counted), connections accepted, open and shed by reason, accept
// back-offs, file loads, 503s by cause, the memory budget, the loops (how
// many, their kind, those stalled), connections by state, readiness, a
// client ID restart due, the last load that succeeded (once one has), and
// the build; then the process_* families, when process is given.
std::string renderMetrics(const ServiceReadings& service, const std::optional<ProcessReadings>& process);
