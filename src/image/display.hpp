#pragma once

#include <string>

#include "tensor/stop.hpp"
#include "x_connection.hpp"

namespace tensor::detail {

// Where Qt, the window backend, will draw. It ends the whole process when
// its platform cannot start, so this is asked before any window call.
struct Display {
    enum class Kind {
        none,     // nothing usable: the backend would end the process
        x11,      // an X server that answers, through `x`
        wayland,  // a compositor that answers on its socket
        vnc,      // Qt's own VNC server: keys come from its clients
        keyless,  // offscreen or minimal: drawn, but no key can arrive
    };
    Kind kind = Kind::none;
    std::string platform;  // Qt's name for it, for messages
    // For x11, a connection to the same server, kept open as long as the
    // windows live: an X server that loses its last client resets and
    // drops the connections that arrive meanwhile, and the connection
    // tells when the server goes away.
    XConnection x;
};

// Follows Qt's choice: the entries of QT_QPA_PLATFORM in order (xcb when
// unset), the first that can start. An entry counts only when its plugin
// is installed and its display answers; for an X server or a Wayland
// compositor that accepts but never answers, the probe gives up after a
// second and a half.
Display find_display(const StopToken& stop);

}  // namespace tensor::detail
