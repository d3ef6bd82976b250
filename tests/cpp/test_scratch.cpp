#include <gtest/gtest.h>

#include <cstddef>
#include <thread>

#include "scratch.hpp"

using tensor::detail::kept_scratch;
using tensor::detail::kKeptScratch;
using tensor::detail::Scratch;

// Each case runs on a thread of its own, so that it starts with nothing kept.
template <typename F>
void on_own_thread(F&& f) {
    std::thread(std::forward<F>(f)).join();
}

TEST(Scratch, ABlockGivenBackIsTakenAgain) {
    on_own_thread([] {
        const float* first;
        {
            Scratch<float> a(1 << 20);
            first = a.get();
        }
        EXPECT_EQ(kept_scratch(), sizeof(float) << 20);
        Scratch<float> b(1 << 20);
        EXPECT_EQ(b.get(), first);
        EXPECT_EQ(kept_scratch(), 0u);
    });
}

TEST(Scratch, AFarLargerBlockIsLeftForALargerTake) {
    on_own_thread([] {
        { Scratch<float> big(1 << 22); }
        Scratch<float> small(1 << 10);
        EXPECT_EQ(kept_scratch(), sizeof(float) << 22);
    });
}

TEST(Scratch, WhatIsKeptStaysUnderTheBound) {
    on_own_thread([] {
        { Scratch<std::byte> huge(kKeptScratch + 1); }
        EXPECT_EQ(kept_scratch(), 0u);
        // each larger than any kept before, so that every take is a new block
        for (std::size_t i = 1; i <= 8; ++i) {
            Scratch<std::byte> a(kKeptScratch / 4 + i * 4096), b(kKeptScratch / 3 + i * 4096);
        }
        EXPECT_LE(kept_scratch(), kKeptScratch);
        EXPECT_GT(kept_scratch(), kKeptScratch / 2);
    });
}
