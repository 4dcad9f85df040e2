// Lexical cleaning of a request path, in its escaped form.
#pragma once

#include <string>
#include <string_view>

namespace httpd {

// An empty path becomes "/"; a path gets a "/" in front when it lacks one;
// repeated slashes collapse, "." elements go, ".." elements go with the
// element before them (at the root they just go); a trailing slash the path
// had is kept unless the result is "/". Percent-escapes are not decoded.
std::string cleanPath(std::string_view path);

// The path and query of a request target: origin-form "/p?q" or
// absolute-form "scheme://authority/p?q". Other forms give an empty path.
struct TargetParts {
    std::string_view path;
    std::string_view query;
};
TargetParts splitTarget(std::string_view target);

}  // namespace httpd
