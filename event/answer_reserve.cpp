/*
 * Charges answer memory to a per-thread budget and tallies it, so returnAnswerTakes can give it
 * all back at once.
 */
#include "event/answer_reserve.hpp"

#include <cstddef>

#include "http/answer_room.hpp"

namespace event {
namespace {

thread_local ClientMemory* threadMemory = nullptr;
thread_local std::size_t taken = 0;

bool takeForAnswer(std::size_t bytes) {
    if (!threadMemory->take(bytes)) return false;
    taken += bytes;
    return true;
}

}  // namespace

// Must run on a thread before takeForAnswer does, which uses threadMemory unchecked.
void reserveAnswersFrom(ClientMemory& memory) {
    threadMemory = &memory;
    httpd::setAnswerRoom(&takeForAnswer);
}

void returnAnswerTakes() {
    if (taken == 0) return;
    threadMemory->give(taken);
    taken = 0;
}

}  // namespace event
