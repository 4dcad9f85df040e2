#include "http/response.hpp"

#include <atomic>
#include <charconv>
#include <ctime>

#include "base/metrics.hpp"

namespace httpd {
namespace {

// The Date field's value for now, formatted at most once a second on each
// thread.
std::string_view currentHttpDate() {
    struct Cache {
        std::time_t second = -1;
        char text[32];
        std::size_t size = 0;
    };
    thread_local Cache cache;
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    if (now.tv_sec != cache.second) {
        std::tm utc{};
        ::gmtime_r(&now.tv_sec, &utc);
        cache.size = std::strftime(cache.text, sizeof cache.text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
        cache.second = now.tv_sec;
    }
    return {cache.text, cache.size};
}

std::atomic<bool> stopping{false};

}  // namespace

void stopKeepingAlive() { stopping.store(true, std::memory_order_relaxed); }
bool keepingAlive() { return !stopping.load(std::memory_order_relaxed); }

void ResponseWriter::start(int status, std::string_view reason) {
    base::metrics::countStatus(status);
    char code[8];
    const auto end = std::to_chars(code, code + sizeof code, status).ptr;
    out_.append("HTTP/1.1 ");
    out_.append(code, end);
    out_ += ' ';
    out_.append(reason);
    out_.append("\r\n");
}

void ResponseWriter::header(std::string_view name, std::string_view value) {
    out_.append(name);
    out_.append(": ");
    const std::size_t at = out_.size();
    out_.append(value);
    for (std::size_t i = at; i < out_.size(); ++i)
        if (out_[i] == '\r' || out_[i] == '\n') out_[i] = ' ';
    out_.append("\r\n");
}

void ResponseWriter::finish(std::string_view body) {
    header("Date", currentHttpDate());
    if (!headRequest_) {
        char length[24];
        const auto end = std::to_chars(length, length + sizeof length, body.size()).ptr;
        header("Content-Length", {length, static_cast<std::size_t>(end - length)});
    }
    if (connection_ == Connection::kClose) header("Connection", "close");
    if (connection_ == Connection::kKeepAliveHttp10) header("Connection", "keep-alive");
    out_.append("\r\n");
    if (!headRequest_) out_.append(body);
    finished_ = true;
}

void writeUnavailable(ResponseWriter& writer) {
    writer.closeConnection();
    writer.start(503, "Service Unavailable");
    writer.header("Content-Type", "text/plain; charset=utf-8");
    writer.header("Retry-After", "1");
    writer.finish("503 Service Unavailable");
}

}  // namespace httpd
