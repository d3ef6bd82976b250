#include "x_connection.hpp"

#include <dlfcn.h>
#include <poll.h>

#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace tensor::detail {

namespace {

// The few libxcb functions used, loaded once and never unloaded: a probe
// thread that was given up on may still be inside one of them.
struct Xcb {
    void* (*connect)(const char* display, int* screen) = nullptr;
    int (*has_error)(void* connection) = nullptr;
    void (*disconnect)(void* connection) = nullptr;
    int (*file_descriptor)(void* connection) = nullptr;
    void* (*poll_for_event)(void* connection) = nullptr;

    bool loaded() const { return connect && has_error && disconnect && file_descriptor && poll_for_event; }
};

template <typename Function>
void find(void* library, const char* name, Function& function) {
    function = reinterpret_cast<Function>(dlsym(library, name));
}

const Xcb& xcb() {
    static const Xcb functions = [] {
        Xcb f;
        void* library = dlopen("libxcb.so.1", RTLD_LAZY | RTLD_LOCAL);
        if (library == nullptr) return f;
        find(library, "xcb_connect", f.connect);
        find(library, "xcb_connection_has_error", f.has_error);
        find(library, "xcb_disconnect", f.disconnect);
        find(library, "xcb_get_file_descriptor", f.file_descriptor);
        find(library, "xcb_poll_for_event", f.poll_for_event);
        return f;
    }();
    return functions;
}

// A server that is resetting (its last client just left) drops new
// connections for a moment: try again briefly before giving up.
void* connect_with_retries(const std::string& display) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        void* connection = xcb().connect(display.c_str(), nullptr);
        if (xcb().has_error(connection) == 0) return connection;
        xcb().disconnect(connection);
    }
    return nullptr;
}

// Shared by the caller and the thread that connects; whichever finishes
// last owns what is left.
struct Attempt {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    bool given_up = false;
    void* connection = nullptr;
};

}  // namespace

XConnection XConnection::open(std::chrono::milliseconds patience, const StopToken& stop) {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0' || !xcb().loaded()) return XConnection();

    // libxcb waits without a time-out for the server's first answer, so the
    // connection is made on a thread of its own and waited for here.
    auto attempt = std::make_shared<Attempt>();
    std::thread([attempt, name = std::string(display)] {
        void* connection = connect_with_retries(name);
        const std::lock_guard<std::mutex> lock(attempt->mutex);
        if (attempt->given_up) {
            if (connection != nullptr) xcb().disconnect(connection);
            return;
        }
        attempt->connection = connection;
        attempt->done = true;
        attempt->finished.notify_one();
    }).detach();

    // Once the wait ends, the thread closes what it connects too late.
    const auto give_up = [&attempt] {
        const std::lock_guard<std::mutex> lock(attempt->mutex);
        attempt->given_up = true;
        return XConnection(std::exchange(attempt->connection, nullptr));
    };
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(attempt->mutex);
            attempt->finished.wait_for(lock, std::chrono::milliseconds(50), [&attempt] { return attempt->done; });
            if (attempt->done) return XConnection(std::exchange(attempt->connection, nullptr));
        }
        if (std::chrono::steady_clock::now() >= deadline) return give_up();
        if (stop.requested()) {
            give_up();  // a connection made meanwhile closes with the discarded object
            throw Stopped();
        }
    }
}

XConnection::~XConnection() {
    if (connection_ != nullptr) xcb().disconnect(connection_);
}

XConnection::XConnection(XConnection&& other) noexcept : connection_(std::exchange(other.connection_, nullptr)) {}

XConnection& XConnection::operator=(XConnection&& other) noexcept {
    if (this != &other) {
        if (connection_ != nullptr) xcb().disconnect(connection_);
        connection_ = std::exchange(other.connection_, nullptr);
    }
    return *this;
}

bool XConnection::lost() const {
    if (connection_ == nullptr) return false;
    // Nothing is asked of the server, so anything readable is an event
    // (freed unread) or the end of the connection, which libxcb records.
    pollfd readable{xcb().file_descriptor(connection_), POLLIN, 0};
    if (poll(&readable, 1, 0) > 0) {
        while (void* event = xcb().poll_for_event(connection_)) std::free(event);
    }
    return xcb().has_error(connection_) != 0;
}

}  // namespace tensor::detail
