#include <cxxabi.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>

#include <pybind11/pybind11.h>

#include "core.hpp"
#include "tensor/filters.hpp"

namespace halvane::core {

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
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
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

tensor::ImageView view_of(const Image& image) {
    if (image.ndim() != 2) throw py::value_error("expected a 2-D image");
    return {image.data(), static_cast<std::size_t>(image.shape(0)), static_cast<std::size_t>(image.shape(1))};
}

py::array_t<float> new_image(std::size_t rows, std::size_t cols) {
    return py::array_t<float>({static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(cols)});
}

tensor::ImageSpan span_of(py::array_t<float>& image) {
    return {image.mutable_data(), static_cast<std::size_t>(image.shape(0)), static_cast<std::size_t>(image.shape(1))};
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
    const bool raised = PyErr_CheckSignals() != 0;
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

}  // namespace halvane::core

// PYBIND11_MODULE's entry point, written out so that one test comes before
// pybind11 first takes the interpreter lock: in a sub-interpreter of Python
// 3.11 that goes through PyGILState, which waits for ever on the main
// interpreter's thread state.
static int pybind11_exec__core(PyObject* module);

extern "C" PYBIND11_EXPORT PyObject* PyInit__core() {
    PYBIND11_CHECK_PYTHON_VERSION
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
        PyErr_SetString(PyExc_ImportError, "halvane._core: sub-interpreters are not supported");
        return nullptr;
    }
    try {
        pybind11::detail::ensure_internals();
        static pybind11::detail::slots_array slots = pybind11::detail::init_slots(&pybind11_exec__core);
        static PyModuleDef definition{PyModuleDef_HEAD_INIT, "_core", nullptr, 0, nullptr, slots.data(),
                                      nullptr, nullptr, nullptr};
        return PyModuleDef_Init(&definition);
    }
    PYBIND11_CATCH_INIT_EXCEPTIONS
    return nullptr;
}

PYBIND11_MODULE_EXEC(_core, m) {
    using namespace halvane::core;
    tensor::simd::active();  // a bad HALVANE_SIMD fails the import (ImportError), not the first stage
    m.doc() = "NumPy bindings of the Halvane kernels; use the halvane package instead.";
    main_thread_ident = py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
    static std::once_flag fork_handler;
    std::call_once(fork_handler, [] { pthread_atfork(nullptr, nullptr, &after_fork_in_child); });
    count_interrupts();
    bind_stages(m);
    bind_files(m);
    bind_tensors(m);
    bind_tiles(m);
}
