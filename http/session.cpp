#include "http/session.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "http/request_stream.hpp"

namespace httpd {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using Socket = asio::basic_stream_socket<asio::ip::tcp, asio::io_context::executor_type>;
using Timer = asio::basic_waitable_timer<std::chrono::steady_clock, asio::wait_traits<std::chrono::steady_clock>,
                                         asio::io_context::executor_type>;

constexpr std::size_t kReadBytes = 16 * 1024;
// After a refusal or a close, input is read and dropped for this long, so the
// client can finish sending and read the answer instead of a reset.
constexpr auto kLingerTime = std::chrono::seconds(1);

struct ThreadBuffers {
    char input[kReadBytes];
    std::string output;
};

ThreadBuffers& threadBuffers() {
    thread_local ThreadBuffers buffers;
    return buffers;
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
        // Into the thread's buffer first: a request kept from earlier grows
        // only by what arrived.
        const std::size_t n = socket_.read_some(asio::buffer(buffers.input, kReadBytes), ec);
        if (!in_.empty()) in_.append(buffers.input, n);
        if (ec == asio::error::would_block || ec == asio::error::try_again) return awaitReadable();
        if (ec) return closeNow();  // end of stream or reset: nothing more to answer

        std::string& out = buffers.output;
        out.clear();
        if (in_.empty()) {
            const std::string_view input(buffers.input, n);
            const std::size_t used = stream_.serve(input, out);
            in_.assign(input.substr(used));
        } else {
            in_.erase(0, stream_.serve(in_, out));
        }
        if (in_.empty()) std::string().swap(in_);
        if (send(out)) afterOutput();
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
        while (stream_.inputPending() && !stream_.closeAfterOutput()) {
            out.clear();
            in_.erase(0, stream_.serve(in_, out));
            if (in_.empty()) std::string().swap(in_);
            if (!send(out)) return;
        }
        if (stream_.closeAfterOutput()) return closeGracefully();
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
    std::unique_ptr<Timer> linger_;
    RequestStream stream_;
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
