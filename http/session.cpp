#include "http/session.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/request_parser.hpp"
#include "http/response.hpp"
#include "http/router.hpp"

namespace httpd {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using Socket = asio::basic_stream_socket<asio::ip::tcp, asio::io_context::executor_type>;
using Timer = asio::basic_waitable_timer<std::chrono::steady_clock, asio::wait_traits<std::chrono::steady_clock>,
                                         asio::io_context::executor_type>;

constexpr std::size_t kReadBytes = 16 * 1024;
// Responses gathered before they are written; bounds memory per connection
// when a client pipelines without reading.
constexpr std::size_t kOutputBatchBytes = 64 * 1024;
// After a refusal or a close, input is read and dropped for this long, so the
// client can finish sending and read the answer instead of a reset.
constexpr auto kLingerTime = std::chrono::seconds(1);

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

struct ThreadBuffers {
    char input[kReadBytes];
    std::string output;
};

ThreadBuffers& threadBuffers() {
    thread_local ThreadBuffers buffers;
    return buffers;
}

std::string_view reasonFor(int status) {
    switch (status) {
        case 400: return "Bad Request";
        case 431: return "Request Header Fields Too Large";
        case 501: return "Not Implemented";
        case 505: return "HTTP Version Not Supported";
        default: return "Error";
    }
}

class Session : public std::enable_shared_from_this<Session> {
public:
    explicit Session(Socket socket) : socket_(std::move(socket)) {}

    void start() { awaitReadable(); }

private:
    // Idle: hold nothing but the socket until bytes arrive.
    void awaitReadable() {
        socket_.async_wait(Socket::wait_read, [self = shared_from_this()](error_code ec) { self->onReadable(ec); });
    }

    void onReadable(error_code ec) {
        if (ec) return;
        ThreadBuffers& buffers = threadBuffers();
        std::size_t n = 0;
        if (in_.empty()) {
            n = socket_.read_some(asio::buffer(buffers.input, kReadBytes), ec);
        } else {
            const std::size_t had = in_.size();
            in_.resize(had + kReadBytes);
            n = socket_.read_some(asio::buffer(in_.data() + had, kReadBytes), ec);
            in_.resize(had + n);
        }
        if (ec == asio::error::would_block || ec == asio::error::try_again) return awaitReadable();
        if (ec) return closeNow();  // end of stream or reset: nothing more to answer

        std::string& out = buffers.output;
        out.clear();
        if (in_.empty()) {
            const std::string_view input(buffers.input, n);
            const std::size_t used = serve(input, out);
            in_.assign(input.substr(used));
        } else {
            in_.erase(0, serve(in_, out));
        }
        if (in_.empty()) std::string().swap(in_);
        if (send(out)) afterOutput();
    }

    // Serves the requests that input holds; returns the bytes used. Stops
    // at an unfinished request, when the batch of output is full
    // (inputPending_), or at a request after which the connection closes.
    std::size_t serve(std::string_view input, std::string& out) {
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
                const std::optional<std::size_t> head = findHead(input.substr(at));
                if (!head) {
                    if (skipped_ + input.size() - at > kMaxHeadBytes) refuse(431, out);
                    break;
                }
                if (skipped_ + *head > kMaxHeadBytes) {
                    refuse(431, out);
                    break;
                }
                at += *head;
                startRequest(input.substr(at - *head, *head), out);
                if (closeAfterOutput_ || !parser_) continue;
            }
            error_code ec;
            at += parser_->put(asio::buffer(input.data() + at, input.size() - at), ec);
            if (ec == boost::beast::http::error::need_more) {
                // A chunk line or trailer section that does not end.
                if (input.size() - at > kMaxHeadBytes) refuse(431, out);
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

    // The size of the head that starts input, up to and including the empty
    // line that ends it, or nothing while it is unfinished.
    std::optional<std::size_t> findHead(std::string_view input) {
        const std::size_t from = scanned_ > 3 ? scanned_ - 3 : 0;
        const std::size_t end = input.find("\r\n\r\n", from);
        if (end == std::string_view::npos) {
            scanned_ = input.size();
            return std::nullopt;
        }
        scanned_ = 0;
        return end + 4;
    }

    // Parses a complete head. Answers at once a request that has no body or
    // is refused.
    void startRequest(std::string_view head, std::string& out) {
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

    void finishRequest(std::string& out) {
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
        if (!keepAlive) closeAfterOutput_ = true;
    }

    void refuse(int status, std::string& out) {
        const std::string_view reason = reasonFor(status);
        ResponseWriter writer(out, false, ResponseWriter::Connection::kClose);
        writer.start(status, reason);
        writer.header("Content-Type", "text/plain; charset=utf-8");
        std::string body = std::to_string(status) + " " + std::string(reason);
        writer.finish(body);
        parser_.reset();
        closeAfterOutput_ = true;
    }

    // Writes out as far as the socket takes it; keeps the rest and waits
    // when it does not take all. Returns true when all is written.
    bool send(std::string_view out) {
        while (!out.empty()) {
            error_code ec;
            const std::size_t n = socket_.write_some(asio::buffer(out.data(), out.size()), ec);
            if (ec == asio::error::would_block || ec == asio::error::try_again) break;
            if (ec) {
                closeNow();
                return false;
            }
            out.remove_prefix(n);
        }
        if (out.empty()) return true;
        if (out.data() != out_.data()) out_.assign(out);
        else out_.erase(0, out_.size() - out.size());
        socket_.async_wait(Socket::wait_write, [self = shared_from_this()](error_code ec) { self->onWritable(ec); });
        return false;
    }

    void onWritable(error_code ec) {
        if (ec) return closeNow();
        if (!send(out_)) return;
        std::string().swap(out_);
        afterOutput();
    }

    // All output written: close, serve input left over, or wait for more.
    void afterOutput() {
        std::string& out = threadBuffers().output;
        while (inputPending_ && !closeAfterOutput_) {
            out.clear();
            in_.erase(0, serve(in_, out));
            if (in_.empty()) std::string().swap(in_);
            if (!send(out)) return;
        }
        if (closeAfterOutput_) return closeGracefully();
        awaitReadable();
    }

    void closeGracefully() {
        error_code ec;
        socket_.shutdown(Socket::shutdown_send, ec);
        if (ec) return closeNow();
        std::string().swap(in_);
        linger_ = std::make_unique<Timer>(socket_.get_executor(), kLingerTime);
        linger_->async_wait([self = shared_from_this()](error_code ec) {
            if (!ec) self->closeNow();
        });
        drain();
    }

    void drain() {
        socket_.async_wait(Socket::wait_read, [self = shared_from_this()](error_code ec) {
            if (ec) return;
            for (;;) {
                self->socket_.read_some(asio::buffer(threadBuffers().input, kReadBytes), ec);
                if (ec == asio::error::would_block || ec == asio::error::try_again) return self->drain();
                if (ec) return self->closeNow();
            }
        });
    }

    void closeNow() {
        error_code ec;
        if (linger_) linger_->cancel();
        socket_.close(ec);
    }

    Socket socket_;
    std::string in_;   // bytes of an unfinished request, or input left to serve
    std::string out_;  // output the socket has not taken yet
    std::unique_ptr<RequestParser> parser_;  // while a request's body is read
    std::unique_ptr<Timer> linger_;
    std::size_t scanned_ = 0;  // bytes of an unfinished head searched already
    std::size_t skipped_ = 0;  // empty lines before the head, toward the limit
    bool inputPending_ = false;
    bool closeAfterOutput_ = false;
};

}  // namespace

void startSession(asio::io_context& loop, int fd, const asio::ip::tcp& protocol) {
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    Socket socket(loop.get_executor());
    error_code ec;
    socket.assign(protocol, fd, ec);
    if (ec) {
        ::close(fd);
        return;
    }
    socket.non_blocking(true, ec);
    std::make_shared<Session>(std::move(socket))->start();
}

}  // namespace httpd
