#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace tensor::detail {

// Parts 0 .. parts - 1 of a job, dealt among threads so that each takes
// runs of consecutive parts: thread t owns the t-th of `threads` equal runs
// and takes its parts in order. A thread whose run is done takes the later
// half of what is left of the longest other run, and goes through that in
// order too. A thread that starts late or runs on a busy core thus gives
// up its last parts to the others (all but thread 0, which keeps its
// first), and a thread mostly goes from a part to the one below it, which
// can carry its rows on.
class PartDeal {
public:
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

    PartDeal(std::size_t parts, std::size_t threads);

    // Thread t's first part, or kNone when every part is taken.
    std::size_t first(std::size_t thread);
    // Whether part + 1 is thread t's next part, claimed for it if it was
    // not yet; `part` is the thread's last.
    bool follows(std::size_t thread, std::size_t part);
    // The thread's next part after `part`: part + 1 when it follows, else
    // one taken from another's run, or kNone.
    std::size_t next(std::size_t thread, std::size_t part);

private:
    struct alignas(64) Run {               // each thread's in cache lines of its own
        std::size_t begin = 0, end = 0;    // the thread's own run
        std::atomic<std::size_t> next{0};  // the next part of it the owner would take
        std::size_t limit = 0;             // parts from here on went to others (under `steal_`)
        // what the thread goes through now: its own run, or parts up to
        // `upto` taken from another's; and the part claimed to follow
        bool owned = true;
        std::size_t upto = 0, following = kNone;
    };
    std::unique_ptr<std::atomic<bool>[]> taken_;
    std::vector<Run> runs_;
    std::mutex steal_;

    bool take(std::size_t part) { return !taken_[part].exchange(true, std::memory_order_acq_rel); }
    std::size_t steal(std::size_t thread);
};

}  // namespace tensor::detail
