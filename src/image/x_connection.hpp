#pragma once

#include <chrono>

#include "tensor/stop.hpp"

namespace tensor::detail {

// A connection to the X server named by DISPLAY, made as Qt's X11 backend
// makes its own (through libxcb, loaded at run time so that the library
// gains no link dependency). libxcb, unlike Xlib, never ends the process
// when the server goes away.
class XConnection {
public:
    XConnection() = default;
    ~XConnection();
    XConnection(XConnection&& other) noexcept;
    XConnection& operator=(XConnection&& other) noexcept;
    XConnection(const XConnection&) = delete;
    XConnection& operator=(const XConnection&) = delete;

    // Connects, or gives an unconnected object: no DISPLAY, no server, or
    // none that answers within `patience`; a server that accepts and then
    // says nothing would otherwise hold the caller for ever. Asks `stop`
    // while it waits.
    static XConnection open(std::chrono::milliseconds patience, const StopToken& stop);

    bool connected() const { return connection_ != nullptr; }

    // Whether the server has closed the connection (it stopped or
    // restarted). Never blocks.
    bool lost() const;

private:
    explicit XConnection(void* connection) : connection_(connection) {}
    void* connection_ = nullptr;  // xcb_connection_t*
};

}  // namespace tensor::detail
