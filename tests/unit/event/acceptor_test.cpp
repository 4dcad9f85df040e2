// The gate every loop's acceptor shares: the descriptor reserve is never
// overrun by loops accepting at once, and a pause after a failure is one
// pause for all of them.
#include "event/acceptor.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using event::AcceptGate;
using namespace std::chrono_literals;

TEST(AcceptGate, LoopsReservingAtOnceTakeNoMoreThanFits) {
    AcceptGate gate(8, 4);
    ASSERT_GT(gate.capacity(), 0u);
    std::atomic<std::size_t> taken = 0;
    std::vector<std::thread> loops;
    for (int i = 0; i < 4; ++i)
        loops.emplace_back([&] {
            for (std::size_t n = 0; n < gate.capacity(); ++n)
                if (gate.reserve()) ++taken;
        });
    for (auto& loop : loops) loop.join();
    EXPECT_EQ(taken, gate.capacity());
    EXPECT_FALSE(gate.reserve());
    gate.closed();
    EXPECT_TRUE(gate.reserve());
}

TEST(AcceptGate, AFailureDuringAPauseIsTheSameFailure) {
    AcceptGate gate(8, 2);
    const auto t = AcceptGate::Clock::now();
    EXPECT_LE(gate.pausedUntil(), t);
    struct Step {
        std::chrono::milliseconds at;
        bool began;
        std::chrono::milliseconds until;  // from t
    };
    const Step steps[] = {
        {0ms, true, 5ms},     // the first failure in a row
        {2ms, false, 5ms},    // another loop's, during that pause
        {5ms, true, 15ms},    // after it: twice as long
        {14ms, false, 15ms},
        {15ms, true, 35ms},
    };
    for (const Step& step : steps) {
        const AcceptGate::Pause pause = gate.failed(EMFILE, t + step.at);
        EXPECT_EQ(pause.began, step.began) << step.at.count();
        EXPECT_EQ(pause.until, t + step.until) << step.at.count();
        EXPECT_EQ(gate.pausedUntil(), t + step.until) << step.at.count();
    }
    // A success ends the row: the next failure pauses 5ms again.
    gate.succeeded();
    EXPECT_EQ(gate.failed(EMFILE, t + 40ms).until, t + 45ms);
}

}  // namespace
