// The requests of one connection, as bytes in and responses out, without the
// socket: finds each head within the exact limit, parses it, passes bodies
// over, routes complete requests, and answers protocol faults itself, a head
// or chunked framing that can no longer become valid as soon as its bytes
// show it, whether or not the rest ever comes.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "http/chunk_line.hpp"
#include "http/head_check.hpp"
#include "http/serve_context.hpp"

namespace httpd {

class RequestParser;

// The request head limit: request line and fields, with the empty line that
// ends them. A longer head is answered "431 Request Header Fields Too Large".
inline constexpr std::size_t kMaxHeadBytes = 1048576 + 4096;

class RequestStream {
public:
    RequestStream();
    ~RequestStream();
    RequestStream(RequestStream&&) noexcept;
    RequestStream& operator=(RequestStream&&) noexcept;

    // Serves the requests that input holds, appending their responses to
    // out; returns the bytes of input used. The caller keeps the rest and
    // passes it again, followed by what arrives next. Stops at an unfinished
    // request, when out holds a full batch (inputPending()), or after a
    // response that ends the connection (closeAfterOutput()).
    // context is the serving loop's (ServeContext).
    std::size_t serve(std::string_view input, std::string& out, ServeContext& context = ServeContext::noLoop());

    // Input is left that serve did not look at because out was full.
    bool inputPending() const { return inputPending_; }
    // The connection is to close once out is written; serve does nothing more.
    bool closeAfterOutput() const { return closeAfterOutput_; }
    // The connection ends because the client said so (Connection: close, or
    // HTTP/1.0 without keep-alive) on a request answered in full.
    bool closeAskedByClient() const { return closeAskedByClient_; }
    // Between requests: no request begun, so nothing needs keeping.
    bool idle() const { return !parser_ && scanned_ == 0 && skipped_ == 0; }
    // Ends the connection for want of room: answers "431 Request Header
    // Fields Too Large" and closes after it, whatever was unfinished.
    void refuseTooLarge(std::string& out) { refuse(431, out); }

private:
    struct Head {
        enum { kUnfinished, kComplete, kMisframed } state;
        // kComplete: of the head, its empty line included; kMisframed: up
        // to and including the byte that misframes it.
        std::size_t size;
    };
    Head findHead(std::string_view input);
    void startRequest(std::string_view head, bool more, std::string& out);
    // more: input follows the request. head: the request's whole, where it
    // has no body, so that its answer may be kept for the turn.
    void finishRequest(std::string& out, bool more, std::string_view head = {});
    void refuse(int status, std::string& out);
    void endRequest();

    ServeContext* context_ = &ServeContext::noLoop();  // of the serve under way
    std::unique_ptr<RequestParser> parser_;  // while a request's body is read
    std::size_t scanned_ = 0;  // bytes of an unfinished head searched already
    HeadCheck check_;  // the unfinished head, or trailer section, so far
    ChunkCheck chunk_;  // the chunk line that the parser waits on, so far
    std::size_t skipped_ = 0;  // empty lines before the head, toward the limit
    // Once the last chunk's line has come: where the trailer section starts
    // in the unparsed rest of the body, and the bytes it may take (that
    // rest, from the CRLF after the last data, is held to the head limit).
    std::size_t trailerAt_ = 0;
    std::size_t trailerRoom_ = 0;
    bool inputPending_ = false;
    bool closeAfterOutput_ = false;
    bool closeAskedByClient_ = false;
};

}  // namespace httpd
