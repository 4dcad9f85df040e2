/*
 * Turns the lines of /proc/self/cgroup into directories where limit files may lie, and reads the
 * first line of such a file. If the list cannot be opened, the result is empty.
 */
#include "event/cgroup.hpp"

#include <fstream>

namespace event {

std::vector<OwnCgroup> ownCgroups(std::string_view controller) {
    std::vector<OwnCgroup> groups;
    std::ifstream lines("/proc/self/cgroup");
    for (std::string line; std::getline(lines, line);) {
        // "ID:CONTROLLERS:PATH"; version 2 names no controllers.
        const auto first = line.find(':');
        // Searching from npos finds nothing, so a line without a colon is skipped below.
        const auto second = line.find(':', first == std::string::npos ? first : first + 1);
        if (first == std::string::npos || second == std::string::npos) continue;
        const std::string listed = line.substr(first + 1, second - first - 1);
        const std::string group = line.substr(second + 1);
        if (listed.empty()) {
            groups.push_back({"/sys/fs/cgroup", group, true});
            continue;
        }
        // Appended piece by piece: GCC 12 warns falsely on "text" + string.
        std::string commas(1, ',');
        commas.append(listed).append(1, ',');
        // Commas on both sides make the search match whole names: ",cpu," is in ",cpu,cpuacct,"
        // but not in ",cpuset,".
        std::string wanted(1, ',');
        wanted.append(controller).append(1, ',');
        if (commas.find(wanted) == std::string::npos) continue;
        groups.push_back({std::string("/sys/fs/cgroup/").append(controller), group, false});
        // A controller listed alone would give the same directory twice.
        if (listed != controller) groups.push_back({"/sys/fs/cgroup/" + listed, group, false});
    }
    return groups;
}

std::string cgroupFileLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

}  // namespace event
