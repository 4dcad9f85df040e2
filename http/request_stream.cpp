#include "http/request_stream.hpp"

#include <algorithm>

#include "http/beast.hpp"
#include "http/chunk_line.hpp"
#include "http/request_parser.hpp"
#include "http/response.hpp"
#include "http/router.hpp"

namespace httpd {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// Responses gathered before they are written; bounds memory per connection
// when a client pipelines without reading.
constexpr std::size_t kOutputBatchBytes = 64 * 1024;

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

std::string_view reasonFor(int status) {
    switch (status) {
        case 400: return "Bad Request";
        case 431: return "Request Header Fields Too Large";
        case 501: return "Not Implemented";
        case 505: return "HTTP Version Not Supported";
        default: return "Error";
    }
}

}  // namespace

RequestStream::RequestStream() = default;
RequestStream::~RequestStream() = default;
RequestStream::RequestStream(RequestStream&&) noexcept = default;
RequestStream& RequestStream::operator=(RequestStream&&) noexcept = default;

std::size_t RequestStream::serve(std::string_view input, std::string& out) {
    inputPending_ = false;
    std::size_t at = 0;
    while (at < input.size() && !closeAfterOutput_) {
        if (out.size() >= kOutputBatchBytes) {
            inputPending_ = true;
            break;
        }
        if (!parser_) {
            if (scanned_ == 0) {
                // Empty lines before a request line are ignored, but
                // count toward the limit.
                const std::size_t first = std::min(input.find_first_not_of("\r\n", at), input.size());
                skipped_ += first - at;
                at = first;
                if (skipped_ > kMaxHeadBytes) {
                    refuse(431, out);
                    break;
                }
                if (at == input.size()) break;
            }
            const Head head = findHead(input.substr(at));
            if (head.state == Head::kBareLineFeed) {
                refuse(400, out);
                break;
            }
            if (head.state == Head::kUnfinished) {
                if (skipped_ + input.size() - at > kMaxHeadBytes) refuse(431, out);
                break;
            }
            if (skipped_ + head.size > kMaxHeadBytes) {
                refuse(431, out);
                break;
            }
            at += head.size;
            startRequest(input.substr(at - head.size, head.size), out);
            if (closeAfterOutput_ || !parser_) continue;
        }
        error_code ec;
        const std::string_view rest = input.substr(at);
        parser_->willPut(rest);
        at += parser_->put(asio::buffer(rest.data(), rest.size()), ec);
        if (ec == boost::beast::http::error::need_more) {
            // A chunk line or trailer section that has not ended: refused
            // at once when it never can, and when it grows too long.
            if (parser_->chunked() && chunkRestHopeless(input.substr(at)))
                refuse(400, out);
            else if (input.size() - at > kMaxHeadBytes)
                refuse(431, out);
            break;
        }
        if (ec) {
            refuse(400, out);
            break;
        }
        if (parser_->is_done()) finishRequest(out);
    }
    return at;
}

// The head that starts input: complete, up to and including the empty line
// that ends it; unfinished; or refused at its first bare LF, since a line
// end other than CRLF would never end it. Searching resumes where the last
// search of the same head stopped, so a head that arrives a byte at a time
// is still searched in linear time.
RequestStream::Head RequestStream::findHead(std::string_view input) {
    for (std::size_t lf = input.find('\n', scanned_); lf != std::string_view::npos; lf = input.find('\n', lf + 1)) {
        if (lf == 0 || input[lf - 1] != '\r') return {Head::kBareLineFeed, 0};
        if (lf >= 3 && input.substr(lf - 3, 2) == "\r\n") {
            scanned_ = 0;
            return {Head::kComplete, lf + 1};
        }
    }
    scanned_ = input.size();
    return {Head::kUnfinished, 0};
}

// Parses a complete head. Answers at once a request that has no body or
// is refused.
void RequestStream::startRequest(std::string_view head, std::string& out) {
    skipped_ = 0;
    parser_ = std::make_unique<RequestParser>();
    error_code ec;
    const std::size_t used = parser_->put(asio::buffer(head.data(), head.size()), ec);
    if (ec || used != head.size()) return refuse(ec ? parser_->refusalStatus(ec, head) : 400, out);
    parser_->eager(true);
    if (parser_->is_done()) {
        finishRequest(out);
    } else if (parser_->expectsContinue() && parser_->version() == 11) {
        out.append(kContinue);
    }
}

void RequestStream::finishRequest(std::string& out) {
    const bool keepAlive = parser_->keep_alive();
    const Request request{parser_->method(), parser_->target(), parser_->version()};
    using Connection = ResponseWriter::Connection;
    const Connection connection = !keepAlive                 ? Connection::kClose
                                  : request.version == 10 ? Connection::kKeepAliveHttp10
                                                          : Connection::kKeepAlive;
    ResponseWriter writer(out, request.method == "HEAD", connection);
    if (request.method == "OPTIONS" && request.target == "*") {
        // A question about the server as a whole.
        writer.start(200, "OK");
        writer.finish({});
    } else {
        route(writer, request);
    }
    parser_.reset();
    if (writer.closesConnection()) closeAfterOutput_ = true;
}

void RequestStream::refuse(int status, std::string& out) {
    const std::string_view reason = reasonFor(status);
    ResponseWriter writer(out, false, ResponseWriter::Connection::kClose);
    writer.start(status, reason);
    writer.header("Content-Type", "text/plain; charset=utf-8");
    std::string body = std::to_string(status) + " " + std::string(reason);
    writer.finish(body);
    parser_.reset();
    closeAfterOutput_ = true;
}

}  // namespace httpd
