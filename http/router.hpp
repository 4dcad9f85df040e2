// The process-wide default router. Patterns are registered before serving
// starts and only read afterwards, so any loop thread may route.
#pragma once

#include <string_view>

#include "http/response.hpp"

namespace httpd {

using Handler = void (*)(ResponseWriter& writer, const Request& request);

// Binds pattern to handler. A pattern ending in "/" matches every path under
// it ("/" matches every path); any other pattern matches that path only. No
// method or host is named, so every method and host matches. The longest
// matching pattern wins. Call before serving starts.
void handle(std::string_view pattern, Handler handler);

// Answers one request: a path that needs cleaning (see cleanPath) gets 301 to
// the cleaned path with the query kept, as movedTarget writes them, without
// running a handler; CONNECT is
// routed as it comes; a path no pattern matches gets 404.
void route(ResponseWriter& writer, const Request& request);

}  // namespace httpd
