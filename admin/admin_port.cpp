/*
 * Answers three plain-text pages over HTTP by calling functions that its caller supplies.
 * serveAdmin keeps those functions behind a file-level pointer, because the handlers are plain
 * functions with no state of their own, then fills a router and hands it with the socket to a
 * separate loop. Each handler lets readOnly turn away other methods before it asks its function
 * for anything.
 */
#include "admin/admin_port.hpp"

#include <string_view>
#include <utility>

#include "event/serve_apart.hpp"
#include "http/response.hpp"
#include "http/router.hpp"

namespace admin {
namespace {

constexpr std::string_view kPlain = "text/plain; charset=utf-8";

const AdminPages* pages = nullptr;

// Whether the method may be answered; a 405 written when not.
bool readOnly(httpd::ResponseWriter& writer, const httpd::Request& request) {
    if (request.method == "GET" || request.method == "HEAD") return true;
    writer.start(405);
    writer.header("Allow", "GET, HEAD");
    writer.header("Content-Type", kPlain);
    writer.finish("405 method not allowed\n");
    return false;
}

// A verdict of false with the reason "draining" on the ready page gives a 503 and the line "not
// ready: draining"; the reason of an ok verdict is not used.
void answerVerdict(httpd::ResponseWriter& writer, const Verdict& verdict, std::string_view okText,
                   std::string_view notText) {
    writer.start(verdict.ok ? 200 : 503);
    writer.header("Content-Type", kPlain);
    // A cached answer would tell a probe of a state already past.
    writer.header("Cache-Control", "no-store");
    std::string body = verdict.ok ? std::string(okText) : std::string(notText) + ": " + verdict.reason;
    body += '\n';
    writer.finish(body);
}

void metricsPage(httpd::ResponseWriter& writer, const httpd::Request& request) {
    if (!readOnly(writer, request)) return;
    writer.start(200);
    writer.header("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
    writer.finish(pages->metrics());
}

void readyPage(httpd::ResponseWriter& writer, const httpd::Request& request) {
    if (!readOnly(writer, request)) return;
    answerVerdict(writer, pages->ready(), "ready", "not ready");
}

void livePage(httpd::ResponseWriter& writer, const httpd::Request& request) {
    if (!readOnly(writer, request)) return;
    answerVerdict(writer, pages->live(), "live", "not live");
}

}  // namespace

base::Result<base::Ok> serveAdmin(int fd, AdminPages given) {
    // Both live as long as the process, as the loop that reads them does.
    pages = new AdminPages(std::move(given));
    auto* router = new httpd::Router;
    router->handle("/metrics", metricsPage);
    router->handle("/readyz", readyPage);
    router->handle("/livez", livePage);
    // Pages and routes are set by now, since a request may reach a handler once the loop runs.
    return event::serveApart({fd, router, kAdminConnections, kAdminMemoryBytes});
}

}  // namespace admin
