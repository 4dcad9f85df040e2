// The large answers a loop builds (a long path's 301) take their memory
// from the process's budget before they exist (ServeContext::roomForAnswer),
// and give it back once the loop's book counts what they hold instead. An
// answer that does not fit is not built: the HTTP layer answers 503.
#pragma once

#include <cstddef>

#include "event/memory_budget.hpp"

namespace event {

class AnswerReserve {
public:
    explicit AnswerReserve(ClientMemory& memory) : memory_(&memory) {}

    // For httpd::ServeContext: counts bytes as held if they fit; reserve
    // is an AnswerReserve.
    static bool take(void* reserve, std::size_t bytes) {
        auto* self = static_cast<AnswerReserve*>(reserve);
        if (!self->memory_->take(bytes)) return false;
        self->taken_ += bytes;
        return true;
    }

    // Gives back what answers took since the last call. Call once what they
    // built is in the loop's book (ConnectionBook::update); cheap when
    // nothing was taken.
    void returnTakes() {
        if (taken_ == 0) return;
        memory_->give(taken_);
        taken_ = 0;
    }

private:
    ClientMemory* memory_;
    std::size_t taken_ = 0;
};

}  // namespace event
