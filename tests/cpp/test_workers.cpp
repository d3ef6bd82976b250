#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>

#include "workers.hpp"

using namespace std::chrono_literals;
using tensor::detail::run_on_workers;

// Jobs that can only finish together, each waiting for all to start: a
// job queued behind a busy worker would never start.
TEST(Workers, JobsQueuedTogetherRunAtOnce) {
    constexpr int kJobs = 5;
    struct State {
        std::mutex lock;
        std::condition_variable changed;
        int started = 0, done = 0;
        bool together = true;
    };
    auto state = std::make_shared<State>();
    const auto job = [state] {
        std::unique_lock<std::mutex> hold(state->lock);
        ++state->started;
        state->changed.notify_all();
        if (!state->changed.wait_for(hold, 10s, [&] { return state->started == kJobs; })) state->together = false;
        ++state->done;
        state->changed.notify_all();
    };
    // the second call finds the first's jobs queued or running
    run_on_workers(2, job);
    run_on_workers(kJobs - 2, job);
    std::unique_lock<std::mutex> hold(state->lock);
    ASSERT_TRUE(state->changed.wait_for(hold, 30s, [&] { return state->done == kJobs; }));
    EXPECT_TRUE(state->together);
}

// The child of a fork has none of its parent's workers, idle or not.
// The child tells through a pipe whether its job ran: under a leak checker
// its exit status also counts what the parent's workers held at the fork,
// which the child can never free.
TEST(Workers, AChildOfForkRunsJobs) {
    auto ran = std::make_shared<std::promise<void>>();
    run_on_workers(1, [ran] { ran->set_value(); });
    ran->get_future().wait();
    int verdict[2];
    ASSERT_EQ(pipe(verdict), 0);
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        auto again = std::make_shared<std::promise<void>>();
        run_on_workers(1, [again] { again->set_value(); });
        const char said = again->get_future().wait_for(10s) == std::future_status::ready ? 'y' : 'n';
        _exit(write(verdict[1], &said, 1) == 1 ? 0 : 2);
    }
    close(verdict[1]);
    char said = 0;
    const ssize_t got = read(verdict[0], &said, 1);
    close(verdict[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(got, 1);
    EXPECT_EQ(said, 'y');
}
