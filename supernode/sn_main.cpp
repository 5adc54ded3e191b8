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
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <string>
#include <thread>
#include <vector>
#include <sys/eventfd.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/clock.h"
#include "host/service.h"
#include "host/sockets.h"
#include "host/trace.h"
#include "host/unique_fd.h"
#include "supernode/sn_admission.h"
#include "supernode/sn_cluster.h"
#include "supernode/sn_io.h"
#include "supernode/sn_metrics.h"
#include "supernode/supernode.h"

static constexpr char TRACE_UNIT[] = "supernode";

namespace {

volatile sig_atomic_t sn_keep_running = 1;

volatile sig_atomic_t sn_reload_wanted = 0;

void on_stop_signal(int) { sn_keep_running = 0; }
void on_reload_signal(int) { sn_reload_wanted = 1; }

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
    {'T', "<count>", "Threads receiving and answering (default: one per CPU it may use)"},
    {'h', nullptr, "This help"},
};

// Several supernodes sharing a registry: long options only, all taking a value.
enum : int { OPT_REGISTRY = 256, OPT_NAME, OPT_CLUSTER_ADDRESS, OPT_SECRET_FILE, OPT_PASSWORD_FILE, OPT_METRICS,
             OPT_CA, OPT_BLOCKLIST };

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

constexpr long_option_desc IDENTITY_OPTIONS[] = {
    {OPT_CA, "ca", "<file>", "A community's CA certificate: it registers certified edges only (repeatable)"},
    {OPT_BLOCKLIST, "blocklist", "<file>", "A CA's signed blocklist; read again on SIGHUP or 'reload' (repeatable)"},
};

constexpr long_option_desc MONITOR_OPTIONS[] = {
    {OPT_METRICS, "metrics", "<ip:port>", "Prometheus metrics on http://IP:PORT/metrics (off by default)"},
};

void usage(FILE* to) {
    fprintf(to, "supernode - ryx VPN rendezvous and relay server\n\n");
    fprintf(to, "supernode -l <port> [-f] [-v] [-t <mgmt port>] [-m <count>] [-T <count>] [-h]\n");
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
    fprintf(to, "\nCommunities of certified edges:\n");
    for (const long_option_desc& o : IDENTITY_OPTIONS) {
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
    for (const long_option_desc& o : IDENTITY_OPTIONS) v.push_back(option{o.name, required_argument, nullptr, o.id});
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

// One thread's share of the supernode: its socket of the port's group, the communities the group
// steers to it, and its own batches and counters. The lock is taken for a whole receive turn by
// the thread and only otherwise by the console, so it is never contended on the datagram path.
struct sn_shard_t {
    sn_state_t sn;
    sn_send_batch_t send_batch;
    sn_recv_batch_t recv_batch;
    int fd = -1;
    std::mutex lock;
    std::thread thread;
    std::unique_ptr<sn_admission_t> admission;   // with --ca only; sn.admission points at it
    // A cluster member: this thread's own cluster state and registry connection, for the
    // communities steered to it. Driven by this thread alone.
    std::unique_ptr<sn_cluster_t> cluster;
    sn_registry_t* registry = nullptr;
};

constexpr unsigned SN_MAX_THREADS = 256;

// The members' liveness runs on this clock: milliseconds that never step back.
int64_t monotonic_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The CPUs this process may run on: the default thread count.
unsigned usable_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
    const int n = CPU_COUNT(&set);
    return n < 1 ? 1u : (static_cast<unsigned>(n) > SN_MAX_THREADS ? SN_MAX_THREADS : static_cast<unsigned>(n));
}

long parse_threads(const char* text) {
    char* end = nullptr;
    errno = 0;
    const long v = strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < 1 || v > static_cast<long>(SN_MAX_THREADS)) return -1;
    return v;
}

// The wait of a cluster member's loop: a second at most, less when an alive or a silence is due.
timespec cluster_wait(sn_cluster_t* cl) {
    cl->now_ms = monotonic_ms();
    const int64_t due = sn_cluster_due_in_ms(cl, ryx_now());
    if (due >= SN_CLUSTER_TICK * 1000) return timespec{SN_CLUSTER_TICK, 0};
    return timespec{static_cast<time_t>(due / 1000), static_cast<long>(due % 1000) * 1000000};
}

// Another shard of a cluster member: its receive turns, its registry connection and its cluster
// timers, until stop_fd becomes readable.
void shard_cluster_loop(sn_shard_t* s, int stop_fd) {
    for (;;) {
        fd_set rd, wr;
        FD_ZERO(&rd);
        FD_ZERO(&wr);
        FD_SET(s->fd, &rd);
        FD_SET(stop_fd, &rd);
        int maxfd = s->fd > stop_fd ? s->fd : stop_fd;
        sn_registry_fdset(s->registry, &rd, &wr, &maxfd);
        timespec timeout = cluster_wait(s->cluster.get());
        const int ready = pselect(maxfd + 1, &rd, &wr, nullptr, &timeout, nullptr);
        if (ready < 0 && errno != EINTR) {
            TRACE(TRACE_ERROR, "select failed with %s", strerror(errno));
            return;
        }
        if (ready > 0 && FD_ISSET(stop_fd, &rd)) return;
        const time_t now = ryx_now();
        s->cluster->now_ms = monotonic_ms();
        std::lock_guard<std::mutex> held(s->lock);
        if (ready > 0) {
            if (FD_ISSET(s->fd, &rd)) sn_io_receive_turn(&s->sn, s->fd, &s->recv_batch, &s->send_batch, now);
            sn_registry_io(s->registry, &rd, &wr);
            sn_send_batch_flush(&s->send_batch);
        }
        sn_registry_tick(s->registry, now);
        if (now - s->sn.last_purge > SN_PURGE_PERIOD) sn_purge(&s->sn, now);
        sn_send_batch_flush(&s->send_batch);
    }
}

// Receive turns and purges of one shard until stop_fd becomes readable; not the first shard,
// whose turns the main loop takes beside the console and the registry.
void shard_loop(sn_shard_t* s, int stop_fd) {
    if (s->registry != nullptr) {
        shard_cluster_loop(s, stop_fd);
        return;
    }
    pollfd fds[2] = {{s->fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    for (;;) {
        const int ready = poll(fds, 2, SN_SELECT_TIMEOUT * 1000);
        if (ready < 0 && errno != EINTR) {
            TRACE(TRACE_ERROR, "poll failed with %s", strerror(errno));
            return;
        }
        if (fds[1].revents != 0) return;
        const time_t now = ryx_now();
        std::lock_guard<std::mutex> held(s->lock);
        if (ready > 0 && fds[0].revents != 0)   // an error, too, is taken by the receive
            sn_io_receive_turn(&s->sn, s->fd, &s->recv_batch, &s->send_batch, now);
        if (now - s->sn.last_purge > SN_PURGE_PERIOD) sn_purge(&s->sn, now);
        sn_send_batch_flush(&s->send_batch);
    }
}

// Reads the CA and blocklist files again and gives every thread the new set (each under its lock):
// registrations of certificates now revoked end, and admitted edges get the newer lists. A file
// that no longer reads keeps the set as it was. 0, or -1 with the reason in why.
int reload_identities(std::vector<std::unique_ptr<sn_shard_t>>& shards, time_t now, char* why, size_t why_size) {
    sn_shard_t& first = *shards[0];
    if (first.admission == nullptr) {
        snprintf(why, why_size, "no --ca given: nothing to reload");
        return -1;
    }
    std::shared_ptr<const sn_ca_set_t> old;
    {
        std::lock_guard<std::mutex> held(first.lock);
        old = first.admission->set;
    }
    auto fresh = std::make_shared<sn_ca_set_t>();
    if (sn_ca_set_reload(*old, fresh.get(), why, why_size) != 0) return -1;
    const std::shared_ptr<const sn_ca_set_t> set = std::move(fresh);
    size_t ended = 0;
    for (auto& s : shards) {
        std::lock_guard<std::mutex> held(s->lock);
        ended += sn_admission_install(&s->sn, set, now);
    }
    TRACE(TRACE_NORMAL, "Identities reloaded: %zu registrations of revoked certificates ended", ended);
    return 0;
}

// The console sees every shard at once: all locks held, in order, while it reads; the replies
// leave after the locks are given back.
void read_mgmt(std::vector<std::unique_ptr<sn_shard_t>>& shards, int fd, time_t now, bool* reloaded) {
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
    if (strcmp(cmd, "reload") == 0) {
        char why[512];
        const int r = reload_identities(shards, now, why, sizeof(why));
        if (r != 0) TRACE(TRACE_ERROR, "reload: %s", why);
        *reloaded = r == 0;
        const int n2 = r == 0 ? snprintf(reply, sizeof(reply), "OK\n") : snprintf(reply, sizeof(reply), "ERROR: %s\n", why);
        sendto(fd, reply, static_cast<size_t>(n2) < sizeof(reply) ? static_cast<size_t>(n2) : sizeof(reply) - 1, 0, to, salen);
        return;
    }
    std::vector<std::string> lines;
    {
        std::vector<std::unique_lock<std::mutex>> held;
        std::vector<const sn_state_t*> states;
        for (auto& s : shards) {
            held.emplace_back(s->lock);
            states.push_back(&s->sn);
        }
        if (strcmp(cmd, "edges") == 0) {
            lines.emplace_back("> registered edges:\n");
            unsigned number = 0;
            for (const sn_state_t* sn : states)
                for (const auto& [key, e] : sn->table.edges) {
                    if (now - e.last_seen > e.lifetime) continue;
                    lines.emplace_back(reply, sn_edge_line(&e, ++number, now, reply, sizeof(reply)));
                }
        } else if (strcmp(cmd, "json") == 0) {
            lines.emplace_back(reply, sn_stats_json_sum(states.data(), states.size(), now, reply, sizeof(reply)));
        } else {
            // Any other text, as before, asks for the statistics text.
            lines.emplace_back(reply, sn_stats_text_sum(states.data(), states.size(), now, reply, sizeof(reply)));
        }
    }
    for (const std::string& l : lines) sendto(fd, l.data(), l.size(), 0, to, salen);
}

// The metrics of every thread's state, read under each thread's lock (as the console reads them).
// Once a second: the endpoint republishes no more often, and the locks are not taken per turn.
void publish_metrics(std::vector<std::unique_ptr<sn_shard_t>>& shards, time_t now) {
    static time_t published = 0;
    if (now == published) return;
    published = now;
    std::vector<std::unique_lock<std::mutex>> held;
    std::vector<const sn_state_t*> states;
    for (auto& s : shards) {
        held.emplace_back(s->lock);
        states.push_back(&s->sn);
    }
    sn_metrics_tick(states.data(), states.size(), now);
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
    long threads = 0;   // 0: not given
    std::vector<std::string> ca_paths, blocklist_paths;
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
        case OPT_CA: ca_paths.emplace_back(optarg); break;
        case OPT_BLOCKLIST: blocklist_paths.emplace_back(optarg); break;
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
        case 'T':
            threads = parse_threads(optarg);
            if (threads < 0) {
                fprintf(stderr, "supernode: bad count '%s' for -T (1 to %u)\n", optarg, SN_MAX_THREADS);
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

    // A cluster member runs on one thread unless told otherwise: each further thread keeps its own
    // registry connection.
    unsigned nthreads = threads > 0 ? static_cast<unsigned>(threads) : registry_url != nullptr ? 1u : usable_cpus();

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
    }

    // The CAs and lists are read before anything is bound: a bad file stops the start.
    std::shared_ptr<const sn_ca_set_t> ca_set;
    static sn_admission_keys_t admission_keys;
    if (!blocklist_paths.empty() && ca_paths.empty()) {
        fprintf(stderr, "supernode: --blocklist needs the --ca that signed it\n");
        return 1;
    }
    if (!ca_paths.empty()) {
        auto set = std::make_shared<sn_ca_set_t>();
        char why[512];
        if (sn_ca_set_load(set.get(), ca_paths, blocklist_paths, why, sizeof(why)) != 0) {
            fprintf(stderr, "supernode: %s\n", why);
            return 1;
        }
        if (sn_admission_keys_init(&admission_keys) != 0) {
            fprintf(stderr, "supernode: could not make the admission key\n");
            return 1;
        }
        ca_set = std::move(set);
    }

    // Both sockets are bound before detaching, so a port in use is reported to whoever started us.
    std::vector<int> relay_fds(nthreads, -1);
    if (nthreads > 1) {
        const int r = sn_io_open_group(port, nthreads, relay_fds.data());
        if (r == -2) {
            // Without steering a thread would see other threads' communities: one thread it is.
            TRACE(TRACE_WARNING, "Running on one thread instead of %u", nthreads);
            nthreads = 1;
            relay_fds.assign(1, -1);
        } else if (r != 0) {
            relay_fds.assign(nthreads, -1);
        }
    }
    if (nthreads == 1) relay_fds[0] = open_exclusive_socket(port, true);
    if (relay_fds[0] < 0) {
        TRACE(TRACE_ERROR, "Failed to bind main UDP port %d", port);
        return 1;
    }
    for (int fd : relay_fds) sn_io_tune_socket(fd, SN_SOCK_BUFFER_BYTES);
    const int main_fd = relay_fds[0];
    int mgmt_fd = open_exclusive_socket(mgmt_port, false);
    if (mgmt_fd < 0) {
        TRACE(TRACE_ERROR, "Failed to bind management UDP port %d", mgmt_port);
        for (int fd : relay_fds) close(fd);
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
    struct sigaction hup{};
    hup.sa_handler = on_reload_signal;
    sigemptyset(&hup.sa_mask);
    sigaction(SIGHUP, &hup, nullptr);
    signal(SIGPIPE, SIG_IGN);
    sigset_t stop_set, wait_mask;
    sigemptyset(&stop_set);
    sigaddset(&stop_set, SIGTERM);
    sigaddset(&stop_set, SIGINT);
    sigaddset(&stop_set, SIGHUP);
    sigprocmask(SIG_BLOCK, &stop_set, &wait_mask);
    sigdelset(&wait_mask, SIGTERM);
    sigdelset(&wait_mask, SIGINT);
    sigdelset(&wait_mask, SIGHUP);

    std::vector<std::unique_ptr<sn_shard_t>> shards;
    static std::atomic<size_t> held_edges{0};
    static std::atomic<size_t> pool_used{0};
    // Half the cap is shared among the threads, the other half split into each one's own places.
    const size_t own_places = static_cast<size_t>(max_edges) / (2 * nthreads);
    const time_t started = ryx_now();
    for (unsigned i = 0; i < nthreads; ++i) {
        auto s = std::make_unique<sn_shard_t>();
        s->fd = relay_fds[i];
        if (sn_io_init(s->fd, true, &s->recv_batch, &s->send_batch, i == 0) != 0) {
            TRACE(TRACE_ERROR, "Could not set up the relay socket's batches");
            return 1;
        }
        sn_init(&s->sn, started, sn_batch_send, &s->send_batch);
        s->sn.table.max_edges = static_cast<size_t>(max_edges);
        if (nthreads > 1) {
            s->sn.table.shared_size = &held_edges;
            s->sn.table.own_places = own_places;
            s->sn.table.pool_places = static_cast<size_t>(max_edges) - own_places * nthreads;
            s->sn.table.pool_used = &pool_used;
        }
        if (ca_set != nullptr) {
            s->admission = std::make_unique<sn_admission_t>();
            s->admission->keys = &admission_keys;
            s->admission->set = ca_set;
            s->sn.admission = s->admission.get();
        }
        shards.push_back(std::move(s));
    }
    sn_shard_t& first = *shards[0];
    sn_state_t& sn = first.sn;
    TRACE(TRACE_NORMAL, "supernode started on UDP port %d, console on 127.0.0.1:%d", port, mgmt_port);
    if (nthreads > 1) TRACE(TRACE_NORMAL, "%u threads, each serving its share of the communities", nthreads);
    // The other shards' threads inherit the blocked stop signals: only the main loop sees them.
    const int stop_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (nthreads > 1 && stop_fd < 0) {
        TRACE(TRACE_ERROR, "Could not make the threads' stop event [%s]", strerror(errno));
        return 1;
    }
    // Before the threads start: a refused endpoint ends the start with nothing left running.
    if (metrics_at != nullptr) {
        char why[256];
        if (sn_metrics_start(metrics_at, why, sizeof(why)) != 0) {
            TRACE(TRACE_ERROR, "%s", why);
            return 1;
        }
        publish_metrics(shards, ryx_now());
    }
    sn_registry_t* registry = nullptr;
    static sn_silence_t silence;
    if (registry_url != nullptr) {
        sn.cluster = &cluster;
        registry = sn_registry_open(&sn, registry_url, password.c_str());
        if (registry == nullptr) return 1;
        if (nthreads > 1) cluster.shared_silence = &silence;
        for (unsigned i = 1; i < nthreads; ++i) {
            sn_shard_t& s = *shards[i];
            s.cluster = std::make_unique<sn_cluster_t>();
            if (sn_cluster_init(s.cluster.get(), cluster_name, &cluster.self,
                                reinterpret_cast<const uint8_t*>(secret.data()), secret.size()) < 0)
                return 1;
            s.cluster->follower = true;
            s.cluster->shared_silence = &silence;
            s.sn.cluster = s.cluster.get();
            s.registry = sn_registry_open(&s.sn, registry_url, password.c_str());
            if (s.registry == nullptr) return 1;
        }
        explicit_bzero(password.data(), password.size());
        TRACE(TRACE_NORMAL, "cluster member '%s' at %s, registry %s", cluster_name, cluster_address, registry_url);
    }
    std::vector<sn_blocklist_sync_t> blocklist_syncs;
    if (ca_set != nullptr)
        for (const sn_ca_entry_t& e : ca_set->cas) blocklist_syncs.push_back(sn_blocklist_sync_t{&sn, e.fp});
    time_t blocklist_polled = 0;
    explicit_bzero(secret.data(), secret.size());
    for (unsigned i = 1; i < nthreads; ++i) shards[i]->thread = std::thread(shard_loop, shards[i].get(), stop_fd);
    (void)service_notify("READY=1");

    while (sn_keep_running) {
        fd_set rd, wr;
        FD_ZERO(&rd);
        FD_ZERO(&wr);
        FD_SET(main_fd, &rd);
        FD_SET(mgmt_fd, &rd);
        int maxfd = main_fd > mgmt_fd ? main_fd : mgmt_fd;
        if (registry != nullptr) sn_registry_fdset(registry, &rd, &wr, &maxfd);
        // The registry's timers (reconnect, re-announce) want a turn every second, the members'
        // alives and silences theirs when due. The metrics are republished once a second while
        // they are served.
        timespec timeout{registry != nullptr || metrics_at != nullptr ? SN_CLUSTER_TICK : SN_SELECT_TIMEOUT, 0};
        if (registry != nullptr) timeout = cluster_wait(&cluster);
        const int ready = pselect(maxfd + 1, &rd, &wr, nullptr, &timeout, &wait_mask);
        const time_t now = ryx_now();
        if (registry != nullptr) cluster.now_ms = monotonic_ms();
        if (sn_reload_wanted) {
            sn_reload_wanted = 0;
            char why[512];
            if (reload_identities(shards, now, why, sizeof(why)) != 0)
                TRACE(TRACE_ERROR, "SIGHUP: %s", why);
            else
                blocklist_polled = 0;   // a newer list goes to the registry now, not at the next poll
        }
        bool reloaded = false;
        if (ready > 0 && FD_ISSET(mgmt_fd, &rd)) read_mgmt(shards, mgmt_fd, now, &reloaded);
        if (reloaded) blocklist_polled = 0;
        if (metrics_at != nullptr) publish_metrics(shards, now);
        std::lock_guard<std::mutex> held(first.lock);
        if (ready > 0) {
            if (FD_ISSET(main_fd, &rd)) sn_io_receive_turn(&sn, main_fd, &first.recv_batch, &first.send_batch, now);
            if (registry != nullptr) {
                sn_registry_io(registry, &rd, &wr);   // answers from the registry leave at once
                sn_send_batch_flush(&first.send_batch);
            }
        }
        if (registry != nullptr) sn_registry_tick(registry, now);
        if (registry != nullptr && now - blocklist_polled >= SN_BLOCKLIST_POLL) {
            blocklist_polled = now;
            const sn_ca_set_t* before = first.admission != nullptr ? first.admission->set.get() : nullptr;
            for (sn_blocklist_sync_t& sync : blocklist_syncs)
                (void)sn_registry_exchange(registry, sn_blocklist_registry_key(sync.ca_fp), sn_blocklist_exchange, &sync);
            // A newer list from the registry went to this thread's state; the others take the same
            // set under their own locks (after this one's, the order the console takes them in).
            if (first.admission != nullptr && first.admission->set.get() != before)
                for (unsigned i = 1; i < nthreads; ++i) {
                    std::lock_guard<std::mutex> other(shards[i]->lock);
                    (void)sn_admission_install(&shards[i]->sn, first.admission->set, now);
                }
        }
        if (now - sn.last_purge > SN_PURGE_PERIOD) sn_purge(&sn, now);
        // Whatever a timer sent through the hook leaves now, not with the next receive batch.
        sn_send_batch_flush(&first.send_batch);
    }

    (void)service_notify("STOPPING=1");
    sn_metrics_stop();
    if (stop_fd >= 0) {
        const uint64_t one = 1;
        if (write(stop_fd, &one, sizeof(one)) != static_cast<ssize_t>(sizeof(one)))
            TRACE(TRACE_ERROR, "Could not stop the threads [%s]", strerror(errno));
    }
    for (auto& s : shards)
        if (s->thread.joinable()) s->thread.join();
    size_t registered = 0;
    for (auto& s : shards) registered += s->sn.table.edges.size();
    TRACE(TRACE_NORMAL, "supernode stopping: %zu edges registered", registered);
    sn_registry_close(registry);
    for (auto& s : shards) sn_registry_close(s->registry);
    for (int fd : relay_fds) close(fd);
    close(mgmt_fd);
    if (stop_fd >= 0) close(stop_fd);
    if (admission_keys.key != nullptr) sn_admission_keys_free(&admission_keys);
    return 0;
}
