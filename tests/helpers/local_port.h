// A TCP socket on 127.0.0.1 for tests of network checks. Listening, connections complete
// without an accept; bound but not listening, they are refused.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace korvane::testing {

class LocalPort {
public:
    explicit LocalPort(bool listening) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0) ADD_FAILURE() << "bind failed";
        if (listening && ::listen(fd_, 64) != 0) ADD_FAILURE() << "listen failed";
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~LocalPort() { close(); }
    LocalPort(const LocalPort&) = delete;
    LocalPort& operator=(const LocalPort&) = delete;

    uint16_t port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    // Accepts one connection, then stops listening (the port stays bound, so later
    // connections are refused).
    void close_after_first_connection() {
        int fd = fd_;
        waiter_ = std::thread([fd] {
            int accepted = ::accept(fd, nullptr, nullptr);
            if (accepted >= 0) ::close(accepted);
            ::shutdown(fd, SHUT_RD);
        });
    }

private:
    void close() {
        if (waiter_.joinable()) {
            ::shutdown(fd_, SHUT_RDWR);
            waiter_.join();
        }
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    int fd_ = -1;
    uint16_t port_ = 0;
    std::thread waiter_;
};

}  // namespace korvane::testing
