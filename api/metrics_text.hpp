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
};

// Every authorize_redirect_* family, with a HELP and TYPE line each: the
// responses by status (those the service answers always, any other once
// counted), connections accepted, open and shed by reason, accept
// back-offs, file loads, 503s by cause, the memory budget, the loops and
// the build; then the process_* families, when process is given.
std::string renderMetrics(const ServiceReadings& service, const std::optional<ProcessReadings>& process);
