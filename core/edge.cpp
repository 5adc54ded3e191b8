// The edge process: the service record and SCM_Start, context initialisation, the start-up
// sequence, shutdown, signal handling and the service-manager readiness notice.
// edge_main owns the edge context from edge_init until it returns. A start-up that fails past
// option parsing closes what it had opened and makes the process exit with status 1, so a service
// manager sees the failure and no half-configured interface is left behind.
#include <cerrno>
#include <cstdarg>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/edge.h"
#include "core/edge_mac.h"
#include "core/edge_metrics.h"
#include "forwarding/fast_path.h"
#include "forwarding/lane_path.h"
#include "host/clock.h"
#include "host/service.h"
#include "host/sockets.h"
#include "host/console_socket.h"
#include "host/if_ipv6.h"
#include "host/trace.h"
#include "identity/identity_edge.h"
#include "peers/registration.h"
#include "transforms/transop_select.h"
#include "version.h"

static constexpr char TRACE_UNIT[] = "edge";

volatile sig_atomic_t keep_running = 1;
const uint8_t broadcast_mac[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

scm_service_t edge_service = {
    .name = "edge",
    .description = "edge - ryx VPN Edge node",
    .state = 0,
    .reserved1 = 0,
    .reserved2 = 0,
    .init_hook = nullptr,
    .main_hook = edge_main,
    .stop_hook = edge_stop_hook,
};

namespace {

volatile sig_atomic_t reload_requested = 0;

// The system's default of about 200 KB on the main socket holds ~150 frames: a burst of TCP
// segments from the TAP device, or from a peer while this edge's turn waits in a TAP write or a
// send, overflows it and the host's TCP backs off. 1 MB (doubled by the kernel) holds several
// milliseconds of a saturated link. The forcing option goes past the system's ceiling while the
// edge is root; after dropping privileges the plain option is capped at that ceiling, and a
// refusal leaves the default, which only costs throughput.
constexpr int MAIN_SOCK_BUFFER_BYTES = 1 << 20;
// The batched path receives an order of magnitude faster (15 Gbit/s and more on a fast underlay),
// where 1 MB is about a millisecond: one long turn on the TAP side and the kernel drops what
// arrives, each drop a whole coalesced run of segments the host's TCP then resends. 4 MB (again
// doubled) holds about 4 ms at 16 Gbit/s. The queue only fills while the edge is the bottleneck,
// so the slower plain path keeps the smaller buffer.
constexpr int BATCHED_RCV_BUFFER_BYTES = 4 << 20;

// With lanes wanted and possible, queues 1 to n-1 of the multi-queue TAP device; eee->lanes is
// then how many lanes have a queue (one line says why there is only one).
void open_lane_queues(edge_context_t* eee, const dataplane_settings_t& dp) {
    eee->lanes = 1;
    const int wanted = dp.lanes;
    if (wanted <= 1) return;
    const char* why = lanes_refusal(eee);
    if (why == nullptr && dp.workers_given && dp.workers > 1) why = "RYX_WORKERS asks for workers";
    if (why == nullptr && !eee->device.multi_queue) why = "the TAP device has one queue";
    if (why != nullptr) {
        TRACE(TRACE_NORMAL, "One lane instead of %d: %s", wanted, why);
        return;
    }
    int n = 1;
    for (; n < wanted; ++n) {
        const int fd = tuntap_open_queue(&eee->device);
        if (fd < 0) break;
        eee->lane_tap[n] = fd;
    }
    eee->lanes = n;
    if (n < wanted) TRACE(TRACE_NORMAL, "%d lanes instead of %d: no more TAP queues", n, wanted);
}

// The main socket, and with lanes the rest of its port's group.
int open_main_socket(edge_context_t* eee, int port) {
    if (eee->lanes <= 1) return open_socket(port, 1);
    int fds[RYX_LANES_MAX];
    if (open_socket_group(port, 1, eee->lanes, fds) != 0) return -1;
    for (int i = 1; i < eee->lanes; ++i) eee->lane_sock[i] = fds[i];
    return fds[0];
}

void size_main_socket(int fd, bool batched) {
    const int rcv = batched ? BATCHED_RCV_BUFFER_BYTES : MAIN_SOCK_BUFFER_BYTES;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &rcv, sizeof(rcv)) != 0)
        (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof(rcv));
    const int bytes = MAIN_SOCK_BUFFER_BYTES;
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &bytes, sizeof(bytes)) != 0)
        (void)setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof(bytes));
}

extern "C" void on_stop_signal(int) {
    if (edge_service.stop_hook != nullptr) edge_service.stop_hook();
}

extern "C" void on_reload_signal(int) { reload_requested = 1; }

// A start-up that cannot work ends with one line on standard error naming the option and the
// reason. In daemon mode standard error is the pipe to the waiting parent, which prints it; the
// system log gets the same line.
void refuse_start(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void refuse_start(const char* fmt, ...) {
    char text[320];
    va_list va;
    va_start(va, fmt);
    vsnprintf(text, sizeof(text), fmt, va);
    va_end(va);
    edge_print_refusal(text);
    if (useSyslog) TRACE(TRACE_ERROR, "%s", text);
}

// Without -m the interface gets an address derived from this machine, the network namespace, the
// community and the interface name, so a restart keeps it; "-m random" leaves the choice to the
// kernel, as does a machine without a usable machine id.
// The key of the derived MAC and port: the machine id, mixed with the network namespace. Edges in
// separate namespaces of one machine (containers, tests) share the machine id; the namespace's
// inode keeps their addresses apart and is stable while it exists.
int machine_namespace_key(uint8_t key[16]) {
    if (edge_read_machine_key(EDGE_MACHINE_ID_PATH, key) != 0) return -1;
    struct stat ns {};
    if (stat("/proc/self/ns/net", &ns) == 0) {
        const auto ino = static_cast<uint64_t>(ns.st_ino);
        for (int i = 0; i < 8; ++i) key[i] ^= static_cast<uint8_t>(ino >> (8 * i));
    }
    return 0;
}

// Without -p the edge binds a port derived like the MAC: a restart (an upgrade, a reboot, systemctl
// restart) comes back on the socket its peers, and the NAT mapping in front of it, still use, so
// no peer keeps sending into a socket that no longer exists. Taken by something else, the edge
// falls back to a port the system picks (see edge_start).
void choose_default_port(const edge_context_t* eee, edge_settings* s) {
    s->derived_port = 0;
    if (s->local_port_given) return;
    uint8_t key[16];
    if (machine_namespace_key(key) != 0) return;
    s->derived_port = edge_derive_port(key, eee->community, s->device_name);
    explicit_bzero(key, sizeof(key));
}

void choose_device_mac(const edge_context_t* eee, edge_settings* s) {
    if (strcmp(s->device_mac, EDGE_RANDOM_MAC) == 0) {
        s->device_mac[0] = '\0';
        return;
    }
    if (s->device_mac[0] != '\0') return;
    uint8_t key[16];
    if (machine_namespace_key(key) != 0) {
        TRACE(TRACE_WARNING, "No usable %s: the interface gets a random MAC, new at every start",
              EDGE_MACHINE_ID_PATH);
        return;
    }
    uint8_t mac[6];
    edge_derive_mac(key, eee->community, s->device_name, mac);
    explicit_bzero(key, sizeof(key));
    snprintf(s->device_mac, sizeof(s->device_mac), "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3],
             mac[4], mac[5]);
    TRACE(TRACE_INFO, "MAC %s derived from the machine id, community and interface name", s->device_mac);
}

// The local control socket, made while the edge is still root (its directory is root's). The
// default one is a convenience: when it cannot be made the edge goes on with the UDP console alone.
// One asked for by name, or a group that does not exist, is an error.
int open_control_socket(edge_context_t* eee, const edge_settings* s) {
    const char* env = s->ctl_socket_env;
    if (env != nullptr && (strcmp(env, "off") == 0 || env[0] == '\0')) return 0;
    gid_t gid = static_cast<gid_t>(-1);
    if (const char* g = s->ctl_group_env; g != nullptr && g[0] != '\0') {
        char* end = nullptr;
        const unsigned long v = strtoul(g, &end, 10);
        if (g[0] >= '0' && g[0] <= '9' && *end == '\0') {
            gid = static_cast<gid_t>(v);
        } else if (const group* gr = getgrnam(g)) {
            gid = gr->gr_gid;
        } else {
            refuse_start("%s=%s: no such group", CONSOLE_GROUP_ENV, g);
            return -1;
        }
    }
    char path[CONSOLE_PATH_MAX];
    if (console_socket_path(s->mgmt_port, env, path, sizeof(path)) != 0) {
        refuse_start("%s: the path is longer than %zu characters", CONSOLE_SOCKET_ENV, CONSOLE_PATH_MAX - 1);
        return -1;
    }
    if (env == nullptr && mkdir(CONSOLE_SOCKET_DIR, 0755) != 0 && errno != EEXIST) {
        TRACE(TRACE_WARNING, "No control socket: cannot make %s: %s (the UDP console works as before)",
              CONSOLE_SOCKET_DIR, strerror(errno));
        return 0;
    }
    const int fd = console_socket_open(path, gid);
    if (fd < 0) {
        const int err = errno;
        if (env != nullptr) {
            refuse_start("%s=%s: cannot make the control socket: %s", CONSOLE_SOCKET_ENV, path, strerror(err));
            return -1;
        }
        TRACE(TRACE_WARNING, "No control socket at %s: %s%s (the UDP console works as before)", path, strerror(err),
              err == EADDRINUSE ? ", another edge answers there" : "");
        return 0;
    }
    eee->ctl_sock = fd;
    snprintf(eee->ctl_path, sizeof(eee->ctl_path), "%s", path);
    TRACE(TRACE_NORMAL, "Control socket %s (root%s%s)", path, gid != static_cast<gid_t>(-1) ? " and group " : " only",
          gid != static_cast<gid_t>(-1) ? (s->ctl_group_env) : "");
    return 0;
}

// Daemon mode: the parent stays until the child's start-up has succeeded or failed, so whoever
// started the edge gets the real exit status and the reason. Returns, in the child, the write end
// of the result pipe (also the child's standard error until start-up ends), or -1 when detaching
// failed. The parent never returns.
int detach_and_wait() {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return -1;
    const pid_t pid = fork();
    if (pid < 0) {
        close(p[0]);
        close(p[1]);
        return -1;
    }
    if (pid > 0) {
        close(p[1]);
        // The stop handlers only raise a flag the parent never reads; Ctrl-C must end the wait.
        signal(SIGINT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        char text[4096];
        size_t used = 0;
        for (;;) {
            const ssize_t n = read(p[0], text + used, sizeof(text) - 1 - used);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            used += static_cast<size_t>(n);
            if (used == sizeof(text) - 1) used = 0;   // an endless writer: keep only the latest text
        }
        close(p[0]);
        // A started child ends its report with a zero byte; anything else is a failed start.
        const bool started = used > 0 && text[used - 1] == '\0';
        if (started) --used;
        if (used > 0) (void)!write(STDERR_FILENO, text, used);
        if (started) _exit(0);
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        const int code = WIFEXITED(status) && WEXITSTATUS(status) != 0 ? WEXITSTATUS(status) : 1;
        if (used == 0) fprintf(stderr, "Error: the edge ended during start-up (status %d); see the system log\n", code);
        _exit(code);
    }
    close(p[0]);
    // A parent that is gone (killed while waiting) must not take the child with it on the next
    // write to the pipe; the default comes back once start-up is over.
    signal(SIGPIPE, SIG_IGN);
    if (setsid() < 0 || chdir("/") != 0) {
        close(p[1]);
        return -1;
    }
    const int null_fd = open("/dev/null", O_RDWR);
    if (null_fd < 0) {
        close(p[1]);
        return -1;
    }
    dup2(null_fd, STDIN_FILENO);
    dup2(null_fd, STDOUT_FILENO);
    dup2(p[1], STDERR_FILENO);
    if (null_fd > STDERR_FILENO) close(null_fd);
    return p[1];
}

// The child's start-up succeeded: release the waiting parent and put standard error to rest.
void report_started(int result_fd) {
    if (result_fd < 0) return;
    const char done = '\0';
    (void)!write(result_fd, &done, 1);
    const int null_fd = open("/dev/null", O_WRONLY);
    if (null_fd >= 0) {
        dup2(null_fd, STDERR_FILENO);
        close(null_fd);
    }
    close(result_fd);
    signal(SIGPIPE, SIG_DFL);
}

// Groups first, then the user: once the user id is dropped the group can no longer be changed.
// Supplementary groups go too, or the process would keep root's group memberships.
int drop_privileges(int uid, int gid) {
    TRACE(TRACE_NORMAL, "Interface up. Dropping privileges to uid=%d, gid=%d", uid, gid);
    // A refusal ends the start-up; say which step, or the operator sees only the exit status.
    const char* step = nullptr;
    if (setgroups(0, nullptr) != 0) step = "setgroups";
    else if (setregid(static_cast<gid_t>(gid), static_cast<gid_t>(gid)) != 0) step = "setregid";
    else if (setreuid(static_cast<uid_t>(uid), static_cast<uid_t>(uid)) != 0) step = "setreuid";
    if (step == nullptr) return 0;
    const int err = errno;
    TRACE(TRACE_ERROR, "Unable to drop privileges: %s failed: %s", step, strerror(err));
    refuse_start("-u %d -g %d: cannot drop privileges: %s failed: %s", uid, gid, step, strerror(err));
    return -1;
}

// Steps from the key on to "edge started". Returns -1 on the first failure; the caller cleans up.
int edge_start(edge_context_t* eee, edge_settings* s) {
    if (s->encrypt_key == nullptr && eee->keyfile[0] == '\0') {
        TRACE(TRACE_WARNING, "Encryption is disabled in edge.");
        eee->encryption_disabled = 1;
    }

    // Regains root if the binary is setuid; failing is fine for an edge already running as root.
    const int setuid_rc = setuid(0);
    (void)setuid_rc;

    if (strcmp(s->ip_mode, "dhcp") == 0) {
        TRACE(TRACE_NORMAL, "Dynamic IP address assignment enabled.");
        eee->dhcp_mode = 1;
    } else {
        TRACE(TRACE_NORMAL, "ip_mode='%s'", s->ip_mode);
    }

    eee->device.want_offloads = s->dataplane.plain_path ? 0 : 1;
    eee->device.want_queues = s->dataplane.lanes > 1 ? s->dataplane.lanes : 0;
    if (tuntap_open(&eee->device, s->device_name, s->ip_mode, s->ip_addr_str, s->netmask, s->device_mac,
                    s->mtu) < 0) {
        const int err = errno;
        // tuntap_open has closed its own descriptor already; make sure shutdown does not close it again.
        eee->device.fd = -1;
        refuse_start("-d %s: %s", s->device_name, tuntap_open_failure(err, s->device_name));
        return -1;
    }
    if (s->ip6_addr_str[0] != '\0') {
        if (if_add_ipv6(eee->device.dev_name, s->ip6_addr_str) != 0) {
            refuse_start("-a %s: cannot set the IPv6 address on %s: %s", s->ip6_addr_str, eee->device.dev_name,
                         strerror(errno));
            return -1;
        }
        TRACE(TRACE_NORMAL, "Interface %s: IPv6 address %s", eee->device.dev_name, s->ip6_addr_str);
    }

    if (s->encrypt_key != nullptr) {
        const size_t key_len = strlen(s->encrypt_key);
        const int rc = transop_twofish_setup(&eee->transops[1], 0, reinterpret_cast<const uint8_t*>(s->encrypt_key),
                                             static_cast<uint32_t>(key_len));
        // The key text is of no further use; wipe it before anything else can fail.
        edge_settings_release(s);
        if (rc != 0) {
            fprintf(stderr, "Error: twofish setup failed.\n");
            return -1;
        }
    } else if (eee->keyfile[0] != '\0') {
        if (load_keyschedule(eee) != 0) {
            fprintf(stderr, "Error: keyschedule setup failed.\n");
            return -1;
        }
    }
    // A member identity (RYX_IDENTITY), read with the other keys before privileges go.
    if (identity_edge_setup(eee) != 0) return -1;
    // The lanes' TAP queues, while attaching one is still allowed.
    open_lane_queues(eee, s->dataplane);

    if (open_control_socket(eee, s) != 0) return -1;

    // Dropped only now that the keys are read: a key file kept for root alone then works with
    // -u/-g. A later reload reads the file as the dropped user and group.
    if ((s->uid != 0 || s->gid != 0) && drop_privileges(s->uid, s->gid) != 0) return -1;

    if (s->local_port > 0) TRACE(TRACE_NORMAL, "Binding to local port %d", s->local_port);

    if (s->derived_port != 0) {
        eee->main_sock = open_main_socket(eee, s->derived_port);
        if (eee->main_sock >= 0) {
            TRACE(TRACE_NORMAL, "Bound to local port %d (derived from the machine id, community and interface; "
                  "-p sets another)", s->derived_port);
        } else {
            TRACE(TRACE_WARNING, "Local port %d (derived) cannot be bound: %s; using a port the system picks, "
                  "new at every start", s->derived_port, strerror(errno));
        }
    }
    if (eee->main_sock < 0) eee->main_sock = open_main_socket(eee, s->local_port);
    if (eee->main_sock < 0) {
        const int err = errno;
        TRACE(TRACE_ERROR, "Failed to bind main UDP port %u", static_cast<unsigned>(s->local_port));
        refuse_start("-p %d: cannot bind the main UDP port: %s", s->local_port, strerror(err));
        return -1;
    }
    size_main_socket(eee->main_sock, !s->dataplane.plain_path);
    for (int i = 1; i < eee->lanes; ++i) size_main_socket(eee->lane_sock[i], true);

    if (eee->local_ip_enabled && apply_local_ip(eee) != 0) {
        TRACE(TRACE_ERROR, "set localip failed");
        refuse_start("-L %s: the local address cannot be used", eee->local_ip_str);
        return -1;
    }

    eee->mgmt_sock = open_socket(s->mgmt_port, 0);
    if (eee->mgmt_sock < 0) {
        const int err = errno;
        TRACE(TRACE_ERROR, "Failed to bind management UDP port %u", static_cast<unsigned>(s->mgmt_port));
        refuse_start("-t %d: cannot bind the console port 127.0.0.1:%d: %s%s", s->mgmt_port, s->mgmt_port,
                     strerror(err), err == EADDRINUSE ? " (another edge on this port?)" : "");
        return -1;
    }
    return 0;
}

}  // namespace

int SCM_Start(scm_service_t* svc, int argc, char* argv[]) {
    svc->state = 1;
    if (svc->init_hook != nullptr && svc->init_hook(argc, argv) != 0) return -1;
    // The main routine's failure is passed on (main turns it into exit status 1): a service
    // manager has to be able to tell a failed start-up from an orderly stop.
    return svc->main_hook(argc, argv) != 0 ? -1 : 0;
}

int edge_stop_hook() {
    keep_running = 0;
    return 0;
}

void edge_install_signals() {
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sigemptyset(&sa.sa_mask);
    // No SA_RESTART: select must return at once so the loop sees the flag on this turn.
    sa.sa_flags = 0;
    sa.sa_handler = on_stop_signal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sa.sa_handler = on_reload_signal;
    sigaction(SIGHUP, &sa, nullptr);
}

int edge_take_reload_request() {
    if (reload_requested == 0) return 0;
    reload_requested = 0;
    return 1;
}

void edge_print_refusal(const char* text) {
    // Under systemd standard error is often the journal: the prefix files the line as an error.
    fprintf(stderr, "%sError: %s\n", trace_is_journal(STDERR_FILENO) ? "<3>" : "", text);
    fflush(stderr);
}

int edge_notify(const char* state) { return service_notify(state); }

int edge_status_text(const edge_context_t* eee, time_t now, char* buf, size_t size) {
    if (eee->supernode_count == 0) {
        snprintf(buf, size, "no supernode configured (-l)");
        return 1;
    }
    const uint32_t idx = eee->supernode_idx < RYX_EDGE_NUM_SUPERNODES ? eee->supernode_idx : 0;
    // An acknowledged registration (or relayed traffic) within three registration intervals: the
    // supernode still knows this edge. Older than that, the edge is only trying.
    const bool registered = eee->last_super != 0 && now - eee->last_super <= 3 * static_cast<time_t>(eee->holepunch_interval);
    snprintf(buf, size, "%s supernode %s", registered ? "registered with" : "registering with",
             eee->supernode_list[idx]);
    return 2 + static_cast<int>(idx) * 2 + (registered ? 1 : 0);
}

void edge_report_status(const edge_context_t* eee, edge_loop_state* ls, time_t now) {
    char text[96];
    const int code = edge_status_text(eee, now, text, sizeof(text));
    if (code == ls->status_shown) return;
    ls->status_shown = code;
    char line[sizeof(text) + 8];
    snprintf(line, sizeof(line), "STATUS=%s", text);
    (void)edge_notify(line);
}

void edge_init(edge_context_t* eee) {
    *eee = edge_context_t{};
    eee->start_time = ryx_now();

    const int rc_null = transop_null_init(&eee->transops[0]);
    const int rc_tf = transop_twofish_init(&eee->transops[1]);
    const int rc_aes = transop_aes_init(&eee->transops[2]);
    const int rc_gcm = transop_gcm_init(&eee->transops[TRANSOP_SLOT_GCM]);

    eee->run_as_daemon = 1;
    eee->main_sock = -1;
    eee->lanes = 1;
    for (int i = 0; i < RYX_LANES_MAX; ++i) eee->lane_sock[i] = eee->lane_tap[i] = -1;
    eee->mgmt_sock = -1;
    eee->ctl_sock = -1;
    eee->device.fd = -1;   // nothing open yet: shutdown and select skip it until tuntap_open succeeds
    eee->drop_multicast = 1;
    eee->tx_transop_idx = 0;
    eee->reresolve_supernode = 0;
    eee->encryption_disabled = 0;
    eee->dhcp_mode = 0;
    eee->forward_routed = 0;
    eee->local_ip_enabled = 0;

    sglib_hashed_peer_info_t_init(&eee->known_peers);
    sglib_hashed_peer_info_t_init(&eee->pending_peers);

    eee->holepunch_interval = HOLEPUNCH_DEFAULT;
    eee->super_attempts = REGISTER_SUPER_ATTEMPTS;
    eee->last_register_super = 0;
    eee->last_p2p = 0;
    eee->last_super = 0;
    eee->last_purge = 0;
    eee->p2p_tx.window_bytes = eee->p2p_rx.window_bytes = 0;
    eee->super_tx.window_bytes = eee->super_rx.window_bytes = 0;

    // An edge without its cipher slot would send frames it cannot protect; stop instead.
    if (rc_null != 0 || rc_tf != 0 || rc_aes != 0 || rc_gcm != 0) {
        TRACE(TRACE_ERROR, "Failed to initialise the transforms (null %d, twofish %d, aes %d, gcm %d)", rc_null,
              rc_tf, rc_aes, rc_gcm);
        TRACE(TRACE_ERROR, "Failed in edge_init");
        exit(1);
    }
}

void edge_shutdown(edge_context_t* eee) {
    for (int i = 1; i < RYX_LANES_MAX; ++i) {
        if (eee->lane_sock[i] >= 0) close(eee->lane_sock[i]);
        if (eee->lane_tap[i] >= 0) close(eee->lane_tap[i]);
        eee->lane_sock[i] = eee->lane_tap[i] = -1;
    }
    eee->lanes = 1;
    if (eee->main_sock >= 0) close(eee->main_sock);
    eee->main_sock = -1;
    if (eee->device.fd >= 0) tuntap_close(&eee->device);
    eee->device.fd = -1;
    if (eee->mgmt_sock >= 0) close(eee->mgmt_sock);
    eee->mgmt_sock = -1;
    if (eee->ctl_path[0] != '\0') {
        if (eee->ctl_sock >= 0) close(eee->ctl_sock);
        // After a privilege drop this may be refused; the next start replaces the stale file.
        (void)unlink(eee->ctl_path);
        eee->ctl_path[0] = '\0';
    }
    eee->ctl_sock = -1;

    registration_shutdown(eee);
    clear_hashed_peer_info_t_list(&eee->pending_peers);
    clear_hashed_peer_info_t_list(&eee->known_peers);

    for (const int slot : {1, 0, 2, 3, int(TRANSOP_SLOT_IDENTITY)}) {
        transop_t* op = &eee->transops[slot];
        if (op->deinit != nullptr) op->deinit(op);
    }
}

int edge_main(int argc, char* argv[]) {
    edge_context_t eee;
    edge_settings settings;

    edge_init(&eee);
    edge_settings_defaults(&settings);
    settings.dataplane = dataplane_settings_read();
    eee.supernode_sock.family = AF_RYX_INET;
    eee.supernode_sock.port = 0;
    memset(eee.supernode_sock.addr, 0, sizeof(eee.supernode_sock.addr));

    char* line = edge_flatten_args(argc, argv);
    edge_hide_key_args(argc, argv);
    char** args = nullptr;
    const int arg_count = edge_split_args(line, &args);
    edge_parse_args(&eee, &settings, arg_count, args);

    if (settings.dataplane.lanes < 0 && settings.refusal[0] == '\0')
        snprintf(settings.refusal, sizeof(settings.refusal), "%s", LANES_SETTING_ERROR);
    // Checked before detaching, so the message and the usage text still reach the terminal.
    if (settings.refusal[0] != '\0') {
        edge_print_refusal(settings.refusal);
        exit(1);
    }
    if (edge_check_required(&eee, &settings) != 0) {
        char missing[64];
        snprintf(missing, sizeof(missing), "missing %s", edge_missing_option(&eee, &settings));
        edge_print_refusal(missing);
        edge_print_usage(stdout);
        fflush(stdout);
        exit(1);
    }

    edge_install_signals();

    int result_fd = -1;
    if (eee.run_as_daemon) {
        useSyslog = 1;
        fflush(stdout);
        result_fd = detach_and_wait();
        if (result_fd < 0) {
            TRACE(TRACE_ERROR, "Failed to become daemon.");
            exit(251);
        }
    }

    TRACE(TRACE_NORMAL, "Starting ryx edge %s %s", RYX_VERSION, RYX_BUILDDATE);
    for (unsigned i = 0; i < RYX_EDGE_NUM_SUPERNODES; ++i)
        TRACE(TRACE_NORMAL, "supernode %u => %s\n", i, eee.supernode_list[i]);

    resolve_supernode(&eee.supernode_sock, eee.supernode_list[eee.supernode_idx]);

    edge_free_args(arg_count, args);
    args = nullptr;

    choose_device_mac(&eee, &settings);
    choose_default_port(&eee, &settings);
    if (edge_start(&eee, &settings) != 0) {
        edge_settings_release(&settings);
        edge_shutdown(&eee);
        return -1;   // the result pipe closes with the process: the parent reports a failure
    }

    char metrics_why[256];
    if (edge_metrics_start(&eee, settings.metrics_env, metrics_why, sizeof(metrics_why)) != 0) {
        refuse_start("%s", metrics_why);
        edge_settings_release(&settings);
        edge_shutdown(&eee);
        return -1;
    }
    edge_metrics_tick(&eee, ryx_now());

    TRACE(TRACE_NORMAL, "edge started");
    edge_notify("READY=1");
    report_started(result_fd);

    update_supernode_reg(&eee, ryx_now());

    run_loop(&eee, settings.dataplane);

    edge_notify("STOPPING=1");
    edge_metrics_stop(&eee);
    edge_shutdown(&eee);
    return 0;
}
