// The edge's local control channel: a Unix datagram socket beside the loopback UDP console. File
// permissions decide who may speak to it (root, and one group when configured), which the UDP
// console cannot do. The path is the same for the edge and ryxctl: RYX_CONSOLE_SOCKET when set,
// else /run/ryx/edge-<console port>.sock, with "-ns<inode>" before ".sock" when the process is not
// in the host's initial network namespace (edges in namespaces share /run but not their consoles).
#pragma once

#include <cstddef>
#include <sys/types.h>

constexpr char CONSOLE_SOCKET_DIR[] = "/run/ryx";
constexpr char CONSOLE_SOCKET_ENV[] = "RYX_CONSOLE_SOCKET";
constexpr char CONSOLE_GROUP_ENV[] = "RYX_CONSOLE_GROUP";
constexpr size_t CONSOLE_PATH_MAX = 108;   // sun_path

// The path for the console on port, or override when it is not null (the variable's value). 0, or
// -1 when the path does not fit.
int console_socket_path(int port, const char* override_path, char* out, size_t size);

// Binds the socket at path: a stale socket file left there is replaced, anything else is refused.
// The file gets owner root (when running as root), group gid (when not -1) and mode 0660 (0600
// without a group). Returns the descriptor, or -1 with errno set (EADDRINUSE: a live socket).
int console_socket_open(const char* path, gid_t gid);
