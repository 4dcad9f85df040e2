/*
 * Turns an address text into a listening TCP socket, at once or by retrying while the address is
 * taken. openAdminListener has parseAddress check the text, then creates, binds and listens;
 * openAdminListenerWhenFree tries that on the caller's thread first and, for EADDRINUSE alone,
 * goes on from a detached one. The errno carried in an error's systemError decides between
 * retrying and giving up.
 */
#include "admin/listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "base/log.hpp"
#include "base/system_error.hpp"

namespace admin {
namespace {

struct Address {
    // Zeroed, so that the fields parseAddress does not set, such as an IPv6 scope, reach bind as
    // 0.
    sockaddr_storage storage{};
    socklen_t size = 0;
};

base::Result<Address> parseAddress(std::string_view text) {
    const base::Error bad{"address " + std::string(text) + " is not ADDRESS:PORT (e.g. 127.0.0.1:9754 or [::1]:9754)",
                          EINVAL};
    // The last colon, since an IPv6 host has its own: [::1]:9754 splits into [::1] and 9754.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return bad;
    std::string_view host = text.substr(0, colon);
    const std::string_view portText = text.substr(colon + 1);
    unsigned port = 0;
    const auto [end, error] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    // from_chars stops at the first character that is no digit, so the test of end refuses 80x,
    // while 70000 parses and falls to the range test.
    if (portText.empty() || error != std::errc() || end != portText.data() + portText.size() || port == 0 ||
        port > 65535)
        return bad;
    // The brackets alone choose the family: ::1:9754 leaves the host ::1, which is tried as IPv4
    // and refused.
    const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
    if (bracketed) host = host.substr(1, host.size() - 2);
    const std::string hostText(host);
    Address address;
    if (bracketed) {
        auto& in6 = reinterpret_cast<sockaddr_in6&>(address.storage);
        if (::inet_pton(AF_INET6, hostText.c_str(), &in6.sin6_addr) != 1) return bad;
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(std::uint16_t(port));
        address.size = sizeof in6;
    } else {
        auto& in4 = reinterpret_cast<sockaddr_in&>(address.storage);
        if (::inet_pton(AF_INET, hostText.c_str(), &in4.sin_addr) != 1) return bad;
        in4.sin_family = AF_INET;
        in4.sin_port = htons(std::uint16_t(port));
        address.size = sizeof in4;
    }
    return address;
}

}  // namespace

base::Result<int> openAdminListener(std::string_view text) {
    const base::Result<Address> address = parseAddress(text);
    if (!address) return address.error();
    const int family = address.value().storage.ss_family;
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return base::Error{"socket: " + base::systemErrorText(errno), errno};
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    // Keeps [::]:PORT from taking IPv4 connections as well.
    if (family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address.value().storage), address.value().size) != 0 ||
        ::listen(fd, kAdminBacklog) != 0) {
        // Saved first, because close may overwrite errno and the retry depends on this number.
        const int error = errno;
        ::close(fd);
        return base::Error{"listen tcp " + std::string(text) + ": " + base::systemErrorText(error), error};
    }
    return fd;
}

base::Result<base::Ok> openAdminListenerWhenFree(std::string_view address, std::function<void(int fd)> ready) {
    const base::Result<int> opened = openAdminListener(address);
    if (opened) {
        // Had at the first try, ready runs on the caller's thread, before this function returns.
        ready(opened.value());
        return base::Ok{};
    }
    if (opened.error().systemError != EADDRINUSE) return opened.error();
    base::logLine("admin: " + opened.error().text + "; trying again every second");
    try {
        // The thread takes its own copy of the address, as it may outlive the text the caller's
        // view points to.
        std::thread([address = std::string(address), ready = std::move(ready)] {
            // With every signal blocked here, one sent to the process is left to its other
            // threads.
            sigset_t all;
            ::sigfillset(&all);
            ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
            for (;;) {
                std::this_thread::sleep_for(std::chrono::seconds(1));
                const base::Result<int> again = openAdminListener(address);
                if (again) return ready(again.value());
                // The caller was told Ok long before, so the log is the one place this failure
                // shows; ready is not called.
                if (again.error().systemError != EADDRINUSE) {
                    base::logLine("admin: " + again.error().text + "; serving without the admin port");
                    return;
                }
            }
        }).detach();
    } catch (const std::system_error& e) {
        return base::Error{std::string("thread: ") + e.what(), e.code().value()};
    }
    // Ok here means that the retries have begun, not that the port is open.
    return base::Ok{};
}

}  // namespace admin
