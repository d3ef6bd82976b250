/*
 * Tests how opening an X connection fails: with no display set, with a server that stays silent
 * until the time runs out, and with a stop request during the wait. A local listening socket plays
 * the silent server, and a scoped change of DISPLAY points the code at it. The socket must exist
 * before the variable is set from its name. The environment belongs to the whole process, so these
 * tests must not run in parallel threads.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "tensor/stop.hpp"
#include "x_connection.hpp"

namespace {

using std::chrono::milliseconds;
using tensor::detail::XConnection;

// Sets an environment variable for one test and puts the old value back.
class ScopedVariable {
public:
    // The old value is copied before the change, because setenv may invalidate the pointer from
    // getenv. The name is kept as a bare pointer and must outlive the object, as a string literal
    // does.
    ScopedVariable(const char* name, const std::optional<std::string>& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) {
            setenv(name, value->c_str(), 1);
        } else {
            unsetenv(name);
        }
    }
    // A variable that was unset is removed again and not left as an empty string, which getenv
    // would report as set.
    ~ScopedVariable() {
        if (old_) {
            setenv(name_, old_->c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }
    // A copy would restore the variable a second time, possibly over a later change.
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

// An X display whose (abstract) socket takes connections and never answers.
class SilentDisplay {
public:
    SilentDisplay() {
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Stops at the first number that can be bound. If none can, display_ stays empty, which
        // the tests assert against before going on.
        for (int number = 800; number < 900 && display_.empty(); ++number) {
            // Appended, not `literal + to_string`, which GCC 12 warns about (-Wrestrict) wrongly.
            std::string name = "/tmp/.X11-unix/X";
            name += std::to_string(number);
            if (access(name.c_str(), F_OK) == 0) continue;  // a real server's socket
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::memcpy(address.sun_path + 1, name.c_str(), name.size());  // abstract: leading null byte
            // An abstract name is every byte within the given length, so the terminating null must
            // not be counted: for X800 that is the leading null plus 19 characters.
            const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
            // The kernel completes connections up to the backlog without accept being called, so a
            // client connects and then waits for a reply in vain.
            if (bind(fd_, reinterpret_cast<const sockaddr*>(&address), length) == 0 && listen(fd_, 16) == 0)
                display_ = std::string(":").append(std::to_string(number));
        }
    }
    // Closing the socket also frees the abstract name; there is no file to remove.
    ~SilentDisplay() { close(fd_); }
    SilentDisplay(const SilentDisplay&) = delete;
    SilentDisplay& operator=(const SilentDisplay&) = delete;

    const std::string& display() const { return display_; }

private:
    int fd_ = -1;
    std::string display_;
};

TEST(XConnection, WithoutDisplayIsNotConnected) {
    const ScopedVariable display("DISPLAY", std::nullopt);
    EXPECT_FALSE(XConnection::open(milliseconds(1000), {}).connected());
}

TEST(XConnection, GivesUpOnAServerThatNeverAnswers) {
    const SilentDisplay silent;
    ASSERT_FALSE(silent.display().empty());
    const ScopedVariable display("DISPLAY", silent.display());
    const XConnection x = XConnection::open(milliseconds(200), {});
    EXPECT_FALSE(x.connected());
    // A connection that was never made does not count as lost.
    EXPECT_FALSE(x.lost());
}

TEST(XConnection, StopsWhileWaitingWhenAsked) {
    const SilentDisplay silent;
    ASSERT_FALSE(silent.display().empty());
    const ScopedVariable display("DISPLAY", silent.display());
    int asked = 0;
    // The callback gets the counter as its context pointer, says no the first time and yes the
    // second.
    const tensor::StopToken stop{[](void* count) { return ++*static_cast<int*>(count) == 2; }, &asked};
    // Patience enough that only the token can end the wait within the test.
    EXPECT_THROW(XConnection::open(milliseconds(600000), stop), tensor::Stopped);
    // Two calls show that the wait went on after the first answer and asked no more after the
    // second.
    EXPECT_EQ(asked, 2);
}

}  // namespace
