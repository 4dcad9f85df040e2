#include "http/kept_answer.hpp"

#include <algorithm>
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
    if (kept.answer != answer) {
        kept.answer.assign(answer);
        kept.run.reset();
    }
}

std::size_t answerAgain(KeptAnswer& kept, std::uint64_t turn, std::string_view input, bool keepingAlive,
                        std::size_t outLimit, std::string& out, SharedAnswers* shared) {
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
    if (shared != nullptr && shared->bytes == 0 && out.empty() && heads * size == input.size()) {
        if (!kept.run || kept.run->size() < heads * answer) {
            // Grown as out would be, so that a client's run of heads soon
            // finds a run as long as it needs.
            const std::size_t most = outLimit / answer + 1;
            const std::size_t copies = std::max(heads, std::min(most, kept.run ? 2 * (kept.run->size() / answer) : 1));
            auto run = std::make_shared<std::string>();
            run->reserve(copies * answer);
            for (std::size_t i = 0; i < copies; ++i) run->append(kept.answer);
            kept.run = std::move(run);
        }
        shared->run = kept.run;
        shared->bytes = heads * answer;
        return heads * size;
    }
    // Grown once, geometrically as an append would grow it.
    out.reserve(out.size() + heads * answer);
    for (std::size_t i = 0; i < heads; ++i) out.append(kept.answer);
    return heads * size;
}

}  // namespace httpd
