#include "http/response.hpp"

#include <atomic>
#include <charconv>
#include <cstring>
#include <ctime>

#include "base/metrics.hpp"
#include "http/status.hpp"

namespace httpd {
namespace {

// The Date field's value for `second`, formatted at most once a second on
// each thread.
std::string_view httpDate(std::time_t second) {
    struct Cache {
        std::time_t second = -1;
        char text[32];
        std::size_t size = 0;
    };
    thread_local Cache cache;
    if (second != cache.second) {
        std::tm utc{};
        ::gmtime_r(&second, &utc);
        cache.size = std::strftime(cache.text, sizeof cache.text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
        cache.second = second;
    }
    return {cache.text, cache.size};
}

// Made as the process starts: a 503 answers a shortage of memory, when an
// allocation may fail.
const std::string kUnavailableBody = statusText(503);

}  // namespace

std::int64_t dateSecondNow() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return now.tv_sec;
}

void ResponseWriter::start(int status) {
    base::metrics::countStatus(status);
    status_ = status;
    // "HTTP/1.1 NNN " in one piece: a status has three digits.
    char line[16] = "HTTP/1.1 ";
    const auto end = std::to_chars(line + 9, line + sizeof line - 1, status).ptr;
    *end = ' ';
    out_.append(line, end + 1);
    out_.append(reasonPhrase(status));
    out_.append("\r\n");
}

void ResponseWriter::header(std::string_view name, std::string_view value) {
    out_.append(name);
    out_.append(": ");
    // Scanned in the value, which nothing here writes: a scan of out_ would
    // load its buffer again for every byte.
    std::size_t from = 0;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '\r' && value[i] != '\n') continue;
        out_.append(value, from, i - from);
        out_ += ' ';
        from = i + 1;
    }
    out_.append(value, from);
    out_.append("\r\n");
}

void ResponseWriter::finish(std::string_view body) {
    // The fields written here hold no line break: written as they are, in
    // one piece.
    constexpr std::string_view kDate = "Date: ";
    constexpr std::string_view kLength = "\r\nContent-Length: ";
    constexpr std::string_view kClose = "\r\nConnection: close";
    constexpr std::string_view kKeepAlive = "\r\nConnection: keep-alive";
    dateSecond_ = dateSecondNow();
    const std::string_view date = httpDate(dateSecond_);
    char fields[128];
    char* at = fields;
    const auto put = [&at](std::string_view text) {
        std::memcpy(at, text.data(), text.size());
        at += text.size();
    };
    put(kDate);
    put(date);
    if (!headRequest_) {
        put(kLength);
        at = std::to_chars(at, fields + sizeof fields, body.size()).ptr;
    }
    if (connection_ == Connection::kClose) put(kClose);
    if (connection_ == Connection::kKeepAliveHttp10) put(kKeepAlive);
    put("\r\n\r\n");
    out_.append(fields, at);
    if (!headRequest_) out_.append(body);
    finished_ = true;
}

void writeUnavailable(ResponseWriter& writer) {
    writer.closeConnection();
    writer.start(503);
    writer.header("Content-Type", "text/plain; charset=utf-8");
    writer.header("Retry-After", "1");
    writer.finish(kUnavailableBody);
}

}  // namespace httpd
