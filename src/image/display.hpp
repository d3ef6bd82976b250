#pragma once

namespace tensor::detail {

// Asks whether the window backend can start: Qt's X11 backend aborts the
// whole process when it cannot reach a display, so this comes first.
//
// The probe connection to the X server stays open while this object lives.
// An X server that loses its last client resets and drops the connections
// that arrive meanwhile, so closing the probe before the backend has
// connected could cause the very abort it guards against.
class DisplayCheck {
public:
    DisplayCheck();
    ~DisplayCheck();
    DisplayCheck(const DisplayCheck&) = delete;
    DisplayCheck& operator=(const DisplayCheck&) = delete;

    bool usable() const { return usable_; }

private:
    bool x_server_answers();

    void* x11_ = nullptr;         // dlopen handle of libX11
    void* connection_ = nullptr;  // the probe's Display*
    int (*close_display_)(void*) = nullptr;
    bool usable_ = false;
};

}  // namespace tensor::detail
