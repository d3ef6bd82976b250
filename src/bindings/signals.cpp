#include <cxxabi.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>

#include "signals.hpp"

namespace halvane::bindings {

namespace py = pybind11;

namespace {

// The thread that runs Python's signal handlers: the main thread, and in a
// child after fork the thread that forked, which Python makes its main one.
std::atomic<unsigned long> main_thread_ident{0};

void after_fork_in_child() { main_thread_ident = PyThread_get_thread_ident(); }

// Every Ctrl-C the process gets while the handler below is in place.
std::atomic<unsigned long long> interrupts{0};
static_assert(std::atomic<unsigned long long>::is_always_lock_free, "counted in a signal handler");

// The handler that was in place before count_interrupt: Python's.
struct sigaction python_handler {};

void count_interrupt(int signal, siginfo_t* info, void* context) {
    interrupts.fetch_add(1, std::memory_order_relaxed);
    if ((python_handler.sa_flags & SA_SIGINFO) != 0)
        python_handler.sa_sigaction(signal, info, context);
    else
        python_handler.sa_handler(signal);
}

// Puts count_interrupt in front of Python's SIGINT handler when that raises
// KeyboardInterrupt; a program that handles Ctrl-C its own way (or ignores
// it) keeps it as it is. Python replaces the handler whenever the program
// sets one, so this is asked again by each computation off the main thread.
// With the lock held.
void count_interrupts() {
    struct sigaction current {};
    if (sigaction(SIGINT, nullptr, &current) != 0) return;
    if ((current.sa_flags & SA_SIGINFO) != 0) {
        if (current.sa_sigaction == &count_interrupt) return;
    } else if (current.sa_handler == SIG_DFL || current.sa_handler == SIG_IGN) {
        return;
    }
    const py::module_ signal = py::module_::import("signal");
    if (!signal.attr("getsignal")(SIGINT).is(signal.attr("default_int_handler"))) return;
    python_handler = current;
    struct sigaction counting = current;
    counting.sa_flags |= SA_SIGINFO;
    counting.sa_sigaction = &count_interrupt;
    sigaction(SIGINT, &counting, nullptr);
}

bool interpreter_exiting() { return _Py_IsFinalizing() != 0; }

[[noreturn]] void wait_for_the_end() {
    for (;;) pause();
}

long long now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

void take_back_lock(PyThreadState* state) noexcept {
    try {
        PyEval_RestoreThread(state);
    } catch (abi::__forced_unwind&) {
        // The thread's frames stay as they are: nothing it holds is freed
        // while the interpreter goes away around it.
        wait_for_the_end();
    }
}

SignalWatch::SignalWatch()
    : state_(PyThreadState_Get()),
      main_thread_(PyThread_get_thread_ident() == main_thread_ident),
      interrupts_at_start_(interrupts.load(std::memory_order_relaxed)) {
    if (!main_thread_) count_interrupts();
}

bool SignalWatch::ask(void* self) {
    auto* watch = static_cast<SignalWatch*>(self);
    if (!watch->main_thread_) {
        if (interrupts.load(std::memory_order_relaxed) != watch->interrupts_at_start_) {
            watch->interrupted_ = true;
            return true;
        }
        // The lock will not come back: stop now and wait for the end there.
        return interpreter_exiting();
    }
    const long long now = now_ns();
    if (now < watch->next_ns_) return false;
    watch->next_ns_ = now + 50'000'000;
    take_back_lock(watch->state_);
    const bool raised = python_signal_raised(nullptr);
    PyEval_SaveThread();
    return raised;
}

void SignalWatch::explain() const {
    if (PyErr_Occurred() != nullptr) return;
    if (interrupted_)
        PyErr_SetNone(PyExc_KeyboardInterrupt);
    else
        PyErr_SetString(PyExc_RuntimeError, "stopped: the interpreter is exiting");
}

void interrupt_other_threads() { interrupts.fetch_add(1, std::memory_order_relaxed); }

void watch_signals() {
    main_thread_ident = py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
    static std::once_flag fork_handler;
    std::call_once(fork_handler, [] { pthread_atfork(nullptr, nullptr, &after_fork_in_child); });
    count_interrupts();
}

}  // namespace halvane::bindings
