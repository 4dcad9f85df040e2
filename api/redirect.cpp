#include "api/redirect.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

#include "api/env_file.hpp"
#include "api/file_loads.hpp"
#include "api/load_failure.hpp"
#include "base/log.hpp"
#include "base/metrics.hpp"
#include "envfile/environment.hpp"
#include "envfile/load.hpp"
#include "http/redirect_response.hpp"
#include "http/status.hpp"
#include "site_hosts.hpp"

namespace {

constexpr std::string_view kAuthorizeEndpoint = "https://" AUTHORIZE_HOST "/authorize";
constexpr std::string_view kRedirectUri = "https://" SITE_HOST "/music/explore";
constexpr std::string_view kScope = "user-top-read";

// The redirect for one client ID. Each loop thread keeps the last one it
// rendered, so a request renders again only when the ID's bytes changed.
struct Rendered {
    bool valid = false;
    std::string clientId;
    httpd::RedirectForm form;
};

const httpd::RedirectForm& redirectFor(const std::string& clientId) {
    thread_local Rendered rendered;
    if (!rendered.valid || rendered.clientId != clientId) {
        renderAuthorizeRedirect(clientId, rendered.form);
        rendered.clientId = clientId;
        rendered.valid = true;
    }
    return rendered.form;
}

void countShortage(int systemError) {
    using base::metrics::Counter;
    if (systemError == EMFILE || systemError == ENFILE) base::metrics::count(Counter::kUnavailableDescriptors);
    if (systemError == ENOMEM || systemError == ENOBUFS) base::metrics::count(Counter::kUnavailableMemory);
}

}  // namespace

void renderAuthorizeRedirect(std::string_view clientId, httpd::RedirectForm& form) {
    std::string url(kAuthorizeEndpoint);
    url += "?response_type=code&client_id=";
    url += clientId;
    url += "&scope=";
    url += kScope;
    url += "&redirect_uri=";
    url += kRedirectUri;
    httpd::renderRedirect(url, 302, form);
}

bool isPassingLoadFailure(const base::Error& error) {
    switch (error.systemError) {
        case EMFILE: case ENFILE: case ENOMEM: case ENOBUFS: case EINTR:
            return true;
        default:
            return false;
    }
}

void answerUnavailable(httpd::ResponseWriter& writer, const base::Error& error) {
    // One line a second at most, however many requests meet the shortage.
    static std::atomic<std::time_t> lastLogged{0};
    const std::time_t now = std::time(nullptr);
    std::time_t last = lastLogged.load(std::memory_order_relaxed);
    if (now != last && lastLogged.compare_exchange_strong(last, now, std::memory_order_relaxed))
        base::logLine(loadErrorLine(error.text) + "; answering " + httpd::statusText(503));
    countShortage(error.systemError);
    httpd::writeUnavailable(writer);
}

void redirectToAuthorize(httpd::ResponseWriter& writer, const httpd::Request& request) {
    // One load for all the requests of a loop's turn: each of them was
    // received before the turn's first request began, so the file as that
    // load finds it is as fresh for every one of them as a load of its own.
    thread_local std::uint64_t loadedTurn = 0;
    thread_local std::optional<base::Error> shortage;
    thread_local std::string clientId;
    const std::uint64_t turn = request.context->inputTurn();
    if (turn == 0 || turn != loadedTurn) {
        loadedTurn = 0;
        base::metrics::count(base::metrics::Counter::kFileLoads);
        const base::Result<base::Ok> loaded = loadForRequests(kEnvFilePath, *request.context);
        if (!loaded) {
            // A shortage of descriptors or memory says nothing of the file.
            if (!isPassingLoadFailure(loaded.error())) {
                base::logLine(loadErrorLine(loaded.error().text));
                // A broken configuration ends the whole process now, cutting
                // off every request in flight; nothing is flushed or destroyed.
                ::_exit(1);
            }
            shortage = loaded.error();
        } else {
            shortage.reset();
            envfile::readEnvironmentVariable(kClientIdVariable, clientId);
        }
        loadedTurn = turn;
    }
    if (shortage) return answerUnavailable(writer, *shortage);
    httpd::writeRedirect(writer, request, redirectFor(clientId));
    // The file is read once a turn, and the answer follows from it and the
    // request alone.
    writer.sameForTheTurn();
}
