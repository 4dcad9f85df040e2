// The standard figures of a process, as Prometheus's clients name them,
// read from /proc/self for this process.
#pragma once

#include <optional>

struct ProcessReadings {
    double residentBytes = 0;     // process_resident_memory_bytes
    double virtualBytes = 0;      // process_virtual_memory_bytes
    double cpuSeconds = 0;        // process_cpu_seconds_total: user and system
    double startTimeSeconds = 0;  // process_start_time_seconds, since the Unix epoch
    double openFds = 0;           // process_open_fds
    double maxFds = 0;            // process_max_fds: the soft limit
};

// Uses one descriptor at a time. nullopt where /proc cannot be read.
std::optional<ProcessReadings> readProcess();
