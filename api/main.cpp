// authorize-redirect: answers every HTTP request on port 9753 with a redirect
// that starts the site's Spotify sign-in. Command-line arguments are ignored.
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <ctime>

#include <string>
#include <string_view>

#include "admin/admin_port.hpp"
#include "admin/listener.hpp"
#include "api/admin_pages.hpp"
#include "api/env_file.hpp"
#include "api/redirect.hpp"
#include "base/log.hpp"
#include "base/metrics.hpp"
#include "envfile/load.hpp"
#include "event/listener.hpp"
#include "event/loop.hpp"
#include "event/serve.hpp"
#include "http/router.hpp"

namespace {

constexpr unsigned short kPort = 9753;
constexpr const char* kAdminVariable = "AUTHORIZE_REDIRECT_METRICS";
constexpr const char* kDrainVariable = "AUTHORIZE_REDIRECT_DRAIN";
constexpr auto kDefaultDrain = std::chrono::seconds(5);
// A drain longer than this would outlast any supervisor's patience.
constexpr auto kLongestDrain = std::chrono::seconds(300);

// What the admin port says of itself when it cannot be had. It watches the
// service and must never stop it: whatever fails is one log line, and the
// service serves on without it.
void withoutAdmin(const std::string& why) { base::logLine("admin: " + why + "; serving without the admin port"); }

// The drain a SIGTERM begins: AUTHORIZE_REDIRECT_DRAIN, whole seconds, 0
// for none; unset or empty, the default; anything else is told and the
// default holds.
std::chrono::milliseconds drainTime() {
    const char* text = std::getenv(kDrainVariable);
    if (text == nullptr || *text == '\0') return kDefaultDrain;
    const std::string_view value(text);
    unsigned seconds = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), seconds);
    if (error != std::errc() || end != value.data() + value.size() || std::chrono::seconds(seconds) > kLongestDrain) {
        base::logLine(std::string(kDrainVariable) + ": " + std::string(value) +
                      " is not a number of seconds from 0 to 300; draining for 5 s");
        return kDefaultDrain;
    }
    return std::chrono::seconds(seconds);
}

void serveAdminOn(int fd, const event::LoopPlan& plan) {
    const base::Result<base::Ok> serving = admin::serveAdmin(fd, adminPages(plan));
    if (!serving) withoutAdmin(serving.error().text);
}

}  // namespace

int main() {
    // Read the time zone once, before any thread can change the environment,
    // so that logging never reads the environment behind its lock.
    ::tzset();
    event::raiseOpenFileLimit();
    envfile::watchFileValue(kClientIdVariable);

    // Read once, here: a variable the environment file adds later never
    // starts the admin port or changes the drain.
    const char* adminAddress = std::getenv(kAdminVariable);
    const std::chrono::milliseconds drain = drainTime();
    // Listening before the service's port is opened: a client that can
    // reach the service can reach its admin port too. A socket handed over
    // for it goes first: the address is then not opened at all, as it may
    // well be the same one.
    const bool addressGiven = adminAddress != nullptr && *adminAddress != '\0' && !event::metricsSocketPassed();
    base::Result<int> opened = base::Error{"not asked for"};
    if (addressGiven) {
        opened = admin::openAdminListener(adminAddress);
        if (!opened && opened.error().systemError != EADDRINUSE)
            withoutAdmin(std::string(kAdminVariable) + ": " + opened.error().text);
    }
    event::AdminService adminService;
    adminService.wanted = opened.ok() || (addressGiven && opened.error().systemError == EADDRINUSE);
    adminService.descriptors = admin::kAdminDescriptors;
    adminService.start = [&opened, adminAddress](int passedFd, const event::LoopPlan& plan) {
        base::metrics::enable();
        if (passedFd >= 0) return serveAdminOn(passedFd, plan);
        if (opened) return serveAdminOn(opened.value(), plan);
        // In use: by the process this one replaces, say, which is still
        // serving. Taken as soon as it is free.
        const base::Result<base::Ok> waiting = admin::openAdminListenerWhenFree(
            adminAddress, [&plan](int fd) { serveAdminOn(fd, plan); });
        if (!waiting) withoutAdmin(std::string(kAdminVariable) + ": " + waiting.error().text);
    };

    httpd::handle("/", redirectToAuthorize);
    // Returns only when the port cannot be opened, the limit on open files
    // leaves no room to serve, or accepting fails for good. The limit is a
    // fault of the setting the service was started in, so it is told and
    // ends the process with 1; any other error is dropped and the status
    // is 0. The other event loops may still run, so end without tearing
    // down what they use.
    const base::Result<base::Ok> served = event::listenAndServe(kPort, adminService, drain);
    if (!served && served.error().systemError == EMFILE) {
        base::logLine(served.error().text);
        std::_Exit(1);
    }
    std::_Exit(0);
}
