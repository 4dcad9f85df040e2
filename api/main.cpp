// authorize-redirect: answers every HTTP request on port 9753 with a redirect
// that starts the site's Spotify sign-in. Command-line arguments are ignored.
#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "api/redirect.hpp"
#include "base/log.hpp"
#include "event/listener.hpp"
#include "event/serve.hpp"
#include "http/router.hpp"

namespace {

constexpr unsigned short kPort = 9753;

}  // namespace

int main() {
    // Read the time zone once, before any thread can change the environment,
    // so that logging never reads the environment behind its lock.
    ::tzset();
    event::raiseOpenFileLimit();

    httpd::handle("/", redirectToAuthorize);
    // Returns only when the port cannot be opened, the limit on open files
    // leaves no room to serve, or accepting fails for good. The limit is a
    // fault of the setting the service was started in, so it is told and
    // ends the process with 1; any other error is dropped and the status
    // is 0. The other event loops may still run, so end without tearing
    // down what they use.
    const base::Result<base::Ok> served = event::listenAndServe(kPort);
    if (!served && served.error().systemError == EMFILE) {
        base::logLine(served.error().text);
        std::_Exit(1);
    }
    std::_Exit(0);
}
