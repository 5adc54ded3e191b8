// service_notify: sd_notify where libsystemd is linked, otherwise one datagram to the socket the
// variable names, a path or, with a leading '@', a name in the abstract namespace.
#include "host/service.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "host/trace.h"

#ifdef RYX_HAVE_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

static constexpr char TRACE_UNIT[] = "service";

int service_notify(const char* state) {
    const char* path = getenv("NOTIFY_SOCKET");
    if (path == nullptr || path[0] == '\0') return 0;
#ifdef RYX_HAVE_SYSTEMD
    const int rc = sd_notify(0, state);
    if (rc < 0) {
        TRACE(TRACE_WARNING, "NOTIFY_SOCKET '%s': sending %s failed: %s", path, state, strerror(-rc));
        return -1;
    }
    return 0;
#else
    sockaddr_un sa;
    memset(&sa, 0, sizeof(sa));
    sa.sun_family = AF_UNIX;
    const size_t n = strlen(path);
    if ((path[0] != '/' && path[0] != '@') || n >= sizeof(sa.sun_path)) {
        TRACE(TRACE_WARNING, "NOTIFY_SOCKET '%s' is not a usable socket path", path);
        return -1;
    }
    memcpy(sa.sun_path, path, n);
    // '@' names a socket in the abstract namespace: a leading zero byte and no terminator.
    if (path[0] == '@') sa.sun_path[0] = '\0';
    const auto sa_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + n);

    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        TRACE(TRACE_WARNING, "NOTIFY_SOCKET: socket() failed: %s", strerror(errno));
        return -1;
    }
    const ssize_t sent =
        sendto(fd, state, strlen(state), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&sa), sa_len);
    const int err = errno;
    close(fd);
    if (sent < 0) {
        TRACE(TRACE_WARNING, "NOTIFY_SOCKET: sending %s failed: %s", state, strerror(err));
        return -1;
    }
    return 0;
#endif
}
