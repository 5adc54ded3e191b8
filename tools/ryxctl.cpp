// ryxctl: the command-line client of an edge's loopback console, and of a supernode's (--supernode).
// It sends one command datagram to 127.0.0.1:<port>, collects the replies until the console has been
// quiet for a moment, and prints them as they came or, for the edge's "stats" and "peers", as JSON
// for monitoring scripts. The console protocol is plain text and stays so; all JSON work happens
// here, on the replies. "reload" sends a statistics request right behind the command: the edge
// answers a failed reload with silence, so the statistics that still come tell a refusing edge from
// a missing one, and two of them tell an edge without a key schedule file.
// It owns one UDP socket for the length of one exchange and never keeps state between runs.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "context/limits.h"
#include "host/console_socket.h"
#include "host/sockets.h"
#include "host/trace.h"
#include "host/unique_fd.h"
#include "supernode/supernode.h"
#include "version.h"

namespace {

constexpr int QUIET_MS = 300;           // the reply is complete after this long without a datagram
constexpr int REPLY_BOUND_MS = 2000;    // never wait longer than this after sending, whatever comes
constexpr size_t REPLY_BUF_SIZE = 4096; // a console reply is at most 2048 bytes; room for a bad one

// Exit statuses; the manual page lists them.
constexpr int EXIT_OK = 0;
constexpr int EXIT_USAGE = 1;      // bad command line
constexpr int EXIT_NO_REPLY = 2;   // nothing listens on the port, no answer within the bound, or
                                   // the command could not be sent at all
constexpr int EXIT_REFUSED = 3;    // the console answered "failure", or the edge did not reload
constexpr int EXIT_BAD_REPLY = 4;  // --json: the answer is not what the console sends

enum class console_kind { edge, supernode };

struct command_t {
    const char* name;
    console_kind console;
    const char* wire;    // text sent; null: the name, then the arguments separated by blanks
    int min_args;
    int max_args;
    bool json;           // --json knows how to read the reply
    bool replies;        // the console answers this command
    const char* json_wire = nullptr;   // with --json: the text that asks the daemon for JSON itself
};

// "stats" is not a console word: both consoles answer anything they do not know, an empty line
// included, with their statistics, so an empty line is what asks for them. The table is searched
// for the name and the console together, so "stats" has a row for each.
constexpr char STATS_REQUEST[] = "\n";
constexpr std::array<command_t, 12> COMMANDS = {{
    {"stats", console_kind::edge, STATS_REQUEST, 0, 0, true, true, "json stats"},
    {"peers", console_kind::edge, nullptr, 0, 0, true, true, "json peers"},
    {"status", console_kind::edge, nullptr, 0, 0, false, true},
    {"help", console_kind::edge, nullptr, 0, 0, false, true},
    {"+verb", console_kind::edge, nullptr, 0, 0, false, true},
    {"-verb", console_kind::edge, nullptr, 0, 0, false, true},
    {"reload", console_kind::edge, nullptr, 0, 0, false, true},
    {"stop", console_kind::edge, nullptr, 0, 0, false, false},
    {"localip", console_kind::edge, nullptr, 0, 1, false, true},
    {"mangle_peer", console_kind::edge, nullptr, 2, 3, false, true},
    {"stats", console_kind::supernode, STATS_REQUEST, 0, 0, true, true, "json"},
    {"edges", console_kind::supernode, nullptr, 0, 0, false, true},
}};

struct ctl_options_t {
    int port = RYX_EDGE_MGMT_PORT;
    bool port_given = false;
    console_kind console = console_kind::edge;
    bool json = false;
    const command_t* cmd = nullptr;
    std::string text;   // the datagram
};

const char* console_name(console_kind k) { return k == console_kind::edge ? "edge" : "supernode"; }

constexpr char USAGE[] =
    "usage: ryxctl [-t <mgmt port>] [--json] <command> [arguments]\n"
    "       ryxctl --supernode [-t <mgmt port>] [--json] stats | edges\n"
    "\n"
    "Sends one command to the console of the edge (or supernode) on 127.0.0.1 and prints its reply.\n"
    "\n"
    "  -t, --port <port>   console port (default 5644, the edge's -t; with --supernode 5645)\n"
    "  -S, --supernode     speak to the supernode's console\n"
    "  -j, --json          print stats or peers (the supernode's stats) as JSON\n"
    "  -h, --help          this text\n"
    "  -V, --version       print the version\n"
    "\n"
    "commands:\n"
    "  stats                      traffic statistics\n"
    "  peers                      known (direct) and pending (relayed) peers\n"
    "  status                     transform and SA, supernode, peers with their addresses\n"
    "  help                       the console's own help text\n"
    "  +verb | -verb              raise or lower the edge's log verbosity\n"
    "  reload                     re-read the key schedule file (-K)\n"
    "  stop                       stop the edge (no reply is sent)\n"
    "  localip [<addr>|auto]      show or set the local address announced to the supernode\n"
    "  mangle_peer <mac> <ip> [<port>]  point a pending peer at another address\n"
    "\n"
    "supernode commands (--supernode):\n"
    "  stats                      registrations, relayed and dropped packets\n"
    "  edges                      the registered edges with their community and sockets\n"
    "\n"
    "exit status: 0 done, 1 bad command line, 2 no answer, 3 refused (\"failure\", a reload\n"
    "that did not happen), 4 a reply --json cannot read\n";

int usage_error(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int usage_error(const char* fmt, ...) {
    fputs("ryxctl: ", stderr);
    va_list va;
    va_start(va, fmt);
    vfprintf(stderr, fmt, va);
    va_end(va);
    fputs("\n\n", stderr);
    fputs(USAGE, stderr);
    return EXIT_USAGE;
}

int parse_port(const char* text, int* port) {
    char* end = nullptr;
    errno = 0;
    const long v = strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < 1 || v > 65535) return -1;
    *port = static_cast<int>(v);
    return 0;
}

// Options come first; the first word that is not one names the command. "-verb" is a command
// word, not an option, which is why this does not use getopt.
// Returns -1 to go on, or the exit status to end with.
int parse_command_line(int argc, char* argv[], ctl_options_t* opt) {
    int i = 1;
    for (; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "-h" || a == "--help") {
            fputs(USAGE, stdout);
            return EXIT_OK;
        }
        if (a == "-V" || a == "--version") {
            printf("ryxctl %s\n", RYX_VERSION);
            return EXIT_OK;
        }
        if (a == "-j" || a == "--json") {
            opt->json = true;
        } else if (a == "-S" || a == "--supernode") {
            opt->console = console_kind::supernode;
        } else if (a == "-t" || a == "--port") {
            if (i + 1 >= argc) return usage_error("%s needs a port number", argv[i]);
            if (parse_port(argv[++i], &opt->port) != 0) return usage_error("bad port '%s'", argv[i]);
            opt->port_given = true;
        } else if (a.size() > 2 && a.substr(0, 2) == "-t") {
            if (parse_port(argv[i] + 2, &opt->port) != 0) return usage_error("bad port '%s'", argv[i] + 2);
            opt->port_given = true;
        } else if (a == "--") {
            ++i;
            break;
        } else {
            break;
        }
    }
    if (i >= argc) return usage_error("%s", "no command given");
    if (opt->console == console_kind::supernode && !opt->port_given) opt->port = SN_DEFAULT_MGMT_PORT;

    const command_t* other_console = nullptr;
    for (const command_t& c : COMMANDS) {
        if (strcmp(argv[i], c.name) != 0) continue;
        if (c.console == opt->console) opt->cmd = &c;
        else other_console = &c;
    }
    if (opt->cmd == nullptr && other_console != nullptr)
        return usage_error("'%s' is a command of the %s's console%s", argv[i], console_name(other_console->console),
                           other_console->console == console_kind::supernode ? "; add --supernode" : "");
    if (opt->cmd == nullptr) return usage_error("unknown command '%s'", argv[i]);

    const int nargs = argc - i - 1;
    if (nargs < opt->cmd->min_args || nargs > opt->cmd->max_args)
        return usage_error("wrong number of arguments for '%s'", opt->cmd->name);
    if (opt->json && !opt->cmd->json)
        return usage_error("--json works with the stats (edge and supernode) and the edge's peers, not '%s'",
                           opt->cmd->name);

    if (opt->json && opt->cmd->json_wire != nullptr) {
        opt->text = opt->cmd->json_wire;
    } else if (opt->cmd->wire != nullptr) {
        opt->text = opt->cmd->wire;
    } else {
        opt->text = opt->cmd->name;
        for (int k = i + 1; k < argc; ++k) {
            // The console splits at blanks and line ends; an argument holding one would turn into
            // several words there, so refuse it here where the reason can still be told.
            if (strpbrk(argv[k], " \t\r\n") != nullptr || argv[k][0] == '\0')
                return usage_error("argument '%s' must be one word", argv[k]);
            opt->text += ' ';
            opt->text += argv[k];
        }
    }
    return -1;
}

long long now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

enum class exchange_result { replied, silent, refused, failed };

bool is_reload(const ctl_options_t& opt) {
    return opt.console == console_kind::edge && strcmp(opt.cmd->name, "reload") == 0;
}

// Sends the command and gathers every datagram that arrives until QUIET_MS pass without one (or,
// before the first, until REPLY_BOUND_MS). The socket is connected, so only the console's own
// replies come through, and a port nobody listens on shows up as ECONNREFUSED at once.
// The edge's local control socket for this console port, connected, when there is one this user
// may write to; -1 otherwise (no such socket, nobody behind it, no permission): then the UDP
// console is used, as before there was a control socket.
int open_control_socket(int port) {
    const char* env = getenv(CONSOLE_SOCKET_ENV);
    if (env != nullptr && (env[0] == '\0' || strcmp(env, "off") == 0)) return -1;
    char path[CONSOLE_PATH_MAX];
    if (console_socket_path(port, env, path, sizeof(path)) != 0) return -1;
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    memcpy(sa.sun_path, path, strlen(path) + 1);
    unique_fd sock(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (sock.get() < 0) return -1;
    // An address of our own (the kernel picks an abstract one) for the replies to come to.
    sockaddr_un self{};
    self.sun_family = AF_UNIX;
    if (bind(sock.get(), reinterpret_cast<const sockaddr*>(&self), sizeof(sa_family_t)) != 0) return -1;
    if (connect(sock.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) != 0) return -1;
    return sock.release();
}

exchange_result console_exchange(const ctl_options_t& opt, std::vector<std::string>* replies) {
    const int local = opt.console == console_kind::edge ? open_control_socket(opt.port) : -1;
    const unique_fd sock(local >= 0 ? local : open_socket(0, 0));
    const int fd = sock.get();
    if (fd < 0) {
        fprintf(stderr, "ryxctl: cannot open a UDP socket on 127.0.0.1: %s\n", strerror(errno));
        return exchange_result::failed;
    }
    ryx_sock_t console{};
    console.family = AF_RYX_INET;
    console.port = static_cast<uint16_t>(opt.port);
    static constexpr uint8_t LOOPBACK[4] = {127, 0, 0, 1};
    memcpy(console.addr, LOOPBACK, sizeof(LOOPBACK));

    sockaddr_storage sa{};
    (void)fill_sockaddr(reinterpret_cast<sockaddr*>(&sa), sizeof(sa), &console);
    const bool probe = is_reload(opt);
    const auto send_text = [&](const char* text, size_t len) {
        return local >= 0 ? send(fd, text, len, 0) : static_cast<ssize_t>(sendto_sock(fd, text, len, &console));
    };
    if ((local < 0 && connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof(sockaddr_in)) != 0) ||
        send_text(opt.text.data(), opt.text.size()) < 0 ||
        (probe && send_text(STATS_REQUEST, sizeof(STATS_REQUEST) - 1) < 0)) {
        const int err = errno;
        if (err == ECONNREFUSED) return exchange_result::refused;
        fprintf(stderr, "ryxctl: cannot send to 127.0.0.1:%d: %s\n", opt.port, strerror(err));
        return exchange_result::failed;
    }

    exchange_result result = exchange_result::silent;
    const long long deadline = now_ms() + REPLY_BOUND_MS;
    std::array<char, REPLY_BUF_SIZE> buf{};
    for (;;) {
        const long long left = deadline - now_ms();
        if (left <= 0) break;
        // "stop" is never answered: a short look is enough to tell a missing console apart.
        const bool quiet_wait = !replies->empty() || !opt.cmd->replies;
        const int wait = static_cast<int>(quiet_wait && left > QUIET_MS ? QUIET_MS : left);
        pollfd pfd{fd, POLLIN, 0};
        const int pr = poll(&pfd, 1, wait);
        if (pr < 0 && errno == EINTR) continue;
        if (pr <= 0) break;
        const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            // A console that vanishes half-way keeps what it already said.
            if (!replies->empty()) break;
            if (errno == ECONNREFUSED) {
                result = exchange_result::refused;
            } else {
                fprintf(stderr, "ryxctl: receive failed: %s\n", strerror(errno));
                result = exchange_result::failed;
            }
            break;
        }
        replies->emplace_back(buf.data(), static_cast<size_t>(n));
        result = exchange_result::replied;
    }
    return result;
}

// Some replies carry their terminating zero; it is not part of the text.
std::string_view reply_text(const std::string& datagram) {
    std::string_view t = datagram;
    while (!t.empty() && t.back() == '\0') t.remove_suffix(1);
    return t;
}

std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> lines;
    while (!text.empty()) {
        const size_t nl = text.find('\n');
        lines.emplace_back(text.substr(0, nl));
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return lines;
}

// --- JSON -------------------------------------------------------------------------------------

void json_string(std::string* out, std::string_view s) {
    *out += '"';
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            *out += '\\';
            *out += ch;
        } else if (c < 0x20) {
            char esc[8];
            snprintf(esc, sizeof(esc), "\\u%04x", c);
            *out += esc;
        } else {
            *out += ch;
        }
    }
    *out += '"';
}

void json_number(std::string* out, long long v) { *out += std::to_string(v); }

// Matches a whole line against a scanf format that ends in %n; -1 when anything is left over.
template <typename... Args>
int scan_line(const std::string& line, const char* fmt, Args... args) {
    int used = -1;
    // The formats are the fixed ones below; the checked-format warning cannot see through the pack.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    const int got = sscanf(line.c_str(), fmt, args..., &used);
#pragma GCC diagnostic pop
    if (got != static_cast<int>(sizeof...(Args)) || used != static_cast<int>(line.size())) return -1;
    return 0;
}

struct stats_t {
    unsigned long uptime = 0;
    unsigned packets[4] = {};   // super tx, super rx, p2p tx, p2p rx
    unsigned rates[4] = {};
    unsigned trans[3][2] = {};  // null, twofish, aes; tx, rx
    unsigned pending = 0, known = 0;
    unsigned long last_super = 0, last_p2p = 0;
    long super_ago = 0, p2p_ago = 0;
};

int parse_stats(std::string_view text, stats_t* s) {
    const std::vector<std::string> l = split_lines(text);
    if (l.size() < 10) return -1;   // lines added behind the tenth are not ours to read
    if (l[0] != "Statistics for edge" || l[2] != "paths  super:(tx),(rx) p2p: (tx),(rx)") return -1;
    if (scan_line(l[1], "uptime %lu%n", &s->uptime) != 0) return -1;
    if (scan_line(l[3], "packets %u,%u %u,%u%n", &s->packets[0], &s->packets[1], &s->packets[2],
                  &s->packets[3]) != 0)
        return -1;
    if (scan_line(l[4], "byte/s %u,%u %u,%u%n", &s->rates[0], &s->rates[1], &s->rates[2], &s->rates[3]) != 0)
        return -1;
    if (scan_line(l[5], "trans:null |%u|%u|%n", &s->trans[0][0], &s->trans[0][1]) != 0) return -1;
    if (scan_line(l[6], "trans:tf |%u|%u|%n", &s->trans[1][0], &s->trans[1][1]) != 0) return -1;
    if (scan_line(l[7], "trans:aes |%u|%u|%n", &s->trans[2][0], &s->trans[2][1]) != 0) return -1;
    if (scan_line(l[8], "peers pend:%u full:%u%n", &s->pending, &s->known) != 0) return -1;
    if (scan_line(l[9], "last super:%lu(%ld sec ago) p2p:%lu(%ld sec ago)%n", &s->last_super, &s->super_ago,
                  &s->last_p2p, &s->p2p_ago) != 0)
        return -1;
    return 0;
}

void stats_json(const stats_t& s, std::string* out) {
    constexpr const char* PATHS[2] = {"super", "p2p"};
    constexpr const char* TRANSFORMS[3] = {"null", "twofish", "aes"};
    *out += "{\n  \"uptime\": ";
    json_number(out, static_cast<long long>(s.uptime));
    *out += ",\n  \"paths\": {\n";
    for (int p = 0; p < 2; ++p) {
        *out += "    \"";
        *out += PATHS[p];
        *out += "\": {\"tx_packets\": ";
        json_number(out, s.packets[2 * p]);
        *out += ", \"rx_packets\": ";
        json_number(out, s.packets[2 * p + 1]);
        *out += ", \"tx_bytes_per_sec\": ";
        json_number(out, s.rates[2 * p]);
        *out += ", \"rx_bytes_per_sec\": ";
        json_number(out, s.rates[2 * p + 1]);
        *out += p == 0 ? "},\n" : "}\n";
    }
    *out += "  },\n  \"transforms\": {\n";
    for (int t = 0; t < 3; ++t) {
        *out += "    \"";
        *out += TRANSFORMS[t];
        *out += "\": {\"tx\": ";
        json_number(out, s.trans[t][0]);
        *out += ", \"rx\": ";
        json_number(out, s.trans[t][1]);
        *out += t < 2 ? "},\n" : "}\n";
    }
    *out += "  },\n  \"peers\": {\"pending\": ";
    json_number(out, s.pending);
    *out += ", \"known\": ";
    json_number(out, s.known);
    *out += "},\n  \"last_super\": {\"time\": ";
    json_number(out, static_cast<long long>(s.last_super));
    *out += ", \"seconds_ago\": ";
    json_number(out, s.super_ago);
    *out += "},\n  \"last_p2p\": {\"time\": ";
    json_number(out, static_cast<long long>(s.last_p2p));
    *out += ", \"seconds_ago\": ";
    json_number(out, s.p2p_ago);
    *out += "}\n}\n";
}

struct peer_row_t {
    std::string mac;
    std::vector<std::string> sockets;   // known: its socket; pending: the candidates, maybe none
    long last_contact = 0;
    long seconds_ago = 0;
    std::string reason;                 // pending: why it is still relayed, when the edge says
    long relayed_since = 0;             // known: its frames go through the supernode since then
};

constexpr char KNOWN_HEADER[] = "> known peers (connected edges):\n";
constexpr char PENDING_HEADER[] = "> known peers (tried edges):\n";

// One peer datagram: ">  N: MAC -> SOCKET last: T(S sec ago)", a pending peer's "(no info)" in
// place of the socket, and for a pending peer one more line for each further candidate, then maybe
// a "relayed: ..." line that says why it is not direct yet.
int parse_peer(std::string_view datagram, bool pending, peer_row_t* row) {
    constexpr std::string_view REASON = "relayed: ";
    std::vector<std::string> l = split_lines(datagram);
    if (l.size() == 2 && !pending) {
        long ago = 0;
        if (scan_line(l[1], " relayed since %ld(%ld sec ago)%n", &row->relayed_since, &ago) != 0) return -1;
        l.pop_back();
    }
    if (!l.empty() && pending) {
        const std::string& last = l.back();
        const size_t at = last.find_first_not_of(' ');
        if (l.size() > 1 && at != std::string::npos && std::string_view(last).substr(at).starts_with(REASON)) {
            row->reason = last.substr(at);
            l.pop_back();
        }
    }
    if (l.empty() || l.size() > static_cast<size_t>(pending ? 4 : 1)) return -1;
    int number = 0;
    char mac[32] = {};
    char sock[64] = {};
    if (pending && scan_line(l[0], ">  %d: %31s -> (no info) last: %ld(%ld sec ago)%n", &number, mac,
                             &row->last_contact, &row->seconds_ago) == 0) {
        if (l.size() != 1) return -1;
    } else if (scan_line(l[0], ">  %d: %31s -> %63s last: %ld(%ld sec ago)%n", &number, mac, sock,
                         &row->last_contact, &row->seconds_ago) == 0) {
        row->sockets.emplace_back(sock);
        for (size_t i = 1; i < l.size(); ++i) {
            char further[64] = {};
            if (scan_line(l[i], " %63s%n", further) != 0) return -1;
            row->sockets.emplace_back(further);
        }
    } else {
        return -1;
    }
    row->mac = mac;
    return 0;
}

int parse_peers(const std::vector<std::string>& replies, std::vector<peer_row_t>* known,
                std::vector<peer_row_t>* pending) {
    int section = 0;   // 0 before the first header, 1 known, 2 pending
    for (const std::string& d : replies) {
        const std::string_view t = reply_text(d);
        if (t == KNOWN_HEADER && section == 0) {
            section = 1;
        } else if (t == PENDING_HEADER && section == 1) {
            section = 2;
        } else if (section == 0) {
            return -1;
        } else {
            peer_row_t row;
            if (parse_peer(t, section == 2, &row) != 0) return -1;
            (section == 1 ? known : pending)->push_back(std::move(row));
        }
    }
    return section == 2 ? 0 : -1;
}

// Frames to a known peer go straight to its socket unless the edge says they are relayed since a
// time (the peer went quiet on the direct path); to a pending one they go through the supernode.
void peers_json(const std::vector<peer_row_t>& known, const std::vector<peer_row_t>& pending, std::string* out) {
    const auto table = [out](const char* name, const std::vector<peer_row_t>& rows, bool is_pending) {
        *out += "  \"";
        *out += name;
        *out += "\": [";
        for (size_t i = 0; i < rows.size(); ++i) {
            const peer_row_t& r = rows[i];
            *out += i == 0 ? "\n    {\"mac\": " : ",\n    {\"mac\": ";
            json_string(out, r.mac);
            *out += ", \"socket\": ";
            if (r.sockets.empty()) *out += "null";
            else json_string(out, r.sockets[0]);
            if (is_pending) {
                *out += ", \"candidates\": [";
                for (size_t k = 0; k < r.sockets.size(); ++k) {
                    if (k > 0) *out += ", ";
                    json_string(out, r.sockets[k]);
                }
                *out += "]";
            }
            *out += ", \"last_contact\": ";
            json_number(out, r.last_contact);
            *out += ", \"seconds_ago\": ";
            json_number(out, r.seconds_ago);
            *out += is_pending || r.relayed_since != 0 ? ", \"path\": \"relayed\"" : ", \"path\": \"direct\"";
            if (r.relayed_since != 0) {
                *out += ", \"relayed_since\": ";
                json_number(out, r.relayed_since);
            }
            if (!r.reason.empty()) {
                *out += ", \"reason\": ";
                json_string(out, r.reason);
            }
            *out += "}";
        }
        *out += rows.empty() ? "]" : "\n  ]";
    };
    *out += "{\n";
    table("known", known, false);
    *out += ",\n";
    table("pending", pending, true);
    *out += "\n}\n";
}

// A daemon that builds the JSON itself sends a document that begins with '{', perhaps over several
// datagrams, which are joined in order.
bool is_daemon_json(const std::vector<std::string>& replies) {
    return !replies.empty() && !replies.front().empty() && replies.front()[0] == '{';
}

int print_json(const ctl_options_t& opt, const std::vector<std::string>& replies) {
    std::string out;
    if (is_daemon_json(replies)) {
        for (const std::string& d : replies) out += reply_text(d);
        if (out.back() != '\n') out += '\n';
    } else if (opt.console == console_kind::supernode) {
        fputs("ryxctl: the supernode answered without JSON (a version without it?)\n", stderr);
        return EXIT_BAD_REPLY;
    } else if (strcmp(opt.cmd->name, "stats") == 0) {
        stats_t s;
        if (parse_stats(reply_text(replies.front()), &s) != 0) {
            fputs("ryxctl: the reply is not a statistics text\n", stderr);
            return EXIT_BAD_REPLY;
        }
        stats_json(s, &out);
    } else {
        std::vector<peer_row_t> known, pending;
        if (parse_peers(replies, &known, &pending) != 0) {
            fputs("ryxctl: the reply is not a peer listing\n", stderr);
            return EXIT_BAD_REPLY;
        }
        peers_json(known, pending, &out);
    }
    fwrite(out.data(), 1, out.size(), stdout);
    return EXIT_OK;
}

// The replies to "reload" and the statistics request behind it: "> OK" first when the schedule was
// loaded, "> NOK ..." when the edge says it was not; a single statistics text when the edge stayed
// silent on the reload (an older edge whose load failed);
// two when the edge took "reload" for a statistics request, which it does without a key file.
int print_reload(const std::vector<std::string>& replies, int port) {
    constexpr std::string_view OK = "> OK\n";
    constexpr std::string_view NOK = "> NOK ";   // an edge that says its load failed
    constexpr std::string_view STATS_HEAD = "Statistics for edge\n";
    size_t stats = 0;
    for (const std::string& d : replies) {
        const std::string_view t = reply_text(d);
        if (t == OK || t.starts_with(NOK)) {
            fwrite(t.data(), 1, t.size(), stdout);
            return t == OK ? EXIT_OK : EXIT_REFUSED;
        }
        if (t.substr(0, STATS_HEAD.size()) == STATS_HEAD) ++stats;
    }
    if (stats >= 2) {
        fprintf(stderr, "ryxctl: the edge on port %d has no key schedule file (-K): nothing to reload\n", port);
    } else if (stats == 1) {
        fprintf(stderr, "ryxctl: the edge on port %d did not reload: its key schedule could not be loaded "
                        "(its log says why)\n", port);
    } else {
        fprintf(stderr, "ryxctl: the console on port %d answered the reload with something unexpected\n", port);
    }
    return EXIT_REFUSED;
}

int print_plain(const std::vector<std::string>& replies) {
    int status = EXIT_OK;
    for (const std::string& d : replies) {
        const std::string_view t = reply_text(d);
        fwrite(t.data(), 1, t.size(), stdout);
        if (t.empty() || t.back() != '\n') fputc('\n', stdout);
        if (t == "failure\n") status = EXIT_REFUSED;
    }
    return status;
}

}  // namespace

int main(int argc, char* argv[]) {
    // The socket helpers log through traceEvent to standard output, which would mix with the
    // reply (and break JSON); this program reports its own failures on standard error instead.
    traceLevel = -1;
    // A reader that has seen enough (head, grep -q) closes the pipe early. The write then fails
    // instead of killing this program, which ends with the reply's own status: in a pipeline under
    // pipefail the reader's verdict counts, not a broken pipe.
    signal(SIGPIPE, SIG_IGN);

    ctl_options_t opt;
    const int early = parse_command_line(argc, argv, &opt);
    if (early >= 0) return early;

    std::vector<std::string> replies;
    exchange_result got = console_exchange(opt, &replies);
    // An edge without JSON of its own answers "json peers" with its statistics: ask again in text.
    if (got == exchange_result::replied && opt.json && opt.console == console_kind::edge &&
        strcmp(opt.cmd->name, "peers") == 0 && !is_daemon_json(replies)) {
        opt.text = opt.cmd->name;
        replies.clear();
        got = console_exchange(opt, &replies);
    }
    switch (got) {
    case exchange_result::failed:
        return EXIT_NO_REPLY;
    case exchange_result::refused:
        fprintf(stderr, "ryxctl: no %s console listens on 127.0.0.1:%d\n", console_name(opt.console), opt.port);
        return EXIT_NO_REPLY;
    case exchange_result::silent:
        if (!opt.cmd->replies) return EXIT_OK;
        fprintf(stderr, "ryxctl: no reply from 127.0.0.1:%d within %d ms\n", opt.port, REPLY_BOUND_MS);
        return EXIT_NO_REPLY;
    case exchange_result::replied:
        break;
    }
    const int status = opt.json        ? print_json(opt, replies)
                       : is_reload(opt) ? print_reload(replies, opt.port)
                                        : print_plain(replies);
    fflush(stdout);
    return status;
}
