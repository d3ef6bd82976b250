#include "display.hpp"

#include <dlfcn.h>
#include <link.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tensor::detail {

namespace {

constexpr std::chrono::milliseconds kPatience{1500};

// Whether the compositor answers, asked the way the Wayland backend first
// asks it: wl_display.sync, then its callback's "done". Qt's backend waits
// for that answer without a time-out; this waits `patience`, asking `stop`
// between slices, and never on a socket whose queue is full.
bool wayland_compositor_answers(std::chrono::milliseconds patience, const StopToken& stop) {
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
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    struct Closer {
        int fd;
        ~Closer() { close(fd); }
    } closer{fd};
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) return false;

    // Messages are 32-bit words in the machine's order: the object, then
    // the size in bytes (high half) and the opcode (low half), then the
    // arguments. Object 1 is the display; 2 is the callback made here.
    constexpr std::uint32_t kDisplay = 1, kCallback = 2;
    const std::uint32_t sync[3] = {kDisplay, (12u << 16) | 0u /* sync */, kCallback};
    if (send(fd, sync, sizeof(sync), MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof(sync))) return false;

    std::vector<unsigned char> received;
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
        // whole messages first: the callback's "done" is the answer, the
        // display's "error" a refusal
        while (received.size() >= 8) {
            std::uint32_t header[2];
            std::memcpy(header, received.data(), sizeof(header));
            const std::size_t size = header[1] >> 16;
            const std::uint32_t opcode = header[1] & 0xFFFFu;
            if (size < 8 || size % 4 != 0) return false;
            if (received.size() < size) break;
            if (header[0] == kCallback && opcode == 0) return true;
            if (header[0] == kDisplay && opcode == 0) return false;
            received.erase(received.begin(), received.begin() + static_cast<std::ptrdiff_t>(size));
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd readable{fd, POLLIN, 0};
        const int ready = poll(&readable, 1, static_cast<int>(std::min<long long>(left.count(), 50)));
        if (ready < 0 && errno != EINTR) return false;
        if (ready > 0) {
            unsigned char chunk[4096];
            const ssize_t got = recv(fd, chunk, sizeof(chunk), 0);
            if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) return false;
            if (got > 0) received.insert(received.end(), chunk, chunk + got);
        }
        stop_if_requested(stop);
    }
}

// The file of each platform plugin that Qt ships, by the name Qt reads in
// QT_QPA_PLATFORM.
const char* plugin_file(std::string_view platform) {
    struct Plugin {
        std::string_view platform;
        const char* file;
    };
    static constexpr Plugin kPlugins[] = {
        {"xcb", "libqxcb.so"},
        {"offscreen", "libqoffscreen.so"},
        {"minimal", "libqminimal.so"},
        {"vnc", "libqvnc.so"},
        {"wayland", "libqwayland-generic.so"},
        {"wayland-egl", "libqwayland-egl.so"},
        {"wayland-xcomposite-egl", "libqwayland-xcomposite-egl.so"},
        {"wayland-xcomposite-glx", "libqwayland-xcomposite-glx.so"},
    };
    for (const Plugin& p : kPlugins)
        if (p.platform == platform) return p.file;
    return nullptr;
}

bool is_directory(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Qt's own plugin directory, found next to the Qt core library the
// backend has loaded: <libdir>/qt5/plugins (Debian) or <prefix>/plugins.
// Empty when Qt is not loaded or its layout is unknown.
std::string qt_platforms_directory() {
    struct Qt {
        const char* library;
        const char* subdirectory;
    };
    for (const Qt qt : {Qt{"libQt5Core.so.5", "qt5"}, Qt{"libQt6Core.so.6", "qt6"}}) {
        void* handle = dlopen(qt.library, RTLD_LAZY | RTLD_NOLOAD);
        if (handle == nullptr) continue;
        link_map* map = nullptr;
        std::string library;
        if (dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr && map->l_name != nullptr)
            library = map->l_name;
        dlclose(handle);
        const auto slash = library.rfind('/');
        if (slash == std::string::npos) continue;
        const std::string libdir = library.substr(0, slash);
        for (const std::string& candidate :
             {libdir + "/" + qt.subdirectory + "/plugins/platforms", libdir + "/../plugins/platforms"})
            if (is_directory(candidate)) return candidate;
    }
    return {};
}

// Whether Qt can find the plugin: in QT_QPA_PLATFORM_PLUGIN_PATH, under
// QT_PLUGIN_PATH, or in its own directory. When that directory cannot be
// found the answer is yes, as before this check existed.
bool plugin_installed(std::string_view platform) {
    const char* file = plugin_file(platform);
    if (file == nullptr) return false;
    const std::string own = qt_platforms_directory();
    if (own.empty()) return true;

    std::vector<std::string> directories{own};
    if (const char* path = std::getenv("QT_QPA_PLATFORM_PLUGIN_PATH"); path != nullptr && *path != '\0')
        directories.emplace_back(path);
    if (const char* paths = std::getenv("QT_PLUGIN_PATH"); paths != nullptr) {
        std::string_view rest(paths);
        while (!rest.empty()) {
            const auto end = rest.find(':');
            const std::string_view entry = rest.substr(0, end);
            if (!entry.empty()) directories.push_back(std::string(entry) + "/platforms");
            if (end == std::string_view::npos) break;
            rest.remove_prefix(end + 1);
        }
    }
    for (const std::string& directory : directories)
        if (access((directory + "/" + file).c_str(), R_OK) == 0) return true;
    return false;
}

// The display one entry of QT_QPA_PLATFORM leads to, if it can start.
std::optional<Display> try_platform(std::string_view name, const StopToken& stop) {
    // An empty name (QT_QPA_PLATFORM=";" or ":") is no plugin at all.
    if (name.empty() || !plugin_installed(name)) return std::nullopt;
    Display display;
    display.platform = std::string(name);
    if (name == "offscreen" || name == "minimal") {
        display.kind = Display::Kind::keyless;
    } else if (name == "vnc") {
        display.kind = Display::Kind::vnc;
    } else if (name == "xcb") {
        display.x = XConnection::open(kPatience, stop);
        if (!display.x.connected()) return std::nullopt;
        display.kind = Display::Kind::x11;
    } else if (name.substr(0, 7) == "wayland") {
        if (!wayland_compositor_answers(kPatience, stop)) return std::nullopt;
        display.kind = Display::Kind::wayland;
    } else {
        // Other platforms (framebuffer, EGL device) cannot be probed and
        // end the process when they fail: unusable.
        return std::nullopt;
    }
    return display;
}

}  // namespace

Display find_display(const StopToken& stop) {
    const char* variable = std::getenv("QT_QPA_PLATFORM");
    // Qt tries a ';'-separated list in order; options follow a colon.
    std::string_view rest = (variable != nullptr && *variable != '\0') ? variable : "xcb";
    for (;;) {
        const auto end = rest.find(';');
        const std::string_view entry = rest.substr(0, end);
        if (auto display = try_platform(entry.substr(0, entry.find(':')), stop)) return std::move(*display);
        if (end == std::string_view::npos) return Display();
        rest.remove_prefix(end + 1);
    }
}

}  // namespace tensor::detail
