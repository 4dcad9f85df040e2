// authorize-redirect: answers every HTTP request on port 9753 with a redirect
// that starts the site's Spotify sign-in. Command-line arguments are ignored.
#include <cstdlib>
#include <ctime>

#include "api/redirect.hpp"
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
    // Returns only when the port cannot be opened or accepting fails for
    // good; the error is dropped and the status is 0 either way. The other
    // event loops may still run, so end without tearing down what they use.
    (void)event::listenAndServe(kPort);
    std::_Exit(0);
}
