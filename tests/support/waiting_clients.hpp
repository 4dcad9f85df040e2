// A non-blocking listening socket on a loopback port of its own, with
// clients whose connections wait in its queue: what an acceptor meets.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <vector>

namespace testing_support {

struct WaitingClients {
    explicit WaitingClients(int count) {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(listener, 64), 0);
        EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
        for (int i = 0; i < count; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
            clients.push_back(fd);
        }
    }
    ~WaitingClients() {
        if (listenerOpen()) ::close(listener);
        for (const int fd : clients) ::close(fd);
    }
    WaitingClients(const WaitingClients&) = delete;
    WaitingClients& operator=(const WaitingClients&) = delete;

    // Whether the listener is still open: the code under test may close it.
    bool listenerOpen() const { return ::fcntl(listener, F_GETFD) != -1; }

    int listener = -1;
    std::vector<int> clients;
};

}  // namespace testing_support
