// A loop's last answer kept for its turn. Within one turn, a handler that
// says so (ResponseWriter::sameForTheTurn) gives the same answer to the same
// head: the same bytes parse to the same request, which routes the same way,
// and the handler's inputs (its file, read once for the turn) stay as they
// were. A head byte for byte like the kept one, beginning a request, is then
// answered with the kept bytes, parsed and routed no more: pipelining
// clients send the same head again and again. Only an answer that keeps its
// connection open is kept, to a head that asks for no body; the Date in it
// holds for its second only. One per loop, in its ServeContext, so that no
// connection pays for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace httpd {

// Heads and answers longer than these are not kept.
inline constexpr std::size_t kKeptHeadBytes = 1024;
inline constexpr std::size_t kKeptAnswerBytes = 2048;

// Answers sent from a run of copies of the kept answer, which a loop's
// outputs share, read only, in place of copies of their own: a pipelining
// client's write of one head is answered with no copy made for it, and the
// kernel copies from bytes that are in the cache.
struct SharedAnswers {
    std::shared_ptr<const std::string> run;  // never changed once made
    std::size_t bytes = 0;                   // of it, from its start
};

struct KeptAnswer {
    std::uint64_t turn = 0;   // the turn it was made in; 0: none
    std::int64_t second = 0;  // of the Date it carries
    int status = 0;
    std::string head;    // the request's, its empty line included
    std::string answer;  // the whole response
    // Copies of answer back to back, as many as were asked for at once so
    // far; made anew, not changed, once answer changes, since outputs may
    // still be sending the old one.
    std::shared_ptr<const std::string> run;
};

// Keeps answer as the answer to head for turn and the Date's second, if
// both are small enough.
void keepAnswer(KeptAnswer& kept, std::uint64_t turn, std::int64_t second, int status, std::string_view head,
                std::string_view answer);

// When input, at the start of a request, begins with the kept head, in the
// kept answer's turn and second: appends the answer to out once for it and
// once for each copy of the head that follows it back to back, while out
// is shorter than outLimit, counts their statuses, and returns the size of
// the heads answered. Otherwise 0, and out is as it was. A pipelining
// client's run of one head is answered in one go, out grown once for it.
// Where shared is given, holds nothing yet and out is empty, and the heads
// are the whole of input, the answers are put in *shared from kept's run
// in place of out.
// keepingAlive: whether a connection is kept alive once nothing follows its
// request (ServeContext::keepingAlive); where it is not, the answer would
// close the connection and is not the kept one.
std::size_t answerAgain(KeptAnswer& kept, std::uint64_t turn, std::string_view input, bool keepingAlive,
                        std::size_t outLimit, std::string& out, SharedAnswers* shared = nullptr);

}  // namespace httpd
