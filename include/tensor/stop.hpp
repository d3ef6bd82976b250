#pragma once

#include <exception>

namespace tensor {

// Lets whoever called a long operation stop it (a signal, a cancelled job)
// without the core knowing who asks. Asked between row bands or slices of a
// wait, never per pixel.
struct StopToken {
    bool (*stop_requested)(void* context) = nullptr;
    void* context = nullptr;

    bool requested() const { return stop_requested != nullptr && stop_requested(context); }
};

// Thrown when a StopToken asked to stop. The caller that asked knows why (a
// Python binding has the pending exception set already), so it carries
// nothing more.
class Stopped : public std::exception {
public:
    const char* what() const noexcept override { return "stopped"; }
};

inline void stop_if_requested(const StopToken& token) {
    if (token.requested()) throw Stopped();
}

}  // namespace tensor
