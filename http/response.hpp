// What a handler is given: the parsed request and a writer that appends one
// response to the connection's output. Handlers run on the connection's event
// loop thread; a writer is used for one response only.
#pragma once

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

private:
    std::string& out_;
    bool headRequest_;
    Connection connection_;
    bool finished_ = false;
};

// "503 Service Unavailable" with "Retry-After: 1", closing the connection:
// for a shortage that passes (memory, descriptors), whatever was asked.
void writeUnavailable(ResponseWriter& writer);

}  // namespace httpd
