#pragma once

// The one bridge from Python's signals to tensor::StopToken, used by both
// modules: _ombrix runs its calls with the interpreter lock held
// (run_until_signal), halvane._core gives the lock up (without_lock). Either
// way a stop ends as the Python exception that says why.

#include <pybind11/pybind11.h>

#include <utility>

#include "tensor/stop.hpp"

namespace halvane::bindings {

// Runs work(token); the tensor::Stopped it may end with becomes the Python
// exception that `explain()` leaves pending.
template <typename Work, typename Explain>
decltype(auto) stopped_as_python_error(Work&& work, const tensor::StopToken& token, Explain&& explain) {
    try {
        return std::forward<Work>(work)(token);
    } catch (const tensor::Stopped&) {
        explain();
        throw pybind11::error_already_set();
    }
}

// ---- with the lock held ------------------------------------------------------

// Asks Python whether a signal arrived and runs its handler; the caller
// holds the interpreter lock. A handler that raises (SIGINT:
// KeyboardInterrupt) leaves its exception set and the answer is yes. Only
// the main thread sees signals.
inline bool python_signal_raised(void*) { return PyErr_CheckSignals() != 0; }

// Runs `operation` with a token that stops it when a Python signal handler
// raises; that exception then propagates in place of tensor::Stopped.
template <typename Operation>
decltype(auto) run_until_signal(Operation&& operation) {
    const tensor::StopToken token{&python_signal_raised, nullptr};
    // nothing to explain: the handler that raised has set its exception
    return stopped_as_python_error(std::forward<Operation>(operation), token, [] {});
}

// ---- with the lock released --------------------------------------------------

// Takes back the interpreter lock given up with PyEval_SaveThread. While the
// interpreter exits, Python ends any other thread that asks for the lock
// with pthread_exit, whose unwinding through C++ frames that may not throw
// (a destructor) aborts the process; such a thread waits here for the
// process to end instead, as later Pythons do with every such thread.
void take_back_lock(PyThreadState* state) noexcept;

// pybind11's gil_scoped_release, taking the lock back with take_back_lock.
class ReleasedLock {
public:
    ReleasedLock() : state_(PyEval_SaveThread()) {}
    ~ReleasedLock() { take_back_lock(state_); }
    ReleasedLock(const ReleasedLock&) = delete;
    ReleasedLock& operator=(const ReleasedLock&) = delete;

private:
    PyThreadState* state_;
};

// Once, as the module that releases the lock is imported: learns the main
// thread and counts Ctrl-C for the other threads (below).
void watch_signals();

// Stops the calls running off the main thread as Ctrl-C does, for a
// program whose own SIGINT handler takes the place of Python's.
void interrupt_other_threads();

// A stop token for calls that run without the interpreter lock; made with
// the lock held. On the main thread it takes the lock now and then (at most
// every 50 ms) to run Python's signal handlers, as before. Other threads
// never run them: they stop when the process gets Ctrl-C while Python's
// own handler, the one that raises KeyboardInterrupt, is in place, and when
// the interpreter exits.
class SignalWatch {
public:
    SignalWatch();
    tensor::StopToken token() { return {&SignalWatch::ask, this}; }

    // After a stop, with the lock held: sets the exception that tells why,
    // unless a signal handler has set one already.
    void explain() const;

private:
    PyThreadState* state_;
    bool main_thread_;
    unsigned long long interrupts_at_start_;
    bool interrupted_ = false;
    long long next_ns_ = 0;
    static bool ask(void* self);
};

// Runs `work` with the interpreter lock released; Ctrl-C stops it with
// KeyboardInterrupt.
template <typename Work>
auto without_lock(Work&& work) {
    SignalWatch watch;
    auto released = [&](const tensor::StopToken& token) {
        ReleasedLock release;
        return work(token);
    };
    return stopped_as_python_error(released, watch.token(), [&] { watch.explain(); });
}

}  // namespace halvane::bindings
