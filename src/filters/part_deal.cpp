#include "part_deal.hpp"

namespace tensor::detail {

PartDeal::PartDeal(std::size_t parts, std::size_t threads) : taken_(new std::atomic<bool>[parts]), runs_(threads) {
    for (std::size_t i = 0; i < parts; ++i) taken_[i].store(false, std::memory_order_relaxed);
    for (std::size_t t = 0; t < threads; ++t) {
        Run& run = runs_[t];
        run.begin = parts * t / threads;
        run.end = run.limit = parts * (t + 1) / threads;
        run.next.store(run.begin, std::memory_order_relaxed);
    }
    // Thread 0, the caller, is the one that asks whether to stop, between
    // its bands: the first part of its run is its own, however late it
    // starts.
    if (threads > 0 && runs_[0].begin < runs_[0].end) taken_[runs_[0].begin].store(true, std::memory_order_relaxed);
}

std::size_t PartDeal::first(std::size_t thread) {
    Run& run = runs_[thread];
    if (run.begin < run.end && (thread == 0 || take(run.begin))) {
        run.next.store(run.begin + 1, std::memory_order_relaxed);
        return run.begin;
    }
    return steal(thread);
}

bool PartDeal::follows(std::size_t thread, std::size_t part) {
    Run& run = runs_[thread];
    if (run.following == part + 1) return true;
    // Others take a run's parts from its end down, so once one is gone the
    // owner's run is over.
    const bool yes = run.owned ? part + 1 < run.end && take(part + 1) : part + 1 < run.upto;
    if (!yes) return false;
    if (run.owned) run.next.store(part + 2, std::memory_order_relaxed);
    run.following = part + 1;
    return true;
}

std::size_t PartDeal::next(std::size_t thread, std::size_t part) {
    return follows(thread, part) ? part + 1 : steal(thread);
}

std::size_t PartDeal::steal(std::size_t thread) {
    const std::lock_guard<std::mutex> hold(steal_);
    Run& mine = runs_[thread];
    mine.following = kNone;
    for (;;) {
        // the run with the most parts left, by its owner's progress so far
        Run* victim = nullptr;
        std::size_t most = 0;
        for (Run& run : runs_) {
            const std::size_t from = run.next.load(std::memory_order_relaxed);
            const std::size_t left = run.limit > from ? run.limit - from : 0;
            if (left > most) {
                most = left;
                victim = &run;
            }
        }
        if (victim == nullptr) return kNone;
        // its later half, taken from the end down until the owner's part
        const std::size_t top = victim->limit, want = top - (most + 1) / 2;
        std::size_t low = top;
        while (low > want && take(low - 1)) --low;
        if (low == top) {  // the owner has taken its last part, and so all of them
            victim->limit = victim->begin;
            continue;
        }
        victim->limit = low;
        mine.owned = false;
        mine.upto = top;
        return low;
    }
}

}  // namespace tensor::detail
