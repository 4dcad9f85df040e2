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
                        std::size_t outLimit, std::string& out) {
    const std::size_t size = kept.head.size();
    // The kept answer keeps its connection; a last request once the loop
    // stops keeping connections is answered in full, with its close.
    const auto keptHeadAt = [&](std::size_t at) {
        const std::size_t left = input.size() - at;
        return left >= size && (left > size || keepingAlive) &&
               std::memcmp(input.data() + at, kept.head.data(), size) == 0;
    };
    if (kept.turn == 0 || kept.turn != turn || !keptHeadAt(0)) return 0;
    // One reading of the clock for the run: its answers are made at once.
    if (dateSecondNow() != kept.second) return 0;
    const std::size_t answer = kept.answer.size();
    std::size_t heads = 1;
    for (std::size_t end = out.size() + answer; end < outLimit && keptHeadAt(heads * size); end += answer) ++heads;
    base::metrics::countStatus(kept.status, heads);
    // Grown once, geometrically as an append would grow it.
    out.reserve(out.size() + heads * answer);
    for (std::size_t i = 0; i < heads; ++i) out.append(kept.answer);
    return heads * size;
}

}  // namespace httpd
