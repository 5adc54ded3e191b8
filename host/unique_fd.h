// A descriptor guard for the "open, then configure, and maybe fail halfway" functions: a failure
// path just returns and the descriptor closes itself; success hands it over with release().
// Shutdown still closes the long-lived descriptors explicitly, in its own fixed order.
#pragma once

#include <unistd.h>

#include <utility>

struct unique_fd {
    int fd = -1;
    explicit unique_fd(int f = -1) : fd(f) {}
    unique_fd(const unique_fd&) = delete;
    unique_fd& operator=(const unique_fd&) = delete;
    ~unique_fd() {
        if (fd >= 0) ::close(fd);
    }
    [[nodiscard]] int get() const { return fd; }
    [[nodiscard]] int release() { return std::exchange(fd, -1); }
};
