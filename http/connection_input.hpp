// The input side of one connection, shared by both event loops: the bytes
// that arrive go through RequestStream and come out as responses. An idle
// connection holds nothing here but a null pointer; the protocol state and
// unread bytes exist only while a request is unfinished, while input waits
// behind output the socket has not taken, or once the connection is to close.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "http/request_stream.hpp"
#include "http/serve_context.hpp"

namespace httpd {

class ConnectionInput {
public:
    ConnectionInput();
    ~ConnectionInput();
    ConnectionInput(ConnectionInput&&) noexcept;
    ConnectionInput& operator=(ConnectionInput&&) noexcept;

    // Serves what is kept, then arrival, appending responses to out, for
    // the loop whose context it is. Stops, keeping the rest, at an
    // unfinished request, a full batch of output, or a response that ends
    // the connection.
    void serve(std::string_view arrival, std::string& out, ServeContext& context = ServeContext::noLoop());
    // Keeps arrival unserved: the caller serves no input while its output
    // waits, so that a client that does not read cannot grow it unbounded.
    void keep(std::string_view arrival);

    // Gives up what is kept for want of room: an unfinished request is
    // answered 431 into out and the connection is to close after it.
    void refuseTooLarge(std::string& out);

    // Memory held for the input: the kept bytes with their spare room, and
    // the protocol state; 0 when nothing is kept.
    std::size_t heldBytes() const { return kept_ ? sizeof(PendingInput) + kept_->bytes.capacity() : 0; }
    // Bytes kept: an unfinished request, or input not served yet.
    std::size_t keptBytes() const { return kept_ ? kept_->bytes.size() : 0; }
    // The connection is to close once out is written.
    bool closeAfterOutput() const { return kept_ && kept_->stream.closeAfterOutput(); }
    // It closes because the client asked, and nothing it sent is left here.
    bool closesAsAsked() const { return kept_ && kept_->stream.closeAskedByClient() && kept_->bytes.empty(); }

    // Since when the connection has kept input without a break: from the
    // moment it last had none. time_point::max() when nothing is kept.
    std::chrono::steady_clock::time_point keptSince() const {
        return kept_ ? kept_->since : std::chrono::steady_clock::time_point::max();
    }
    // The serves that answered something since keptSince(): how much work
    // the client has had done while it held input here.
    std::uint32_t answersWhileKept() const { return kept_ ? kept_->answers : 0; }

private:
    struct PendingInput {
        RequestStream stream;
        std::string bytes;
        std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();
        std::uint32_t answers = 0;
    };
    std::unique_ptr<PendingInput> kept_;
};

}  // namespace httpd
