// Whether an answer that would make the process hold much memory may be
// built now. The event loops say, from the memory budget of the whole
// process, so that a large answer (a long path's 301) is counted before it
// exists rather than shed after; a thread whose loop has said nothing may
// build any.
#pragma once

#include <cstddef>

namespace httpd {

// Answers below this size are built without asking.
inline constexpr std::size_t kAnswerBytesWithoutAsking = 64 * 1024;

// Asked with the most an answer will hold while it is built and written;
// true counts those bytes as held until the loop settles them.
using AnswerRoom = bool (*)(std::size_t bytes);

// For the calling thread; nullptr: every answer may be built.
void setAnswerRoom(AnswerRoom room);
// Whether an answer of `bytes` may be built on the calling thread now.
bool roomForAnswer(std::size_t bytes);

}  // namespace httpd
