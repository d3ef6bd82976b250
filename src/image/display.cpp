#include "display.hpp"

#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

namespace tensor::detail {

namespace {

// Connects to the compositor's socket, where the Wayland backend would.
bool wayland_compositor_answers() {
    const char* name = std::getenv("WAYLAND_DISPLAY");
    std::string path = (name != nullptr && *name != '\0') ? name : "wayland-0";
    if (path.front() != '/') {
        const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
        if (runtime_dir == nullptr || *runtime_dir == '\0') return false;
        path = std::string(runtime_dir) + "/" + path;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path)) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool answers = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    close(fd);
    return answers;
}

}  // namespace

DisplayCheck::DisplayCheck() {
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    // Qt tries a ';'-separated list in order; options follow a colon.
    std::string_view rest(platform != nullptr ? platform : "");
    while (!usable_) {
        const auto end = rest.find(';');
        const std::string_view entry = rest.substr(0, end);
        const std::string_view name = entry.substr(0, entry.find(':'));
        if (name == "offscreen" || name == "minimal" || name == "vnc") {
            usable_ = true;  // these draw without a display
        } else if (name.empty() || name == "xcb") {
            usable_ = x_server_answers();
        } else if (name.substr(0, 7) == "wayland") {
            usable_ = wayland_compositor_answers();
        }
        // Any other platform (framebuffer, EGL device, unknown name) cannot
        // be probed and ends the process when it fails: unusable.
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
}

DisplayCheck::~DisplayCheck() {
    if (connection_ != nullptr) close_display_(connection_);
    if (x11_ != nullptr) dlclose(x11_);
}

// Opens a connection as the X11 backend would. libX11 is loaded at run time
// (the window backend has it loaded already), so the library gains no link
// dependency of its own.
bool DisplayCheck::x_server_answers() {
    if (connection_ != nullptr) return true;
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') return false;
    if (x11_ == nullptr) x11_ = dlopen("libX11.so.6", RTLD_LAZY | RTLD_LOCAL);
    if (x11_ == nullptr) return false;
    using OpenDisplay = void* (*)(const char*);
    using CloseDisplay = int (*)(void*);
    const auto open_display = reinterpret_cast<OpenDisplay>(dlsym(x11_, "XOpenDisplay"));
    close_display_ = reinterpret_cast<CloseDisplay>(dlsym(x11_, "XCloseDisplay"));
    if (open_display == nullptr || close_display_ == nullptr) return false;
    // A server that is resetting (its last client just left) drops new
    // connections for a moment: try again briefly before giving up.
    for (int attempt = 0; attempt < 3 && connection_ == nullptr; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        connection_ = open_display(display);
    }
    return connection_ != nullptr;
}

}  // namespace tensor::detail
