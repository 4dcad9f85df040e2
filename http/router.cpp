#include "http/router.hpp"

#include <string>
#include <vector>

#include "base/metrics.hpp"
#include "http/serve_context.hpp"
#include "http/clean_path.hpp"
#include "http/redirect_response.hpp"

namespace httpd {
namespace {

bool matches(const std::string& pattern, std::string_view path) {
    if (pattern == "/") return true;
    if (pattern.back() == '/') return path.substr(0, pattern.size()) == pattern;
    return path == pattern;
}

}  // namespace

Router& defaultRouter() {
    static Router router;
    return router;
}

void handle(std::string_view pattern, Handler handler) { defaultRouter().handle(pattern, handler); }

void route(ResponseWriter& writer, const Request& request) { defaultRouter().route(writer, request); }

void Router::handle(std::string_view pattern, Handler handler) {
    for (Route& r : routes_) {
        if (r.pattern == pattern) {
            r.handler = handler;
            return;
        }
    }
    routes_.push_back({std::string(pattern), handler});
}

// The 301 form of each thread is reused while it stays this small.
constexpr std::size_t kKeptFormBytes = 64 * 1024;

void Router::route(ResponseWriter& writer, const Request& request) const {
    const TargetParts target = splitTarget(request.target);
    if (request.method != "CONNECT") {
        const std::string cleaned = cleanPath(target.path);
        if (cleaned != target.path) {
            const std::string moved = movedTarget(cleaned, target.query);
            // Counted before it exists: a megabyte of path makes several
            // of answer, besides the target's own copies.
            if (!request.context->roomForAnswer(redirectHeldBytes(moved) + moved.size() + cleaned.size())) {
                base::metrics::count(base::metrics::Counter::kUnavailableMemory);
                return writeUnavailable(writer);
            }
            thread_local RedirectForm form;
            renderRedirect(moved, 301, form);
            writeRedirect(writer, request, form);
            // A long path's form is not kept for the next; moved out, not
            // assigned over, since assignment keeps the buffers.
            if (form.body.capacity() > kKeptFormBytes) RedirectForm gone = std::move(form);
            return;
        }
    }
    const Route* best = nullptr;
    for (const Route& r : routes_)
        if (matches(r.pattern, target.path) && (best == nullptr || r.pattern.size() > best->pattern.size()))
            best = &r;
    if (best == nullptr) {
        writer.start(404);
        writer.header("Content-Type", "text/plain; charset=utf-8");
        writer.finish("404 page not found\n");
        return;
    }
    best->handler(writer, request);
    if (!writer.finished()) writer.finish({});
}

}  // namespace httpd
