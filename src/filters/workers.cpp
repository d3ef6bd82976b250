#include "workers.hpp"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace tensor::detail {

namespace {

struct Pool {
    std::mutex lock;
    std::condition_variable wake;
    std::deque<std::function<void()>> jobs;
    std::size_t idle = 0;     // workers waiting for a job
    Pool* parents = nullptr;  // in a child of fork, the pool it was forked with
};

// Never destroyed: workers may still wait on it when the process exits.
Pool* pool = nullptr;
std::once_flag made;

// A child of fork has none of its parent's workers, and the pool's lock
// may have been held by one of them: it starts a pool of its own, and
// leaves the old one alone.
void forget_pool_in_child() {
    Pool* own = new Pool;
    own->parents = pool;
    pool = own;
}

Pool& the_pool() {
    std::call_once(made, [] {
        pool = new Pool;
        pthread_atfork(nullptr, nullptr, forget_pool_in_child);
    });
    return *pool;
}

void* work(void* pool_of_worker) {
    Pool* p = static_cast<Pool*>(pool_of_worker);
    std::unique_lock<std::mutex> hold(p->lock);
    for (;;) {
        ++p->idle;
        p->wake.wait(hold, [p] { return !p->jobs.empty(); });
        --p->idle;
        std::function<void()> job = std::move(p->jobs.front());
        p->jobs.pop_front();
        hold.unlock();
        job();
        job = nullptr;
        hold.lock();
        // enough others wait: this one ends, and its scratch keep with it
        if (p->idle >= kept_workers()) return nullptr;
    }
}

}  // namespace

std::size_t kept_workers() {
    static const std::size_t most = std::max(1u, std::thread::hardware_concurrency());
    return most;
}

void run_on_workers(std::size_t count, const std::function<void()>& job) {
    if (count == 0) return;
    Pool& p = the_pool();
    {
        std::lock_guard<std::mutex> hold(p.lock);
        // each queued job has a waiting worker to take it; the new ones
        // count as waiting once they take the lock
        for (std::size_t have = p.idle; p.jobs.size() + count > have; ++have) {
            // not std::thread, whose state on the heap a child of fork would lose
            pthread_t worker;
            const int failed = pthread_create(&worker, nullptr, work, &p);
            if (failed != 0) throw std::system_error(failed, std::generic_category(), "cannot start a worker thread");
            pthread_detach(worker);
        }
        p.jobs.insert(p.jobs.end(), count, job);
    }
    // one wake-up for all: a worker woken with nothing left waits again
    if (count == 1)
        p.wake.notify_one();
    else
        p.wake.notify_all();
}

}  // namespace tensor::detail
