// What a handler is given: the parsed request and a writer that appends one
// response to the connection's output. Handlers run on the connection's event
// loop thread; a writer is used for one response only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "http/serve_context.hpp"

namespace httpd {

struct Request {
    std::string_view method;  // as received, e.g. "GET"
    std::string_view target;  // as received, e.g. "/a?b=1"
    int version = 11;         // 10 or 11
    // The serving loop's: its turn, the room for large answers.
    ServeContext* context = &ServeContext::noLoop();
};

class ResponseWriter {
public:
    enum class Connection { kKeepAlive, kKeepAliveHttp10, kClose };

    // out: where the response is appended. headRequest: the body is not sent.
    ResponseWriter(std::string& out, bool headRequest, Connection connection)
        : out_(out), headRequest_(headRequest), connection_(connection) {}

    // Writes the status line, with the reason phrase of status's row in
    // kStatusLines (status.hpp); call first.
    void start(int status);
    // Writes one field; a carriage return or line feed in the value is
    // written as a space, so a value never splits the head.
    void header(std::string_view name, std::string_view value);
    // Writes fields rendered already: each line ends in CRLF, and holds no
    // other CR or LF.
    void renderedHeaders(std::string_view lines) { out_.append(lines); }
    // Adds Date, Content-Length (not for HEAD) and Connection as needed,
    // ends the head and writes the body (not for HEAD).
    void finish(std::string_view body);

    bool finished() const { return finished_; }

    // Asks for the connection to close after this response; call before
    // finish. The response then carries "Connection: close".
    void closeConnection() { connection_ = Connection::kClose; }
    bool closesConnection() const { return connection_ == Connection::kClose; }
    // Says that, for as long as the loop's turn lasts (ServeContext), this
    // answer is the answer to any request of the same bytes: the handler
    // looks at nothing else that may change within it. The loop may then
    // answer such a request with these bytes without asking again
    // (kept_answer.hpp).
    void sameForTheTurn() { sameForTheTurn_ = true; }
    bool keptForTheTurn() const { return sameForTheTurn_ && finished_; }
    int status() const { return status_; }
    // The second of the Date written by finish.
    std::int64_t dateSecond() const { return dateSecond_; }

private:
    std::string& out_;
    bool headRequest_;
    Connection connection_;
    bool finished_ = false;
    bool sameForTheTurn_ = false;
    int status_ = 0;
    std::int64_t dateSecond_ = 0;
};

// The second, on the clock the Date field is written from.
std::int64_t dateSecondNow();

// "503 Service Unavailable" with "Retry-After: 1", closing the connection:
// for a shortage that passes (memory, descriptors), whatever was asked.
void writeUnavailable(ResponseWriter& writer);

}  // namespace httpd
