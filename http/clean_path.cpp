/*
 * Normalizes request targets by string work alone: splitTarget cuts a target into views that stay
 * valid only as long as its bytes, and cleanPath builds a new string element by element.
 */
#include "http/clean_path.hpp"

namespace httpd {

std::string cleanPath(std::string_view path) {
    if (path.empty()) return "/";
    std::string out;
    out.reserve(path.size() + 1);
    // Each element is appended as "/name"; out never ends in "/" meanwhile.
    std::size_t at = 0;
    while (at <= path.size()) {
        std::size_t end = path.find('/', at);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view element = path.substr(at, end - at);
        if (element.empty() || element == ".") {
            // nothing
        } else if (element == "..") {
            // "/a/b" is cut back to "/a"; with out empty there is no slash to find, so ".." cannot
            // climb above the root.
            const std::size_t slash = out.rfind('/');
            out.resize(slash == std::string::npos ? 0 : slash);
        } else {
            out += '/';
            out.append(element);
        }
        at = end + 1;
    }
    if (out.empty()) return "/";
    if (path.back() == '/') out += '/';
    return out;
}

TargetParts splitTarget(std::string_view target) {
    TargetParts parts;
    std::string_view rest = target;
    if (rest.empty() || rest.front() != '/') {
        const std::size_t scheme = rest.find("://");
        if (scheme == std::string_view::npos) return parts;
        const std::size_t path = rest.find_first_of("/?", scheme + 3);
        rest = path == std::string_view::npos ? std::string_view() : rest.substr(path);
    }
    const std::size_t question = rest.find('?');
    parts.path = rest.substr(0, question);
    if (question != std::string_view::npos) parts.query = rest.substr(question + 1);
    return parts;
}

}  // namespace httpd
