#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "part_deal.hpp"

using tensor::detail::PartDeal;

namespace {

// The parts one thread goes through, in order, asking at each whether the
// next follows (as the chain does before its last band).
std::vector<std::size_t> walk(PartDeal& deal, std::size_t thread, std::vector<bool>* followed = nullptr) {
    std::vector<std::size_t> got;
    for (std::size_t part = deal.first(thread); part != PartDeal::kNone; part = deal.next(thread, part)) {
        got.push_back(part);
        const bool follows = deal.follows(thread, part);
        EXPECT_EQ(follows, deal.follows(thread, part)) << "asked twice";
        if (followed) followed->push_back(follows);
    }
    return got;
}

}  // namespace

TEST(PartDeal, OneThreadGoesDownEveryPartInTurn) {
    PartDeal deal(5, 1);
    std::vector<bool> followed;
    EXPECT_EQ(walk(deal, 0, &followed), (std::vector<std::size_t>{0, 1, 2, 3, 4}));
    EXPECT_EQ(followed, (std::vector<bool>{true, true, true, true, false}));
}

// Thread 1 works alone before thread 0 starts: it goes down its own run,
// then takes the later half of what is left of thread 0's, again and
// again, each stretch in order, all but thread 0's first part, which
// thread 0 (the caller, that asks whether to stop) keeps however late.
TEST(PartDeal, AThreadThatStartsLateGivesUpItsRunFromTheEnd) {
    PartDeal deal(16, 2);
    std::vector<bool> followed;
    EXPECT_EQ(walk(deal, 1, &followed), (std::vector<std::size_t>{8, 9, 10, 11, 12, 13, 14, 15, 4, 5, 6, 7, 2, 3, 1}));
    EXPECT_EQ(followed, (std::vector<bool>{true, true, true, true, true, true, true, false, true, true, true, false,
                                           true, false, false}));
    EXPECT_EQ(walk(deal, 0), (std::vector<std::size_t>{0}));
}

TEST(PartDeal, AWorkerThatStartsLateMayFindNothingLeft) {
    PartDeal deal(16, 2);
    EXPECT_EQ(walk(deal, 0), (std::vector<std::size_t>{0, 1, 2, 3, 4, 5, 6, 7, 12, 13, 14, 15, 10, 11, 9, 8}));
    EXPECT_EQ(deal.first(1), PartDeal::kNone);
}

// A thread that has claimed its second part when another runs out keeps
// it; the other takes what is left one half at a time, and the first
// follows on to the cut, not past it.
TEST(PartDeal, AnOwnerStopsWhereItsRunWasCut) {
    PartDeal deal(8, 2);
    EXPECT_EQ(deal.first(0), 0u);
    EXPECT_TRUE(deal.follows(0, 0));  // part 1 is thread 0's now
    EXPECT_EQ(walk(deal, 1), (std::vector<std::size_t>{4, 5, 6, 7, 3, 2}));
    EXPECT_EQ(deal.next(0, 0), 1u);
    EXPECT_FALSE(deal.follows(0, 1));
    EXPECT_EQ(deal.next(0, 1), PartDeal::kNone);
}

TEST(PartDeal, MoreThreadsThanPartsLeaveSomeWithout) {
    PartDeal deal(2, 4);
    std::vector<std::size_t> all;
    for (std::size_t t = 0; t < 4; ++t)
        for (const std::size_t part : walk(deal, t)) all.push_back(part);
    std::sort(all.begin(), all.end());
    EXPECT_EQ(all, (std::vector<std::size_t>{0, 1}));
}

// However the threads interleave, every part goes to exactly one.
TEST(PartDeal, ThreadsAtOnceTakeEveryPartOnce) {
    constexpr std::size_t kParts = 97, kThreads = 8;
    for (int round = 0; round < 200; ++round) {
        PartDeal deal(kParts, kThreads);
        std::vector<std::atomic<int>> dealt(kParts);
        std::vector<std::thread> threads;
        for (std::size_t t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                for (std::size_t part = deal.first(t); part != PartDeal::kNone; part = deal.next(t, part)) {
                    dealt[part].fetch_add(1);
                    if (part % 3 == 0) deal.follows(t, part);
                }
            });
        for (auto& thread : threads) thread.join();
        for (std::size_t part = 0; part < kParts; ++part) ASSERT_EQ(dealt[part].load(), 1) << "part " << part;
    }
}
