#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include <opencv2/core.hpp>
#include <opencv2/highgui.hpp>

#include "display.hpp"
#include "tensor/image.hpp"

namespace tensor {

namespace {

// Waits are sliced this finely so that a stop request is seen quickly.
constexpr int kSliceMs = 50;

// A number for each thread that is never given to another one, unlike
// std::thread::id, which a new thread can inherit from one that ended.
std::uint64_t this_thread_number() {
    static std::atomic<std::uint64_t> next{1};
    thread_local const std::uint64_t number = next++;
    return number;
}

// What the first window fixed for the rest of the process: Qt's platform
// and its GUI thread, the thread that made the first window. A window call
// from any other thread would wait on that one for ever.
struct Windows {
    std::mutex mutex;
    bool started = false;
    std::uint64_t owner = 0;
    detail::Display display;
};

// Never destroyed: the windows outlive every other static.
Windows& windows() {
    static auto* w = new Windows;
    return *w;
}

[[noreturn]] void refuse_lost_server() {
    throw std::runtime_error(
        "show_tensor: the X server of the windows has gone away (it stopped or restarted); this process can show "
        "no more windows");
}

void refuse_keyless_wait(const detail::Display& display, int delay_ms) {
    if (delay_ms <= 0 && display.kind == detail::Display::Kind::keyless)
        throw std::runtime_error("show_tensor: no key can arrive on the '" + display.platform +
                                 "' platform; give delay_ms > 0");
}

// Refuses, before any window call, what would end the process or wait for
// ever; a refused call changes nothing.
void admit(int delay_ms, const StopToken& stop) {
    Windows& w = windows();
    const std::lock_guard<std::mutex> lock(w.mutex);
    if (!w.started) {
        detail::Display display = detail::find_display(stop);
        if (display.kind == detail::Display::Kind::none)
            throw std::runtime_error(
                "show_tensor: no display available (DISPLAY is unset or its X server does not answer)");
        refuse_keyless_wait(display, delay_ms);
        w.display = std::move(display);
        w.owner = this_thread_number();
        w.started = true;
        return;
    }
    if (w.owner != this_thread_number())
        throw std::runtime_error("show_tensor: windows belong to the thread that made the first one");
    if (w.display.x.lost()) refuse_lost_server();
    refuse_keyless_wait(w.display, delay_ms);
}

// Slices of cv::waitKey, asking `stop` between them. Only the thread that
// owns the windows gets here, so the display is read without the lock.
void wait_for_key(int delay_ms, const StopToken& stop) {
    const detail::XConnection& x = windows().display.x;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(delay_ms);
    for (;;) {
        int slice = kSliceMs;
        if (delay_ms > 0) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return;
            slice = static_cast<int>(std::min<long long>(left.count(), kSliceMs));
        }
        if (cv::waitKey(slice) != -1) return;
        stop_if_requested(stop);
        if (x.lost()) refuse_lost_server();
    }
}

}  // namespace

void show_tensor(const Tensor<float>& t, const std::string& title, int delay_ms, const StopToken& stop) {
    admit(delay_ms, stop);
    // The window comes first, so it exists even when the tensor is refused.
    cv::namedWindow(title, cv::WINDOW_AUTOSIZE);
    cv::imshow(title, tensor2mat(t));
    wait_for_key(delay_ms, stop);
}

}  // namespace tensor
