/*
 * Takes one snapshot of the running process from /proc, sysconf and getrlimit. readProcess needs
 * /proc/self/stat and gives nullopt when that text is missing or too short. After that nothing
 * fails the call: a boot time, descriptor count or limit it cannot get counts as 0.
 */
#include "api/process_readings.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

// A small file of /proc whole; empty when it cannot be read.
std::string readSmallFile(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, std::size_t(n));
    ::close(fd);
    return text;
}

// The system's boot time in seconds since the epoch, from /proc/stat.
double bootTimeSeconds() {
    const std::string stat = readSmallFile("/proc/stat");
    // The leading line feed matches btime only at a line's start; the 7 skipped below is the
    // pattern's length.
    const std::size_t at = stat.find("\nbtime ");
    return at == std::string::npos ? 0 : std::strtod(stat.c_str() + at + 7, nullptr);
}

double openDescriptors() {
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return 0;
    double open = 0;
    // The listing itself holds a descriptor that appears in it, so the entry equal to dirfd is
    // left out.
    while (const dirent* entry = ::readdir(dir))
        if (entry->d_name[0] != '.' && std::atoi(entry->d_name) != ::dirfd(dir)) ++open;
    ::closedir(dir);
    return open;
}

}  // namespace

std::optional<ProcessReadings> readProcess() {
    const std::string stat = readSmallFile("/proc/self/stat");
    // The command's name, in parentheses, may hold spaces: fields count
    // from after its last ')', the state being field 3.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream rest(stat.substr(close + 1));
    // Placeholders for the two fields before the state keep field n at index n - 1: number(14)
    // reads fields[13].
    std::vector<std::string> fields{"pid", "comm"};
    for (std::string field; rest >> field;) fields.push_back(field);
    // Field 24 is the highest read below, so number stays within the vector.
    if (fields.size() < 24) return std::nullopt;
    const auto number = [&fields](std::size_t oneBased) { return std::strtod(fields[oneBased - 1].c_str(), nullptr); };
    const double ticks = double(::sysconf(_SC_CLK_TCK));
    const double pageBytes = double(::sysconf(_SC_PAGESIZE));
    ProcessReadings readings;
    readings.cpuSeconds = (number(14) + number(15)) / ticks;
    readings.startTimeSeconds = bootTimeSeconds() + number(22) / ticks;
    readings.virtualBytes = number(23);
    readings.residentBytes = number(24) * pageBytes;
    readings.openFds = openDescriptors();
    rlimit files{};
    // No limit at all gives 0, as a failed call does.
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0)
        readings.maxFds = files.rlim_cur == RLIM_INFINITY ? 0 : double(files.rlim_cur);
    return readings;
}
