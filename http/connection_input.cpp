#include "http/connection_input.hpp"

#include <utility>

#include "http/response.hpp"

namespace httpd {
namespace {

// Serves the arrivals of idle connections on this thread; it is idle again
// whenever it is used here, so no connection's state is ever left in it.
RequestStream& idleStream() {
    thread_local RequestStream stream;
    return stream;
}

}  // namespace

ConnectionInput::ConnectionInput() = default;
ConnectionInput::~ConnectionInput() = default;
ConnectionInput::ConnectionInput(ConnectionInput&&) noexcept = default;
ConnectionInput& ConnectionInput::operator=(ConnectionInput&&) noexcept = default;

void ConnectionInput::serve(std::string_view arrival, std::string& out, ServeContext& context) {
    const std::size_t before = out.size();
    // Whether this call answered anything, copied into out or shared.
    const auto answered = [&] { return out.size() != before || context.answeredShared(); };
    if (!kept_) {
        // The common case: whole requests in one arrival, served in place.
        RequestStream& stream = idleStream();
        const std::size_t used = stream.serve(arrival, out, context);
        if (used == arrival.size() && stream.idle() && !stream.closeAfterOutput()) return;
        kept_ = std::make_unique<PendingInput>(PendingInput{std::move(stream), std::string(arrival.substr(used))});
        kept_->answers = answered() ? 1 : 0;
        stream = RequestStream();
        return;
    }
    kept_->bytes.append(arrival);
    kept_->bytes.erase(0, kept_->stream.serve(kept_->bytes, out, context));
    if (kept_->bytes.empty() && kept_->stream.idle() && !kept_->stream.closeAfterOutput()) {
        kept_.reset();
        return;
    }
    if (answered() && kept_->answers != UINT32_MAX) ++kept_->answers;
}

void ConnectionInput::keep(std::string_view arrival) {
    if (!kept_) kept_ = std::make_unique<PendingInput>();
    kept_->bytes.append(arrival);
}

void ConnectionInput::refuseTooLarge(std::string& out) {
    if (!kept_) kept_ = std::make_unique<PendingInput>();
    kept_->bytes.clear();
    kept_->bytes.shrink_to_fit();
    kept_->stream.refuseTooLarge(out);
}

}  // namespace httpd
