// The cgroups this process belongs to, read from /proc/self/cgroup, for the
// limits that the memory budget and the number of loops follow.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace event {

// One hierarchy the process's group stands in: where it is mounted, and
// the group's path below that ("/" or "/a/b").
struct OwnCgroup {
    std::string mount;
    std::string group;
    bool unified;  // version 2; otherwise a version 1 hierarchy
};

// The process's groups that can limit `controller` ("memory", "cpu"): the
// unified one at /sys/fs/cgroup, and each version 1 hierarchy that holds
// the controller, at /sys/fs/cgroup/NAME for the names it is mounted under
// (its own, and its list of controllers, "cpu,cpuacct"). Inside a container
// the group's files are often at a mount's root instead, where callers
// look too.
std::vector<OwnCgroup> ownCgroups(std::string_view controller);

// The first line of a cgroup file; empty where it cannot be read.
std::string cgroupFileLine(const std::string& path);

}  // namespace event
