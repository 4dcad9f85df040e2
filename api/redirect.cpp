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
#include "api/load_failure.hpp"
#include "base/log.hpp"
#include "base/metrics.hpp"
#include "envfile/environment.hpp"
#include "envfile/load.hpp"
#include "event/loop.hpp"
#include "event/memory_budget.hpp"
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

// The file's loads hold their bytes within the memory budget of the whole
// process, beside what clients make it hold: many loops each reading a
// large file at once could otherwise hold more than the process may. What a
// loop holds of an ordinary file (up to kFileBytesAlwaysHeld) is counted
// but never refused, so that clients holding much cannot turn every
// request away; beyond it a load leaves a quarter of the budget to the
// connections, which would be shed for room otherwise, however little each
// holds.
constexpr std::size_t kFileBytesAlwaysHeld = 256 * 1024;

// Loads that grow past what is always held share the room; when it is
// short, each could take part of it and each be refused for want of the
// rest, and none would finish however often they were tried. So the first
// loop refused then goes first: for its next load (and 1 s at most, should
// it have none), the others grow none of theirs, and answer 503 at once.
std::atomic<std::int64_t> firstInLine{0};  // until when (steady ns) its loop goes first; 0: none
thread_local std::int64_t ownTurn = 0;     // what this loop set there, 0: nothing
thread_local bool loadGoesFirst = false;

std::int64_t steadyNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Around each load: whether this one goes first, and once it is over, the
// turn given up.
void beginLoad() { loadGoesFirst = ownTurn != 0 && firstInLine.load(std::memory_order_acquire) == ownTurn; }
void endLoad() {
    if (!loadGoesFirst) return;
    std::int64_t own = ownTurn;
    firstInLine.compare_exchange_strong(own, 0, std::memory_order_release);
    ownTurn = 0;
    loadGoesFirst = false;
}

const envfile::MemoryLease& fileLease() {
    static thread_local std::size_t held = 0;
    static const envfile::MemoryLease lease{
        [](std::size_t bytes) {
            event::ClientMemory& memory = event::clientMemory();
            if (held + bytes <= kFileBytesAlwaysHeld) {
                memory.add(static_cast<long long>(bytes));
            } else {
                const std::int64_t now = steadyNanoseconds();
                std::int64_t line = firstInLine.load(std::memory_order_acquire);
                if (line > now && line != ownTurn) return false;
                if (!memory.take(bytes, memory.limitBytes() / 4)) {
                    const std::int64_t mine = now + 1'000'000'000;
                    if (line <= now && firstInLine.compare_exchange_strong(line, mine, std::memory_order_acq_rel))
                        ownTurn = mine;
                    return false;
                }
            }
            held += bytes;
            return true;
        },
        [](std::size_t bytes) {
            held -= bytes;
            event::clientMemory().give(bytes);
        },
    };
    return lease;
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
        beginLoad();
        const base::Result<base::Ok> loaded = envfile::loadEnvFile(kEnvFilePath, &fileLease());
        endLoad();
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
}
