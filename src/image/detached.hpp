#pragma once

#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "tensor/stop.hpp"

namespace tensor::detail {

// Counts the codec calls running on threads of their own, so that the
// process can wait for them before it exits (they use the codec library's
// global state, which exit tears down).
class CodecThreads {
public:
    static CodecThreads& instance();
    void started();
    void finished();
    int running();
    void wait_for_none();

private:
    std::mutex mutex_;
    std::condition_variable idle_;
    int running_ = 0;
};

// Runs `work` (a call into a codec that cannot be stopped midway) on a
// thread of its own and waits for it, asking `stop` every 20 ms. When stop
// is requested first, Stopped is thrown at once and the work is left to
// finish alone on its detached thread: it owns everything it uses (capture
// by value), and its result is dropped.
template <typename Work>
auto run_detached(Work work, const StopToken& stop) -> decltype(work()) {
    using Result = decltype(work());
    struct Shared {
        std::mutex mutex;
        std::condition_variable done_signal;
        bool done = false;
        std::optional<Result> result;
        std::exception_ptr error;
    };
    auto shared = std::make_shared<Shared>();
    struct Job {
        Work work;
        std::shared_ptr<Shared> shared;
    };
    auto job = std::make_unique<Job>(Job{std::move(work), shared});

    CodecThreads::instance().started();
    std::thread worker;
    try {
        worker = std::thread([job = std::move(job)]() mutable {
            {
                std::optional<Result> result;
                std::exception_ptr error;
                try {
                    result.emplace(job->work());
                } catch (...) {
                    error = std::current_exception();
                }
                const std::shared_ptr<Shared> s = job->shared;
                job.reset();  // what the work owns goes before anyone is told
                {
                    const std::lock_guard<std::mutex> lock(s->mutex);
                    s->result = std::move(result);
                    s->error = error;
                    s->done = true;
                }
                s->done_signal.notify_all();
            }
            CodecThreads::instance().finished();
        });
    } catch (...) {
        CodecThreads::instance().finished();
        throw;
    }

    try {
        std::unique_lock<std::mutex> lock(shared->mutex);
        while (!shared->done) {
            shared->done_signal.wait_for(lock, std::chrono::milliseconds(20));
            if (shared->done) break;
            lock.unlock();
            stop_if_requested(stop);
            lock.lock();
        }
    } catch (...) {
        worker.detach();  // left to finish alone
        throw;
    }
    // Joined, so that the thread is counted out before the caller returns.
    worker.join();
    if (shared->error) std::rethrow_exception(shared->error);
    return std::move(*shared->result);
}

}  // namespace tensor::detail
