// Routers: which handler answers a request. The process-wide default one
// serves the service's port; a port of another kind (the admin port) has a
// router of its own, which the serving loop names (ServeContext). Patterns
// are registered before serving starts and only read afterwards, so any
// loop thread may route.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "http/response.hpp"

namespace httpd {

using Handler = void (*)(ResponseWriter& writer, const Request& request);

// The rules below, over a table of patterns of its own.
class Router {
public:
    void handle(std::string_view pattern, Handler handler);
    void route(ResponseWriter& writer, const Request& request) const;

private:
    struct Route {
        std::string pattern;
        Handler handler;
    };
    std::vector<Route> routes_;
};

// The default router, which ServeContext names where no other is set.
Router& defaultRouter();

// Binds pattern to handler in the default router. A pattern ending in "/" matches every path under
// it ("/" matches every path); any other pattern matches that path only. No
// method or host is named, so every method and host matches. The longest
// matching pattern wins. Call before serving starts.
void handle(std::string_view pattern, Handler handler);

// Answers one request with the default router: a path that needs cleaning (see cleanPath) gets 301 to
// the cleaned path with the query kept, as movedTarget writes them, without
// running a handler; CONNECT is
// routed as it comes; a path no pattern matches gets 404.
void route(ResponseWriter& writer, const Request& request);

}  // namespace httpd
