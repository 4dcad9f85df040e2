#include "http/kept_answer.hpp"

#include <cstring>

#include "base/metrics.hpp"
#include "http/response.hpp"

namespace httpd {

void keepAnswer(KeptAnswer& kept, std::uint64_t turn, std::int64_t second, int status, std::string_view head,
                std::string_view answer) {
    if (head.size() > kKeptHeadBytes || answer.size() > kKeptAnswerBytes) {
        kept.turn = 0;
        return;
    }
    kept.turn = turn;
    kept.second = second;
    kept.status = status;
    kept.head.assign(head);
    kept.answer.assign(answer);
}

std::size_t answerAgain(const KeptAnswer& kept, std::uint64_t turn, std::string_view input, bool keepingAlive,
                        std::string& out) {
    const std::size_t size = kept.head.size();
    if (kept.turn == 0 || kept.turn != turn || input.size() < size) return 0;
    if (std::memcmp(input.data(), kept.head.data(), size) != 0) return 0;
    // The kept answer keeps its connection; a last request once the loop
    // stops keeping connections is answered in full, with its close.
    if (input.size() == size && !keepingAlive) return 0;
    if (dateSecondNow() != kept.second) return 0;
    base::metrics::countStatus(kept.status);
    out.append(kept.answer);
    return size;
}

}  // namespace httpd
