// The service's own sockets on a port: a listener for each loop, in a
// group no other process joins, with a second copy refused as a taken port
// refuses it, and nothing left open by a start that fails.
#include "event/listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace {

using event::Listener;
using event::openListener;

// A port no socket holds now, as the kernel picks one.
unsigned short freePort() {
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    socklen_t size = sizeof address;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size), 0);
    ::close(fd);
    return ntohs(address.sin6_port);
}

// Another program's listener on `port`, with or without SO_REUSEPORT.
int foreignListener(unsigned short port, bool reusePort) {
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    if (reusePort) ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd, 8), 0);
    return fd;
}

unsigned short portOf(int fd) {
    sockaddr_in6 address{};
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    return ntohs(address.sin6_port);
}

// The lowest descriptor free now: what a failed start must leave as it was.
int lowestFree() {
    const int fd = ::dup(0);
    ::close(fd);
    return fd;
}

// The lock a copy of the service takes before it binds `port`.
int portLockOf(unsigned short port) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string name = "authorize-redirect/tcp/" + std::to_string(port);
    name.copy(address.sun_path + 1, name.size());
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size())), 0);
    return fd;
}

void closeAll(const Listener& listener) {
    for (const int fd : listener.fds) ::close(fd);
    if (listener.portLock >= 0) ::close(listener.portLock);
}

TEST(Listener, OneForEachLoopOnTheSamePort) {
    const unsigned short port = freePort();
    const base::Result<Listener> group = openListener(port, 3);
    ASSERT_TRUE(group.ok()) << group.error().text;
    ASSERT_EQ(group.value().fds.size(), 3u);
    EXPECT_GE(group.value().portLock, 0);
    for (const int fd : group.value().fds) {
        EXPECT_EQ(portOf(fd), port);
        int reusePort = 0;
        socklen_t size = sizeof reusePort;
        ::getsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &reusePort, &size);
        EXPECT_EQ(reusePort, 1);
    }
    closeAll(group.value());

    // Once the group is gone the port is free again, lock and all.
    const base::Result<Listener> again = openListener(port, 2);
    ASSERT_TRUE(again.ok()) << again.error().text;
    closeAll(again.value());

    // One loop has one socket alone, with no lock.
    const base::Result<Listener> alone = openListener(port, 1);
    ASSERT_TRUE(alone.ok()) << alone.error().text;
    EXPECT_EQ(alone.value().fds.size(), 1u);
    EXPECT_EQ(alone.value().portLock, -1);
    closeAll(alone.value());
}

// Whoever holds the port, a start fails as on a taken port and leaves
// nothing open.
TEST(Listener, APortHeldRefusesTheStart) {
    struct Case {
        std::string name;
        std::optional<bool> foreignReusePort;  // nullopt: another copy, a group of 2
        std::size_t loops;
        bool copyStarting = false;  // the other copy holds the lock, not the port yet
    };
    const Case cases[] = {
        {"another copy, a group", std::nullopt, 3},
        {"another copy, one loop", std::nullopt, 1},
        {"a program with SO_REUSEPORT", true, 3},
        {"a program without it", false, 3},
        {"another copy starting at the same moment", std::nullopt, 3, true},
    };
    for (const Case& c : cases) {
        const unsigned short port = freePort();
        Listener holder;
        if (c.copyStarting) {
            holder.portLock = portLockOf(port);
        } else if (c.foreignReusePort) {
            holder.fds = {foreignListener(port, *c.foreignReusePort)};
        } else {
            const base::Result<Listener> first = openListener(port, 2);
            ASSERT_TRUE(first.ok()) << c.name << ": " << first.error().text;
            holder = first.value();
        }
        const int free = lowestFree();
        const base::Result<Listener> second = openListener(port, c.loops);
        EXPECT_FALSE(second.ok()) << c.name;
        if (!second.ok()) {
            EXPECT_EQ(second.error().systemError, EADDRINUSE) << c.name << ": " << second.error().text;
            EXPECT_EQ(second.error().text.rfind("listen tcp :" + std::to_string(port) + ": ", 0), 0u)
                << c.name << ": " << second.error().text;
        } else {
            closeAll(second.value());
        }
        EXPECT_EQ(lowestFree(), free) << c.name;
        closeAll(holder);
    }
}

}  // namespace
