// The supernode program: command line, its two sockets (the relay socket on all addresses, the
// console on loopback), the select loop and the orderly stop on SIGTERM/SIGINT. The protocol work
// is the receive path's; the relay socket's batched I/O is sn_io's; this unit ties them together.
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <netinet/in.h>
#include <string>
#include <vector>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/clock.h"
#include "host/service.h"
#include "host/sockets.h"
#include "host/trace.h"
#include "host/unique_fd.h"
#include "supernode/sn_cluster.h"
#include "supernode/sn_io.h"
#include "supernode/sn_metrics.h"
#include "supernode/supernode.h"

static constexpr char TRACE_UNIT[] = "supernode";

namespace {

volatile sig_atomic_t sn_keep_running = 1;

void on_stop_signal(int) { sn_keep_running = 0; }

struct option_desc {
    char letter;
    const char* arg;   // null for a flag
    const char* text;
};

// One table gives both the usage text and the getopt string.
constexpr option_desc OPTIONS[] = {
    {'l', "<port>", "UDP port to listen on, on all addresses of both IP families (required)"},
    {'f', nullptr, "Stay in the foreground and log to standard output"},
    {'v', nullptr, "More verbose; repeat as required"},
    {'t', "<port>", "Console UDP port on 127.0.0.1 (default 5645)"},
    {'m', "<count>", "Most edges registered at once (default 4096)"},
    {'h', nullptr, "This help"},
};

// Several supernodes sharing a registry: long options only, all taking a value.
enum : int { OPT_REGISTRY = 256, OPT_NAME, OPT_CLUSTER_ADDRESS, OPT_SECRET_FILE, OPT_PASSWORD_FILE, OPT_METRICS };

struct long_option_desc {
    int id;
    const char* name;
    const char* arg;
    const char* text;
};

constexpr long_option_desc CLUSTER_OPTIONS[] = {
    {OPT_REGISTRY, "registry", "redis://HOST:PORT[/DB]", "Share edges with other supernodes through this Redis"},
    {OPT_NAME, "name", "<id>", "This supernode's name in the cluster (with --registry)"},
    {OPT_CLUSTER_ADDRESS, "cluster-address", "<ip:port>", "Where the other supernodes reach this one"},
    {OPT_SECRET_FILE, "cluster-secret-file", "<file>", "Shared cluster secret (else $RYX_CLUSTER_SECRET)"},
    {OPT_PASSWORD_FILE, "registry-password-file", "<file>", "Redis password (else $RYX_REGISTRY_PASSWORD)"},
};

constexpr long_option_desc MONITOR_OPTIONS[] = {
    {OPT_METRICS, "metrics", "<ip:port>", "Prometheus metrics on http://IP:PORT/metrics (off by default)"},
};

void usage(FILE* to) {
    fprintf(to, "supernode - ryx VPN rendezvous and relay server\n\n");
    fprintf(to, "supernode -l <port> [-f] [-v] [-t <mgmt port>] [-m <count>] [-h]\n");
    for (const option_desc& o : OPTIONS) {
        char left[32];
        snprintf(left, sizeof(left), "-%c %s", o.letter, o.arg ? o.arg : "");
        fprintf(to, "%-16s | %s\n", left, o.text);
    }
    fprintf(to, "\nSeveral supernodes as one service:\n");
    for (const long_option_desc& o : CLUSTER_OPTIONS) {
        char left[64];
        snprintf(left, sizeof(left), "--%s %s", o.name, o.arg);
        fprintf(to, "%-40s | %s\n", left, o.text);
    }
    fprintf(to, "\nMonitoring:\n");
    for (const long_option_desc& o : MONITOR_OPTIONS) {
        char left[64];
        snprintf(left, sizeof(left), "--%s %s", o.name, o.arg);
        fprintf(to, "%-40s | %s\n", left, o.text);
    }
}

std::vector<option> long_options() {
    std::vector<option> v;
    for (const long_option_desc& o : CLUSTER_OPTIONS) v.push_back(option{o.name, required_argument, nullptr, o.id});
    for (const long_option_desc& o : MONITOR_OPTIONS) v.push_back(option{o.name, required_argument, nullptr, o.id});
    v.push_back(option{nullptr, 0, nullptr, 0});
    return v;
}

// A secret or password: the file's first line, else the environment variable. Empty when neither.
[[nodiscard]] int read_secret(const char* file, const char* env, std::string* out, const char* what) {
    out->clear();
    if (file == nullptr) {
        const char* v = getenv(env);
        if (v != nullptr) *out = v;
        return 0;
    }
    unique_fd fd(open(file, O_RDONLY | O_CLOEXEC));
    struct stat st{};
    if (fd.get() < 0 || fstat(fd.get(), &st) != 0) {
        fprintf(stderr, "supernode: cannot read the %s file '%s': %s\n", what, file, strerror(errno));
        return -1;
    }
    if ((st.st_mode & 077) != 0)
        fprintf(stderr, "supernode: warning: the %s file '%s' is readable by others\n", what, file);
    char buf[SN_SECRET_MAX + 2];
    const ssize_t n = read(fd.get(), buf, sizeof(buf));
    if (n < 0) {
        fprintf(stderr, "supernode: cannot read the %s file '%s': %s\n", what, file, strerror(errno));
        return -1;
    }
    out->assign(buf, static_cast<size_t>(n));
    explicit_bzero(buf, sizeof(buf));
    const size_t eol = out->find_first_of("\r\n");
    if (eol != std::string::npos) out->resize(eol);
    return 0;
}

std::string getopt_string() {
    std::string s;
    for (const option_desc& o : OPTIONS) {
        s += o.letter;
        if (o.arg) s += ':';
    }
    return s;
}

int parse_port(const char* text) {
    char* end = nullptr;
    errno = 0;
    const long v = strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < 1 || v > 65535) return -1;
    return static_cast<int>(v);
}

// Edge cap: past a few million the table's memory, not this number, is the limit.
constexpr long SN_MAX_EDGES_LIMIT = 1L << 24;

long parse_count(const char* text) {
    char* end = nullptr;
    errno = 0;
    const long v = strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < 1 || v > SN_MAX_EDGES_LIMIT) return -1;
    return v;
}

// Both sockets come from the host layer, as the edge's do: the relay socket on every address of
// both families (an IPv6 socket with IPv4 allowed in, whose IPv4 senders come back from
// sock_from_sockaddr as the plain IPv4 records an IPv4-only supernode would have made; IPv4 alone on
// a host without IPv6), the console on 127.0.0.1. Neither shares its port: two supernodes on one
// port would each get an arbitrary share of the traffic, so a port in use is an error.
[[nodiscard]] int open_exclusive_socket(int port, bool any) { return open_socket(port, any ? 1 : 0); }

void read_mgmt(sn_state_t* sn, int fd, time_t now) {
    char cmd[512];
    sockaddr_in sa{};
    socklen_t salen = sizeof(sa);
    const ssize_t n = recvfrom(fd, cmd, sizeof(cmd) - 1, 0, reinterpret_cast<sockaddr*>(&sa), &salen);
    if (n < 0) {
        if (errno != EINTR && errno != EAGAIN) TRACE(TRACE_ERROR, "mgmt recvfrom failed with %s", strerror(errno));
        return;
    }
    cmd[n] = '\0';
    cmd[strcspn(cmd, "\r\n")] = '\0';
    const sockaddr* to = reinterpret_cast<const sockaddr*>(&sa);
    static char reply[2048];
    if (strcmp(cmd, "edges") == 0) {
        const size_t hdr = static_cast<size_t>(snprintf(reply, sizeof(reply), "> registered edges:\n"));
        sendto(fd, reply, hdr, 0, to, salen);
        unsigned number = 0;
        for (const auto& [key, e] : sn->table.edges) {
            if (now - e.last_seen > e.lifetime) continue;
            const size_t len = sn_edge_line(&e, ++number, now, reply, sizeof(reply));
            sendto(fd, reply, len, 0, to, salen);
        }
        return;
    }
    // Any other text, as before, asks for the statistics text.
    const size_t len = strcmp(cmd, "json") == 0 ? sn_stats_json(sn, now, reply, sizeof(reply))
                                                : sn_stats_text(sn, now, reply, sizeof(reply));
    sendto(fd, reply, len, 0, to, salen);
}

}  // namespace

int main(int argc, char* argv[]) {
    int port = -1;
    int mgmt_port = SN_DEFAULT_MGMT_PORT;
    bool foreground = false;
    const char* registry_url = nullptr;
    const char* cluster_name = nullptr;
    const char* cluster_address = nullptr;
    const char* secret_file = nullptr;
    const char* password_file = nullptr;
    const char* metrics_at = nullptr;
    long max_edges = static_cast<long>(SN_MAX_EDGES);
    const std::string optstring = getopt_string();
    const std::vector<option> longopts = long_options();
    int c;
    while ((c = getopt_long(argc, argv, optstring.c_str(), longopts.data(), nullptr)) != -1) {
        switch (c) {
        case OPT_REGISTRY: registry_url = optarg; break;
        case OPT_NAME: cluster_name = optarg; break;
        case OPT_CLUSTER_ADDRESS: cluster_address = optarg; break;
        case OPT_SECRET_FILE: secret_file = optarg; break;
        case OPT_PASSWORD_FILE: password_file = optarg; break;
        case OPT_METRICS: metrics_at = optarg; break;
        case 'l':
            port = parse_port(optarg);
            if (port < 0) {
                fprintf(stderr, "supernode: bad port '%s' for -l\n", optarg);
                return 1;
            }
            break;
        case 't':
            mgmt_port = parse_port(optarg);
            if (mgmt_port < 0) {
                fprintf(stderr, "supernode: bad port '%s' for -t\n", optarg);
                return 1;
            }
            break;
        case 'm':
            max_edges = parse_count(optarg);
            if (max_edges < 0) {
                fprintf(stderr, "supernode: bad count '%s' for -m (1 to %ld)\n", optarg, SN_MAX_EDGES_LIMIT);
                return 1;
            }
            break;
        case 'f': foreground = true; break;
        case 'v': ++traceLevel; break;
        case 'h': usage(stdout); return 0;
        default: usage(stderr); return 1;
        }
    }
    if (port < 0) {
        usage(stderr);
        return 1;
    }
    if (optind < argc) {
        fprintf(stderr, "supernode: unexpected argument '%s'\n", argv[optind]);
        return 1;
    }

    // The cluster settings are checked completely before anything is bound or started.
    static sn_cluster_t cluster;
    std::string secret, password;
    if (registry_url == nullptr) {
        if (cluster_name || cluster_address || secret_file || password_file) {
            fprintf(stderr, "supernode: --name, --cluster-address and the secret files need --registry\n");
            return 1;
        }
    } else {
        std::string h, u;
        int p = 0, db = 0;
        ryx_sock_t self{};
        if (sn_registry_parse_url(registry_url, &h, &p, &u, &db) < 0) {
            fprintf(stderr, "supernode: bad --registry '%s' (want redis://HOST:PORT[/DB] or unix:/PATH)\n",
                    registry_url);
            return 1;
        }
        if (cluster_name == nullptr || !sn_cluster_name_ok(cluster_name)) {
            fprintf(stderr, "supernode: --registry needs --name of 1..%zu letters, digits, '.', '_' or '-'\n",
                    SN_NAME_MAX);
            return 1;
        }
        if (cluster_address == nullptr || sn_cluster_parse_sock(&self, cluster_address) < 0) {
            fprintf(stderr, "supernode: --registry needs --cluster-address IP:PORT (or [IPv6]:PORT)\n");
            return 1;
        }
        if (read_secret(secret_file, "RYX_CLUSTER_SECRET", &secret, "cluster secret") < 0 ||
            read_secret(password_file, "RYX_REGISTRY_PASSWORD", &password, "registry password") < 0)
            return 1;
        if (secret.size() < 16 || secret.size() > SN_SECRET_MAX) {
            fprintf(stderr, "supernode: the cluster secret must be 16..%zu bytes (--cluster-secret-file or "
                            "$RYX_CLUSTER_SECRET)\n", SN_SECRET_MAX);
            return 1;
        }
        if (sn_cluster_init(&cluster, cluster_name, &self, reinterpret_cast<const uint8_t*>(secret.data()),
                            secret.size()) < 0)
            return 1;
        explicit_bzero(secret.data(), secret.size());
    }

    // Both sockets are bound before detaching, so a port in use is reported to whoever started us.
    int main_fd = open_exclusive_socket(port, true);
    if (main_fd < 0) {
        TRACE(TRACE_ERROR, "Failed to bind main UDP port %d", port);
        return 1;
    }
    sn_io_tune_socket(main_fd, SN_SOCK_BUFFER_BYTES);
    int mgmt_fd = open_exclusive_socket(mgmt_port, false);
    if (mgmt_fd < 0) {
        TRACE(TRACE_ERROR, "Failed to bind management UDP port %d", mgmt_port);
        close(main_fd);
        return 1;
    }
    if (!foreground) {
        useSyslog = 1;
        if (daemon(0, 0) != 0) {
            TRACE(TRACE_ERROR, "Failed to become daemon.");
            return 1;
        }
    }

    // The stop signals stay blocked except inside pselect, so a signal can never slip in between
    // the flag test and the wait.
    struct sigaction act{};
    act.sa_handler = on_stop_signal;
    sigemptyset(&act.sa_mask);
    sigaction(SIGTERM, &act, nullptr);
    sigaction(SIGINT, &act, nullptr);
    signal(SIGPIPE, SIG_IGN);
    sigset_t stop_set, wait_mask;
    sigemptyset(&stop_set);
    sigaddset(&stop_set, SIGTERM);
    sigaddset(&stop_set, SIGINT);
    sigprocmask(SIG_BLOCK, &stop_set, &wait_mask);
    sigdelset(&wait_mask, SIGTERM);
    sigdelset(&wait_mask, SIGINT);

    static sn_state_t sn;
    static sn_send_batch_t send_batch;
    static sn_recv_batch_t recv_batch;
    if (sn_io_init(main_fd, true, &recv_batch, &send_batch) != 0) {
        TRACE(TRACE_ERROR, "Could not set up the relay socket's batches");
        return 1;
    }
    sn_init(&sn, ryx_now(), sn_batch_send, &send_batch);
    sn.table.max_edges = static_cast<size_t>(max_edges);
    TRACE(TRACE_NORMAL, "supernode started on UDP port %d, console on 127.0.0.1:%d", port, mgmt_port);
    sn_registry_t* registry = nullptr;
    if (registry_url != nullptr) {
        sn.cluster = &cluster;
        registry = sn_registry_open(&sn, registry_url, password.c_str());
        explicit_bzero(password.data(), password.size());
        if (registry == nullptr) return 1;
        TRACE(TRACE_NORMAL, "cluster member '%s' at %s, registry %s", cluster_name, cluster_address, registry_url);
    }
    if (metrics_at != nullptr) {
        char why[256];
        if (sn_metrics_start(metrics_at, why, sizeof(why)) != 0) {
            TRACE(TRACE_ERROR, "%s", why);
            return 1;
        }
        sn_metrics_tick(&sn, ryx_now());
    }
    (void)service_notify("READY=1");

    while (sn_keep_running) {
        fd_set rd, wr;
        FD_ZERO(&rd);
        FD_ZERO(&wr);
        FD_SET(main_fd, &rd);
        FD_SET(mgmt_fd, &rd);
        int maxfd = main_fd > mgmt_fd ? main_fd : mgmt_fd;
        if (registry != nullptr) sn_registry_fdset(registry, &rd, &wr, &maxfd);
        // The registry's timers (reconnect, re-announce) want a turn every second.
        // So do the metrics, republished once a second while they are served.
        timespec timeout{registry != nullptr || metrics_at != nullptr ? SN_CLUSTER_TICK : SN_SELECT_TIMEOUT, 0};
        const int ready = pselect(maxfd + 1, &rd, &wr, nullptr, &timeout, &wait_mask);
        const time_t now = ryx_now();
        if (ready > 0) {
            if (FD_ISSET(main_fd, &rd)) sn_io_receive_turn(&sn, main_fd, &recv_batch, &send_batch, now);
            if (FD_ISSET(mgmt_fd, &rd)) read_mgmt(&sn, mgmt_fd, now);
            if (registry != nullptr) {
                sn_registry_io(registry, &rd, &wr);   // answers from the registry leave at once
                sn_send_batch_flush(&send_batch);
            }
        }
        if (registry != nullptr) sn_registry_tick(registry, now);
        if (now - sn.last_purge > SN_PURGE_PERIOD) sn_purge(&sn, now);
        sn_metrics_tick(&sn, now);
        // Whatever a timer sent through the hook leaves now, not with the next receive batch.
        sn_send_batch_flush(&send_batch);
    }

    (void)service_notify("STOPPING=1");
    sn_metrics_stop();
    TRACE(TRACE_NORMAL, "supernode stopping: %zu edges registered", sn.table.edges.size());
    sn_registry_close(registry);
    close(main_fd);
    close(mgmt_fd);
    return 0;
}
