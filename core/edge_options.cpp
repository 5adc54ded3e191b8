// The command line: flattening the arguments into one line (expanding @parameter files), splitting
// that line back into words, getopt_long over the words, and the usage text and banner.
// Every error here ends the process at once; nothing is cleaned up because nothing has been opened.
// The key text of -k only ever lands in encrypt_key and is never logged.
#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <string_view>
#include <sys/stat.h>

#include "core/edge.h"
#include "core/edge_metrics.h"
#include "host/console_socket.h"
#include "host/if_ipv6.h"
#include "host/trace.h"
#include "version.h"

static constexpr char TRACE_UNIT[] = "edge";

namespace {

constexpr size_t FLAT_LINE_SIZE = 4096;    // the line never grows beyond 4094 characters
constexpr size_t PARAM_LINE_SIZE = 1024;   // one read of a parameter file: at most 1023 characters
constexpr size_t ARGV_INITIAL = 16;
constexpr char MTU_USAGE_MARK[] = "-M";    // this line carries the default MTU, so it is formatted

struct option_desc_t {
    char short_name;
    bool has_arg;
    const char* long_name;   // null: no long form
    const char* usage;       // null: not listed in the usage text
};

// One table for the getopt_long tables and the usage text, listed in usage order.
constexpr std::array<option_desc_t, 22> OPTIONS = {{
    {'d', true, "tun-device", "-d <tun device>          | tun device name"},
    {'a', true, nullptr, "-a <mode:address>        | Set interface address. For DHCP use '-r -a dhcp:0.0.0.0'"},
    {'c', true, "community", "-c <community>           | ryx community name the edge belongs to."},
    {'k', true, nullptr,
     "-k <encrypt key>         | Encryption key (ASCII) - also RYX_KEY=<encrypt key>. Not with -K."},
    {'K', true, nullptr, "-K <key file>            | Specify a key schedule file to load. Not with -k."},
    {'s', true, nullptr,
     "-s <netmask>             | Edge interface netmask in dotted decimal notation (255.255.255.0)."},
    {'l', true, "supernode-list", "-l <supernode host:port> | Supernode IP:port"},
    {'L', true, "local-ip", "-L <local_ip>            | Add local ip to bypass between same nat problem"},
    {'i', true, "holepunch-interval",
     "-i <interval>            | Set the NAT hole-punch interval (default 20seconds)"},
    {'b', false, nullptr,
     "-b                       | Periodically resolve supernode IP\n"
     "                         : (when supernodes are running on dynamic IPs)"},
    {'p', true, nullptr, "-p <local port>          | Fixed local UDP port."},
    {'u', true, "euid", "-u <UID>                 | User ID (numeric) to use when privileges are dropped."},
    {'g', true, "egid", "-g <GID>                 | Group ID (numeric) to use when privileges are dropped."},
    {'f', false, nullptr, "-f                       | Do not fork and run as a daemon; rather run in foreground."},
    {'m', true, nullptr,
     "-m <MAC address>         | Fix MAC address for the TAP interface (otherwise it may be random)\n"
     "                         : eg. -m 01:02:03:04:05:06"},
    {'M', true, nullptr, MTU_USAGE_MARK},
    {'r', false, nullptr, "-r                       | Enable packet forwarding through ryx community."},
    {'E', false, nullptr, "-E                       | Accept multicast MAC addresses (default=drop)."},
    {'v', false, "verbose", "-v                       | Make more verbose. Repeat as required."},
    {'t', true, nullptr, "-t                       | Management UDP Port (for multiple edges on a machine)."},
    {'h', false, "help", nullptr},
    {'R', false, nullptr, nullptr},
}};

constexpr auto SHORT_OPTS = [] {
    std::array<char, OPTIONS.size() * 2 + 1> s{};
    size_t n = 0;
    for (const auto& o : OPTIONS) {
        s[n++] = o.short_name;
        if (o.has_arg) s[n++] = ':';
    }
    return s;
}();

constexpr size_t LONG_COUNT =
    std::count_if(OPTIONS.begin(), OPTIONS.end(), [](const option_desc_t& o) { return o.long_name != nullptr; });

constexpr auto LONG_OPTS = [] {
    std::array<option, LONG_COUNT + 1> l{};   // the zeroed last entry ends the table
    size_t n = 0;
    for (const auto& o : OPTIONS) {
        if (o.long_name == nullptr) continue;
        l[n++] = option{o.long_name, o.has_arg ? required_argument : no_argument, nullptr, o.short_name};
    }
    return l;
}();

// Bounded copy that always keeps a terminator: at most N-1 characters of src.
template <size_t N>
void copy_text(char (&dst)[N], const char* src, size_t max_src = N - 1) {
    const size_t n = strnlen(src, std::min(max_src, N - 1));
    memcpy(dst, src, n);
    dst[n] = '\0';
}

void append_to_line(char* line, const char* text) {
    const size_t used = strlen(line);
    const size_t add = strlen(text);
    if (used + add + 2 >= FLAT_LINE_SIZE) {
        TRACE(TRACE_ERROR, "too many argument");
        exit(1);
    }
    line[used] = ' ';
    memcpy(line + used + 1, text, add + 1);
}

void expand_param_file(char* line, const char* path) {
    char* buf = static_cast<char*>(malloc(PARAM_LINE_SIZE));
    if (buf == nullptr) {
        TRACE(TRACE_ERROR, "Unable to allocate memory");
        exit(1);
    }
    struct stat st;
    if (stat(path, &st) != 0) {
        if (errno == ENOENT) TRACE(TRACE_ERROR, "parameter file %s not found/unable to access\n", path);
        else TRACE(TRACE_ERROR, "cannot stat file %s, errno=%d\n", path, errno);
        exit(1);
    }
    FILE* f = fopen(path, "rb");
    if (f == nullptr) {
        TRACE(TRACE_ERROR, "Unable to open parameter file '%s' (%d)...\n", path, errno);
        exit(1);
    }
    while (fgets(buf, static_cast<int>(PARAM_LINE_SIZE), f) != nullptr) {
        if (char* hash = strchr(buf, '#')) *hash = '\0';
        if (char* nl = strchr(buf, '\n')) *nl = '\0';
        // A file written on another system ends its lines in CR LF; the carriage return is blank
        // space, or it would stick to the last word of each line ("net\r" as the community).
        for (char* cr = strchr(buf, '\r'); cr != nullptr; cr = strchr(cr + 1, '\r')) *cr = ' ';
        // Only the space (and so the carriage return) counts as a blank here: tabs stay in the word.
        char* p = buf;
        while (*p == ' ') ++p;
        size_t n = strlen(p);
        while (n > 0 && p[n - 1] == ' ') p[--n] = '\0';
        if (strchr(p, '@') != nullptr) {
            TRACE(TRACE_ERROR, "@file in file nesting is not supported\n");
            exit(1);
        }
        append_to_line(line, p);
    }
    // A parameter file may hold -k and its key.
    explicit_bzero(buf, PARAM_LINE_SIZE);
    free(buf);
    fclose(f);
}

void wipe_and_free(char* text) {
    if (text == nullptr) return;
    explicit_bzero(text, strlen(text));
    free(text);
}

[[noreturn]] void key_conflict() {
    fprintf(stderr, "Error: -K and -k options are mutually exclusive.\n");
    exit(1);
}

// The ids are plain decimal numbers only. A name such as "nobody" would convert to 0, which means
// "do not drop", and -1 to the id setreuid leaves unchanged: either way the edge would go on as
// root while its operator believes it dropped privileges, so both are refused.
int numeric_id(char opt, const char* arg) {
    errno = 0;
    char* end = nullptr;
    const long v = strtol(arg, &end, 10);
    if (arg[0] < '0' || arg[0] > '9' || *end != '\0' || errno != 0 || v > INT_MAX) {
        fprintf(stderr, "Error: -%c needs a numeric id, not '%s'.\n", opt, arg);
        exit(1);
    }
    return static_cast<int>(v);
}

// Keeps the first unusable value as one line; later ones add nothing (the first is what to mend).
void refuse(edge_settings* s, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void refuse(edge_settings* s, const char* fmt, ...) {
    if (s->refusal[0] != '\0') return;
    va_list va;
    va_start(va, fmt);
    vsnprintf(s->refusal, sizeof(s->refusal), fmt, va);
    va_end(va);
}

// A plain decimal number within [lo, hi]: no sign, no blanks, nothing after it.
bool decimal_in(const char* text, long lo, long hi, long* out) {
    if (text[0] < '0' || text[0] > '9') return false;
    errno = 0;
    char* end = nullptr;
    const long v = strtol(text, &end, 10);
    if (*end != '\0' || errno != 0 || v < lo || v > hi) return false;
    *out = v;
    return true;
}

bool is_ipv4(const char* text) {
    in_addr a;
    return inet_pton(AF_INET, text, &a) == 1;
}

bool is_ipv6(std::string_view text) {
    char buf[64];
    if (text.size() >= sizeof(buf)) return false;
    memcpy(buf, text.data(), text.size());
    buf[text.size()] = '\0';
    in6_addr a;
    return inet_pton(AF_INET6, buf, &a) == 1;
}

constexpr char STATIC_MODE[] = "static:";

// An -a value that is an IPv6 address, with or without a prefix length and "static:"; null when
// the value is not one.
const char* ipv6_address_arg(const char* arg) {
    const char* addr = strncmp(arg, STATIC_MODE, sizeof(STATIC_MODE) - 1) == 0 ? arg + sizeof(STATIC_MODE) - 1 : arg;
    unsigned char bytes[16];
    unsigned prefix = 0;
    return ipv6_prefix_parse(addr, bytes, &prefix) == 0 ? addr : nullptr;
}

void check_address(edge_settings* s, const char* arg) {
    const char* colon = strchr(arg, ':');
    const char* addr = colon != nullptr ? colon + 1 : arg;
    if (ipv6_address_arg(arg) != nullptr) {
        if (strlen(ipv6_address_arg(arg)) >= sizeof(s->ip6_addr_str))
            refuse(s, "-a %s: longer than %zu characters", arg, sizeof(s->ip6_addr_str) - 1);
    } else if (const char* base = strncmp(arg, STATIC_MODE, sizeof(STATIC_MODE) - 1) == 0 ? arg + sizeof(STATIC_MODE) - 1 : arg;
               strchr(base, '/') != nullptr && is_ipv6(std::string_view(base).substr(0, strcspn(base, "/")))) {
        refuse(s, "-a %s: the IPv6 prefix length must be a number from 0 to 128", arg);
    } else if (is_ipv6(arg) || is_ipv6(addr))
        refuse(s, "-a %s: DHCP assigns IPv4 addresses only; give an IPv6 address alone or as static:", arg);
    else if (colon != nullptr && static_cast<size_t>(colon - arg) >= sizeof(s->ip_mode))
        refuse(s, "-a %s: the address mode is longer than %zu characters", arg, sizeof(s->ip_mode) - 1);
    else if (!is_ipv4(addr))
        refuse(s, "-a %s: '%s' is not an IPv4 address", arg, addr);
}

// A mask the kernel takes: dotted IPv4, ones then zeros.
void check_netmask(edge_settings* s, const char* arg) {
    in_addr a;
    if (inet_pton(AF_INET, arg, &a) != 1) {
        refuse(s, "-s %s: not a netmask in dotted decimal notation", arg);
        return;
    }
    const uint32_t m = ntohl(a.s_addr);
    if ((~m & (~m + 1)) != 0) refuse(s, "-s %s: the netmask's one bits must come first", arg);
}

// The kernel's rule for interface names: 1 to 15 characters, no '/', ':' or white space, not "."
// or "..". A "%d" pattern is the kernel's to complete and passes.
void check_device_name(edge_settings* s, const char* arg) {
    const size_t n = strlen(arg);
    if (n >= sizeof(s->device_name))
        refuse(s, "-d %s: the interface name is longer than %zu characters", arg, sizeof(s->device_name) - 1);
    else if (n == 0 || strcmp(arg, ".") == 0 || strcmp(arg, "..") == 0 || strpbrk(arg, "/: \t\r\n") != nullptr)
        refuse(s, "-d %s: not a valid interface name (no '/', ':' or blanks)", arg);
}

void check_mac(edge_settings* s, const char* arg) {
    if (strcmp(arg, EDGE_RANDOM_MAC) == 0) return;
    unsigned char mac[6];
    int used = 0;
    if (strlen(arg) != 17 ||
        sscanf(arg, "%2hhx:%2hhx:%2hhx:%2hhx:%2hhx:%2hhx%n", &mac[0], &mac[1], &mac[2], &mac[3], &mac[4], &mac[5],
               &used) != 6 ||
        used != 17) {
        refuse(s, "-m %s: not a MAC address of the form 02:01:02:03:04:05", arg);
    } else if ((mac[0] & 0x01) != 0) {
        refuse(s, "-m %s: a multicast address (odd first byte) cannot be an interface's address", arg);
    } else if ((mac[0] | mac[1] | mac[2] | mac[3] | mac[4] | mac[5]) == 0) {
        refuse(s, "-m %s: the all-zero address cannot be an interface's address", arg);
    }
}

void check_supernode(edge_settings* s, const char* arg) {
    // An IPv6 address is written in brackets, "[2001:db8::1]:7654": its own colons are not the port's.
    const char* close = arg[0] == '[' ? strchr(arg, ']') : nullptr;
    const char* colon = close != nullptr ? (close[1] == ':' ? close + 1 : nullptr) : strchr(arg, ':');
    long port = 0;
    if (arg[0] == '[' && (close == nullptr || close == arg + 1))
        refuse(s, "-l %s: no host in the brackets; give [IPv6 address]:port", arg);
    else if (strlen(arg) >= RYX_EDGE_SN_HOST_SIZE)
        refuse(s, "-l %s: longer than %zu characters", arg, RYX_EDGE_SN_HOST_SIZE - 1);
    else if (colon == nullptr)
        refuse(s, "-l %s: no port; give host:port", arg);
    else if (colon == arg)
        refuse(s, "-l %s: no host; give host:port", arg);
    else if (!decimal_in(colon + 1, 1, 65535, &port))
        refuse(s, "-l %s: the port must be a number from 1 to 65535", arg);
}

int checked_number(edge_settings* s, char opt, const char* arg, long lo, long hi, const char* what,
                   const char* why = "") {
    long v = 0;
    if (!decimal_in(arg, lo, hi, &v)) {
        refuse(s, "-%c %s: %s must be a number from %ld to %ld%s", opt, arg, what, lo, hi, why);
        return 0;
    }
    return static_cast<int>(v);
}

bool option_takes_value(int c) {
    for (const auto& o : OPTIONS)
        if (o.short_name == c) return o.has_arg;
    return false;
}

// getopt_long has printed its own diagnostic ("unrecognized option", "requires an argument"). An
// option the edge does not know is most often a misspelt one, such as --keyfile for -K: going on
// without it would start an edge that differs from what its operator wrote, possibly in clear
// text, so the start is refused. Only the option's name is shown: a value after '=' may be a key.
void refuse_unknown(edge_settings* s, int opt, const char* word) {
    if (opt == ':' || (opt == '?' && optopt != 0 && option_takes_value(optopt))) {
        refuse(s, "-%c needs a value", optopt);
        return;
    }
    if (optopt != 0) {
        refuse(s, "unrecognized option '-%c'", optopt);
        return;
    }
    if (word == nullptr || strncmp(word, "--", 2) != 0) {
        refuse(s, "unrecognized option");
        return;
    }
    const size_t name_len = strcspn(word, "=");
    refuse(s, "unrecognized option '%.*s'", static_cast<int>(std::min<size_t>(name_len, 64)), word);
}

void apply_option(edge_context_t* eee, edge_settings* s, int opt, const char* arg) {
    switch (opt) {
    case 'a': {
        check_address(s, arg);
        // An IPv6 address comes in addition to the IPv4 one; it changes neither it nor the mode.
        if (const char* v6 = ipv6_address_arg(arg)) {
            copy_text(s->ip6_addr_str, v6);
            break;
        }
        s->ip_addr_str[0] = '\0';
        if (const char* colon = strchr(arg, ':')) {
            s->ip_mode[0] = '\0';
            copy_text(s->ip_mode, arg, static_cast<size_t>(colon - arg));
            copy_text(s->ip_addr_str, colon + 1);
        } else {
            copy_text(s->ip_addr_str, arg);
        }
        break;
    }
    case 'b': eee->reresolve_supernode = 1; break;
    case 'c':
        // A longer name would be cut to the field, and two distinct names would join one community.
        if (strlen(arg) > sizeof(eee->community))
            refuse(s, "-c %s: the community name is longer than %zu characters", arg, sizeof(eee->community));
        // The community is a fixed 16-byte field: a 16-character name leaves no terminator.
        memset(eee->community, 0, sizeof(eee->community));
        memcpy(eee->community, arg, strnlen(arg, sizeof(eee->community)));
        break;
    case 'd':
        check_device_name(s, arg);
        copy_text(s->device_name, arg);
        break;
    case 'E':
        TRACE(TRACE_DEBUG, "Enabling ethernet multicast traffic\n");
        eee->drop_multicast = 0;
        break;
    case 'f': eee->run_as_daemon = 0; break;
    case 'g': s->gid = numeric_id('g', arg); break;
    case 'h': help();
    case 'i': {
        // Unsigned on purpose: a negative interval wraps to a huge value and is clamped to the top.
        unsigned v = static_cast<unsigned>(atoi(arg));
        if (v < HOLEPUNCH_MIN) v = HOLEPUNCH_MIN;
        if (v > HOLEPUNCH_MAX) v = HOLEPUNCH_MAX;
        eee->holepunch_interval = v;
        break;
    }
    case 'k': {
        if (eee->keyfile[0] != '\0') key_conflict();
        wipe_and_free(s->encrypt_key);
        s->encrypt_key = strdup(arg);
        if (s->encrypt_key == nullptr) {
            TRACE(TRACE_ERROR, "Unable to allocate memory");
            exit(1);
        }
        break;
    }
    case 'K':
        if (s->encrypt_key != nullptr) key_conflict();
        copy_text(eee->keyfile, arg);
        TRACE(TRACE_DEBUG, "keyfile = '%s'\n", eee->keyfile);
        fprintf(stderr, "keyfile = '%s'\n", eee->keyfile);
        break;
    case 'l':
        if (eee->supernode_count >= RYX_EDGE_NUM_SUPERNODES) {
            fprintf(stderr, "Too many supernodes!\n");
            exit(1);
        }
        check_supernode(s, arg);
        copy_text(eee->supernode_list[eee->supernode_count], arg);
        TRACE(TRACE_DEBUG, "Adding supernode[%u] = %s\n", eee->supernode_count,
              eee->supernode_list[eee->supernode_count]);
        ++eee->supernode_count;
        break;
    case 'L':
        eee->local_ip_enabled = 1;
        copy_text(eee->local_ip_str, arg);
        TRACE(TRACE_DEBUG, "Storing local_ip_str = %s\n", eee->local_ip_str);
        break;
    case 'm':
        check_mac(s, arg);
        copy_text(s->device_mac, arg);
        break;
    case 'M':
        s->mtu = checked_number(s, 'M', arg, RYX_MTU_MIN, RYX_MTU_MAX, "the MTU",
                                           " (larger frames do not fit the 2048-byte packet buffers)");
        break;
    case 'p':
        s->local_port = checked_number(s, 'p', arg, 0, 65535, "the UDP port (0: any)");
        s->local_port_given = 1;
        break;
    case 'r': eee->forward_routed = 1; break;
    case 'R': break;
    case 's':
        if (s->netmask_given) TRACE(TRACE_WARNING, "Multiple subnet masks supplied.");
        check_netmask(s, arg);
        copy_text(s->netmask, arg);
        s->netmask_given = 1;
        break;
    case 't': s->mgmt_port = checked_number(s, 't', arg, 1, 65535, "the console port"); break;
    case 'u': s->uid = numeric_id('u', arg); break;
    case 'v': ++traceLevel; break;
    default: break;   // '?' and ':' are refused by the caller, which knows the word
    }
}

// Words that are not options are of no use to the edge; most often a blank split a value in two
// ("-l host 7654", a key holding blanks). The nearest option before the word is named, and no
// word is shown when that option is -k, whose value is key text.
void check_stray_words(edge_settings* s, int argc, char* const original[], char* const parsed[], int first) {
    for (int i = first; i < argc && s->refusal[0] == '\0'; ++i) {
        int at = 1;
        while (at < argc && original[at] != parsed[i]) ++at;
        int opt_at = at - 1;
        while (opt_at > 0 && original[opt_at][0] != '-') --opt_at;
        if (opt_at <= 0) {
            refuse(s, "stray word '%s' on the command line: it is not an option", parsed[i]);
            continue;
        }
        const char* opt = original[opt_at];
        if (strncmp(opt, "-k", 2) == 0)
            refuse(s, "stray word after -k (not shown): a key is one word, without blanks");
        else
            refuse(s, "stray word '%s' after %s: option values are single words", parsed[i], opt);
    }
}

void print_banner(FILE* out) {
    fprintf(out, "Welcome to ryx v.%s for %s\nBuilt on %s\n", RYX_VERSION, RYX_OSNAME, RYX_BUILDDATE);
    fputs("Copyright (C) ryx project\n", out);
    fputs("\n", out);
}

}  // namespace

void edge_settings_defaults(edge_settings* s) {
    *s = edge_settings{};
    copy_text(s->device_name, "edge0");
    copy_text(s->ip_mode, "static");
    copy_text(s->netmask, "255.255.255.0");
    s->mtu = RYX_DEFAULT_MTU;
    s->mgmt_port = RYX_EDGE_MGMT_PORT;
    s->ctl_socket_env = getenv(CONSOLE_SOCKET_ENV);
    s->ctl_group_env = getenv(CONSOLE_GROUP_ENV);
    s->metrics_env = getenv(EDGE_METRICS_ENV);
    if (const char* key = getenv("RYX_KEY")) {
        s->encrypt_key = strdup(key);
        if (s->encrypt_key == nullptr) {
            TRACE(TRACE_ERROR, "Unable to allocate memory");
            exit(1);
        }
    }
}

void edge_settings_release(edge_settings* s) {
    wipe_and_free(s->encrypt_key);
    s->encrypt_key = nullptr;
}

char* edge_flatten_args(int argc, char* argv[]) {
    char* line = static_cast<char*>(malloc(FLAT_LINE_SIZE));
    if (line == nullptr) {
        TRACE(TRACE_ERROR, "Unable to allocate memory");
        exit(1);
    }
    line[0] = '\0';
    if (argc > 0 && argv[0] != nullptr) {
        const size_t n = strnlen(argv[0], FLAT_LINE_SIZE - 1);
        memcpy(line, argv[0], n);
        line[n] = '\0';
    }
    for (int i = 1; i < argc; ++i) {
        if (argv[i][0] == '@') expand_param_file(line, argv[i] + 1);
        else append_to_line(line, argv[i]);
    }
    size_t n = strlen(line);
    while (n > 0 && line[n - 1] == ' ') line[--n] = '\0';
    return line;
}

void edge_hide_key_args(int argc, char* argv[]) {
    // Walks the words as getopt does: clustered short options, an argument either in the rest of
    // the word or in the next one, nothing after "--".
    auto takes_arg = [](char c) {
        for (const auto& o : OPTIONS)
            if (o.short_name == c) return o.has_arg;
        return false;
    };
    for (int i = 1; i < argc && argv[i] != nullptr; ++i) {
        char* w = argv[i];
        if (strcmp(w, "--") == 0) return;
        if (w[0] != '-' || w[1] == '-' || w[1] == '\0') continue;
        for (char* c = w + 1; *c != '\0'; ++c) {
            if (!takes_arg(*c)) continue;
            char* value = c[1] != '\0' ? c + 1 : (i + 1 < argc ? argv[++i] : nullptr);
            if (*c == 'k' && value != nullptr) explicit_bzero(value, strlen(value));
            break;
        }
    }
}

int edge_split_args(char* line, char*** argv_out) {
    *argv_out = nullptr;
    size_t cap = ARGV_INITIAL;
    char** vec = static_cast<char**>(calloc(cap, sizeof(char*)));
    int count = 0;
    if (vec == nullptr) TRACE(TRACE_ERROR, "Unable to allocate memory");
    for (char* p = line; vec != nullptr && *p != '\0';) {
        while (*p == ' ') ++p;
        if (*p == '\0') break;
        char* start = p;
        while (*p != '\0' && *p != ' ') ++p;
        char* word = strndup(start, static_cast<size_t>(p - start));
        if (word == nullptr) {
            TRACE(TRACE_ERROR, "Unable to allocate memory");
            edge_free_args(count, vec);
            vec = nullptr;
            break;
        }
        vec[count++] = word;
        // Growing when the count reaches the capacity keeps one free entry for the terminator.
        if (static_cast<size_t>(count) == cap) {
            char** grown = static_cast<char**>(realloc(vec, 2 * cap * sizeof(char*)));
            if (grown == nullptr) {
                TRACE(TRACE_ERROR, "Unable to re-allocate memory");
                edge_free_args(count, vec);
                vec = nullptr;
                break;
            }
            vec = grown;
            cap *= 2;
        }
    }
    wipe_and_free(line);
    if (vec == nullptr) return 0;   // parsing then sees no options and start-up shows the usage
    vec[count] = nullptr;
    *argv_out = vec;
    return count;
}

void edge_free_args(int argc, char** argv) {
    if (argv == nullptr) return;
    for (int i = 0; i < argc; ++i) wipe_and_free(argv[i]);
    free(argv);
}

void edge_parse_args(edge_context_t* eee, edge_settings* s, int argc, char* argv[]) {
    s->mtu = RYX_DEFAULT_MTU;
    s->mgmt_port = RYX_EDGE_MGMT_PORT;
    s->uid = 0;
    s->gid = 0;
    s->local_port = 0;
    s->local_port_given = 0;
    s->netmask_given = 0;
    if (argc < 1 || argv == nullptr) return;
    s->refusal[0] = '\0';
    // getopt_long moves the words that are not options to the end; the original order tells
    // which option a stray word followed.
    char** original = static_cast<char**>(calloc(static_cast<size_t>(argc) + 1, sizeof(char*)));
    if (original != nullptr) memcpy(original, argv, static_cast<size_t>(argc) * sizeof(char*));
    optind = 0;   // glibc reinitialises fully on 0, so a second parse (tests) starts clean
    int opt;
    while ((opt = getopt_long(argc, argv, SHORT_OPTS.data(), LONG_OPTS.data(), nullptr)) != -1) {
        if (opt == '?' || opt == ':')
            refuse_unknown(s, opt, optind > 0 && optind <= argc ? argv[optind - 1] : nullptr);
        else
            apply_option(eee, s, opt, optarg);
    }
    if (original != nullptr) check_stray_words(s, argc, original, argv, optind);
    free(original);
}

int edge_check_required(const edge_context_t* eee, const edge_settings* s) {
    if (s->device_name[0] == '\0' || eee->community[0] == 0 || s->ip_addr_str[0] == '\0') return -1;
    return 0;
}

const char* edge_missing_option(const edge_context_t* eee, const edge_settings* s) {
    if (eee->community[0] == 0) return "-c <community>";
    if (s->ip_addr_str[0] == '\0' && s->ip6_addr_str[0] != '\0')
        return "-a <mode:address> with an IPv4 address (an IPv6 -a comes beside it)";
    if (s->ip_addr_str[0] == '\0') return "-a <mode:address>";
    if (s->device_name[0] == '\0') return "-d <tun device>";
    return nullptr;
}

void print_ryx_version() { print_banner(stdout); }

void edge_print_usage(FILE* out) {
    print_banner(out);
    fputs("edge -d <tun device> -a [static:|dhcp:]<tun IP address> -c <community> [-k <encrypt key> | -K "
          "<key file>] [-s <netmask>] [-u <uid> -g <gid>][-f][-m <MAC address>]\n"
          "-l <supernode host:port> [-p <local port>] [-M <mtu>] [-r] [-E] [-v] [-t <mgmt port>] [-b] [-h]\n\n",
          out);
    for (const auto& o : OPTIONS) {
        if (o.usage == nullptr) continue;
        if (o.usage == MTU_USAGE_MARK) {
            fprintf(out, "-M <mtu>                 | Specify ryx MTU of edge interface (default %d).\n",
                    RYX_DEFAULT_MTU);
            continue;
        }
        fputs(o.usage, out);
        fputc('\n', out);
    }
    fputs("\nEnvironment variables:\n", out);
    fputs("  RYX_KEY                | Encryption key (ASCII). Not with -K or -k.\n", out);
}

void help() {
    edge_print_usage(stdout);
    fflush(stdout);
    exit(0);
}
