// The large answers a loop builds (a long path's 301) take their memory
// from the process's budget before they exist (httpd::roomForAnswer), and
// give it back once the loop's book counts what they hold instead. An
// answer that does not fit is not built: the HTTP layer answers 503.
#pragma once

#include "event/memory_budget.hpp"

namespace event {

// Large answers on the calling thread ask memory from now on; once per
// loop thread, before it serves.
void reserveAnswersFrom(ClientMemory& memory);

// Gives back what answers took since the last call. Call once what they
// built is in the loop's book (ConnectionBook::update); cheap when nothing
// was taken.
void returnAnswerTakes();

}  // namespace event
