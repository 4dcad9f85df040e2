// How many loops run, and whether they are pinned: from the affinity and
// the cgroup's CPU quota.
#include "event/loop.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(LoopCpus, QuotaFiles) {
    struct Case {
        std::string_view text;
        double want;
    };
    // The text is quota, then period, and the result their ratio in CPUs: 150000 / 100000 = 1.5.
    // Zero means no quota, and is also the result for text that cannot be read and for a period of
    // 0.
    const Case cpuMax[] = {
        {"max 100000", 0}, {"100000 100000", 1}, {"150000 100000", 1.5}, {"50000 100000", 0.5},
        {"", 0}, {"garbage", 0}, {"100000 0", 0},
    };
    for (const Case& c : cpuMax) EXPECT_DOUBLE_EQ(event::quotaFromCpuMax(c.text), c.want) << c.text;
    // In the CFS files a quota of -1 means unlimited.
    EXPECT_DOUBLE_EQ(event::quotaFromCfs(-1, 100000), 0);
    EXPECT_DOUBLE_EQ(event::quotaFromCfs(200000, 100000), 2);
}

TEST(LoopCpus, AsManyLoopsAsTheQuotaAllowsPinnedOnlyWhenEachHasACpu) {
    const std::vector<int> ten{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    struct Case {
        std::string_view name;
        std::vector<int> affinity;
        double quota;
        std::vector<int> want;
    };
    // -1 is a loop left unpinned. The quota rounded up gives the number of loops, so 2.5 makes
    // three and 0.3 one; once that reaches the number of CPUs in the affinity, each CPU gets its
    // own pinned loop, as with {3} and 0.5.
    const Case cases[] = {
        {"no quota: one pinned loop a CPU", {2, 5}, 0, {2, 5}},
        {"one CPU of quota among ten", ten, 1, {-1}},
        {"a quota of 2.5 rounds up", ten, 2.5, {-1, -1, -1}},
        {"a quota of two exactly", ten, 2, {-1, -1}},
        {"less than one CPU of quota", ten, 0.3, {-1}},
        {"a quota above the affinity", {0, 1}, 8, {0, 1}},
        {"a quota equal to the affinity", {0, 1}, 2, {0, 1}},
        {"one CPU, a small quota", {3}, 0.5, {3}},
    };
    for (const Case& c : cases) EXPECT_EQ(event::loopCpusFor(c.affinity, c.quota), c.want) << c.name;
}

}  // namespace
