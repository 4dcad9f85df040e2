// Runs part of a test in a child process of its own: for what would change
// the test process for good (its user, its environment) or might hang.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace testing_support {

struct ChildReport {
    std::string text;  // what the child's body returned
    int status = 0;    // the child's wait status
};

// Forks; the child runs body and ends, passing its text back through a
// pipe. body may also end the child itself (_exit, a signal).
inline ChildReport reportFromChild(const std::function<std::string()>& body) {
    ChildReport report;
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return {"pipe failed", -1};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipeFds[0]);
        const std::string text = body();
        const ssize_t n = ::write(pipeFds[1], text.data(), text.size());
        ::_exit(n == ssize_t(text.size()) ? 0 : 3);
    }
    ::close(pipeFds[1]);
    char buffer[4096];
    for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) report.text.append(buffer, std::size_t(n));
    ::close(pipeFds[0]);
    ::waitpid(pid, &report.status, 0);
    return report;
}

}  // namespace testing_support
