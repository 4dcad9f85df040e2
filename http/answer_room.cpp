/*
 * Keeps one callback per thread and asks it only about answers of 64 KiB or more.
 */
#include "http/answer_room.hpp"

namespace httpd {
namespace {

thread_local AnswerRoom threadRoom = nullptr;

}  // namespace

void setAnswerRoom(AnswerRoom room) { threadRoom = room; }

bool roomForAnswer(std::size_t bytes) {
    return bytes < kAnswerBytesWithoutAsking || threadRoom == nullptr || threadRoom(bytes);
}

}  // namespace httpd
