// The control socket's path and its creation.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "host/console_socket.h"
#include "host/unique_fd.h"

namespace {

// The kernel gives its initial network namespace this fixed inode number (PROC_NET_INIT_INO).
constexpr ino_t INIT_NET_INODE = 0xEFFFFFF9;

// The inode of this process's network namespace when it is not the host's initial one; 0 in the
// initial one (or when it cannot be told).
ino_t foreign_netns() {
    struct stat self {};
    if (stat("/proc/self/ns/net", &self) != 0) return 0;
    return self.st_ino == INIT_NET_INODE ? 0 : self.st_ino;
}

bool fill_addr(sockaddr_un* sa, const char* path) {
    *sa = sockaddr_un{};
    sa->sun_family = AF_UNIX;
    const size_t n = strlen(path);
    if (n == 0 || n >= sizeof(sa->sun_path)) return false;
    memcpy(sa->sun_path, path, n + 1);
    return true;
}

}  // namespace

int console_socket_path(int port, const char* override_path, char* out, size_t size) {
    int n;
    if (override_path != nullptr) {
        n = snprintf(out, size, "%s", override_path);
    } else if (const ino_t ns = foreign_netns(); ns != 0) {
        n = snprintf(out, size, "%s/edge-%d-ns%lu.sock", CONSOLE_SOCKET_DIR, port, static_cast<unsigned long>(ns));
    } else {
        n = snprintf(out, size, "%s/edge-%d.sock", CONSOLE_SOCKET_DIR, port);
    }
    return n > 0 && static_cast<size_t>(n) < size && static_cast<size_t>(n) < CONSOLE_PATH_MAX ? 0 : -1;
}

int console_socket_open(const char* path, gid_t gid) {
    sockaddr_un sa;
    if (!fill_addr(&sa, path)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    unique_fd sock(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (sock.get() < 0) return -1;

    struct stat st {};
    if (lstat(path, &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            errno = EEXIST;
            return -1;
        }
        // Someone answers there: another edge holds it. A file nobody listens on is left over.
        unique_fd probe(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        if (probe.get() >= 0 && connect(probe.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) == 0) {
            errno = EADDRINUSE;
            return -1;
        }
        if (unlink(path) != 0) return -1;
    }
    // Created with no permissions at all, then opened up to the group: never world-writable, not
    // even for a moment.
    const mode_t old_mask = umask(0777);
    const int rc = bind(sock.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof(sa));
    umask(old_mask);
    if (rc != 0) return -1;
    if ((gid != static_cast<gid_t>(-1) && chown(path, geteuid() == 0 ? 0 : static_cast<uid_t>(-1), gid) != 0) ||
        chmod(path, gid != static_cast<gid_t>(-1) ? 0660 : 0600) != 0) {
        const int err = errno;
        unlink(path);
        errno = err;
        return -1;
    }
    return sock.release();
}
