// A forked child in network namespaces of its own, for tests that change the kernel's network
// state (TAP devices, bridges): nothing it creates is visible to the host, everything goes away
// when it exits. The child collects its findings as text; the parent asserts on them.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <functional>
#include <string>

namespace isolated {

constexpr int CHILD_SKIP = 77;
constexpr int CHILD_DEADLINE_S = 30;

// Findings of the child, one line each; empty means every check held.
struct findings {
    std::string text;
    void check(bool ok, const char* fmt, ...) __attribute__((format(printf, 3, 4))) {
        if (ok) return;
        char line[512];
        va_list va;
        va_start(va, fmt);
        vsnprintf(line, sizeof(line), fmt, va);
        va_end(va);
        text += line;
        text += '\n';
    }
};

// Runs body in a forked child inside a fresh network namespace (plus a private mount namespace
// when asked) and asserts that every check it made held. The child ends within the deadline or
// is killed; its namespaces end with it.
inline void run_isolated(bool private_mounts, const std::function<void(findings&)>& body) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    if (access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/net/tun";

    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    fflush(stdout);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(p[0]);
        const int flags = CLONE_NEWNET | (private_mounts ? CLONE_NEWNS : 0);
        if (unshare(flags) != 0) _exit(CHILD_SKIP);
        if (private_mounts && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(CHILD_SKIP);
        findings f;
        body(f);
        const char* t = f.text.data();
        size_t left = f.text.size();
        while (left > 0) {
            const ssize_t w = write(p[1], t, left);
            if (w <= 0) break;
            t += w;
            left -= static_cast<size_t>(w);
        }
        fflush(stdout);
        _exit(f.text.empty() ? 0 : 1);
    }

    close(p[1]);
    std::string report;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(CHILD_DEADLINE_S);
    bool timed_out = false;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timed_out = true;
            break;
        }
        pollfd pf{p[0], POLLIN, 0};
        if (poll(&pf, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[1024];
        const ssize_t n = read(p[0], buf, sizeof(buf));
        if (n <= 0) break;
        report.append(buf, static_cast<size_t>(n));
    }
    close(p[0]);
    if (timed_out) kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_FALSE(timed_out) << "child did not finish in time";
    ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
    if (WEXITSTATUS(status) == CHILD_SKIP) GTEST_SKIP() << "cannot create namespaces here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << report;
}

}  // namespace isolated
