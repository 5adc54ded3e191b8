// Supernode registration: turns the configured "host:port" texts into supernode_sock, sends
// REGISTER_SUPER on the regular interval and on the fast-retry interval while an answer is
// outstanding, moves to the other supernode when the attempts run out, and accepts an
// acknowledgement only from the current supernode with the latest cookie. Also owns the announced
// local socket (local_sock). Every time here is passed in by the caller; nothing reads the clock.
#include "peers/registration.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include "host/sockets.h"
#include "host/trace.h"

static constexpr char TRACE_UNIT[] = "edge";

namespace {

constexpr unsigned FAST_RETRY_DIVISOR = 10;
constexpr int COOKIE_BYTE_RANGE = 255;   // bytes 0..254; 255 never appears in a cookie

void set_ipv4(ryx_sock_t* sock, const void* addr4) {
    sock->family = AF_RYX_INET;
    std::memset(sock->addr, 0, sizeof(sock->addr));
    std::memcpy(sock->addr, addr4, 4);
}

// Four dot-separated decimal numbers of at most 255 each; whatever follows the fourth is ignored,
// so "10.0.0.5:1234" reads as 10.0.0.5. Written out instead of sscanf so an absurdly long digit
// run cannot overflow anything.
bool parse_dotted_quad(const char* text, uint8_t out[4]) {
    const char* p = text;
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            if (*p != '.') return false;
            ++p;
        }
        if (*p < '0' || *p > '9') return false;
        unsigned value = 0;
        for (; *p >= '0' && *p <= '9'; ++p) {
            if (value <= 255) value = value * 10 + static_cast<unsigned>(*p - '0');
        }
        if (value > 255) return false;
        out[i] = static_cast<uint8_t>(value);
    }
    return true;
}

}  // namespace

void resolve_supernode(ryx_sock_t* sn, const char* addr) {
    // Split a copy: the configured text must survive for the next re-resolution.
    char work[RYX_EDGE_SN_HOST_SIZE];
    std::snprintf(work, sizeof(work), "%s", addr);

    char* save = nullptr;
    char* host;
    char* port = nullptr;
    if (work[0] == '[') {
        // "[2001:db8::1]:7654": the brackets keep the address's colons apart from the port's.
        char* close = std::strchr(work, ']');
        host = work + 1;
        if (close == nullptr || close == host) {
            TRACE(TRACE_WARNING, "Wrong supernode parameter (-l <host:port>)");
            return;
        }
        *close = '\0';
        if (close[1] == ':' && close[2] != '\0') port = close + 2;
    } else {
        host = strtok_r(work, ":", &save);
        if (host == nullptr) {
            TRACE(TRACE_WARNING, "Wrong supernode parameter (-l <host:port>)");
            return;
        }
        port = strtok_r(nullptr, ":", &save);
    }
    if (port != nullptr) {
        // Out-of-range numbers keep their low 16 bits, as a 16-bit port field would.
        sn->port = static_cast<uint16_t>(std::strtol(port, nullptr, 10));
    } else {
        // The port keeps its previous value; resolving the host is still worth doing.
        TRACE(TRACE_WARNING, "Bad supernode parameter (-l <host:port>) %s %s:%s", host, host, "");
    }

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    if (::getaddrinfo(host, nullptr, &hints, &res) != 0) {
        TRACE(TRACE_WARNING, "Failed to resolve supernode host %s, assuming numeric", host);
        const in_addr_t numeric = ::inet_addr(host);   // not dotted: 255.255.255.255
        set_ipv4(sn, &numeric);
        return;
    }
    if (sock_addr_from_addrinfo(sn, res) != 0) {
        TRACE(TRACE_WARNING, "Failed to resolve supernode IPv4 address for %s", host);
    }
    ::freeaddrinfo(res);
}

int send_supernode_register(edge_context_t* eee, const ryx_sock_t* supernode) {
    ryx_common_t cmn{};
    cmn.ttl = RYX_DEFAULT_TTL;
    cmn.msg_type = MSG_TYPE_REGISTER_SUPER;
    cmn.flags = 0;
    std::memcpy(cmn.community, eee->community, RYX_COMMUNITY_SIZE);

    ryx_REGISTER_SUPER_t reg{};
    for (auto& b : eee->super_cookie) b = static_cast<uint8_t>(std::rand() % COOKIE_BYTE_RANGE);
    std::memcpy(reg.cookie, eee->super_cookie, sizeof(reg.cookie));
    reg.reg_interval = static_cast<uint16_t>(eee->holepunch_interval);
    std::memcpy(reg.edgeMac, eee->device.mac_addr, sizeof(macaddr_t));
    reg.auth_scheme = 0;
    reg.auth_token_size = 0;
    if (eee->local_ip_enabled) {
        reg.flags = RYX_BODY_FLAG_LOCAL_SOCK;
        reg.local_sock = eee->local_sock;
    }

    uint8_t pktbuf[RYX_PKT_BUF_SIZE];
    size_t idx = 0;
    encode_REGISTER_SUPER(pktbuf, idx, &cmn, &reg);

    sockstr_t sockbuf;
    TRACE(TRACE_INFO, "send REGISTER_SUPER to %s", sock_to_cstr(sockbuf, supernode));
    return edge_send(eee, pktbuf, idx, supernode);
}

void update_supernode_reg(edge_context_t* eee, time_t nowTime) {
    // Unsigned seconds: a clock that steps back makes the edge wait until it passes the last
    // registration again instead of registering at once.
    const uint64_t now = static_cast<uint64_t>(nowTime);
    const uint64_t last = static_cast<uint64_t>(eee->last_register_super);

    if (eee->register_super_pending && now > last + eee->holepunch_interval / FAST_RETRY_DIVISOR) {
        TRACE(TRACE_DEBUG, "update_supernode_reg: doing fast retry.");
    } else if (now < last + eee->holepunch_interval) {
        return;
    }

    if (eee->super_attempts == 0) {
        // Wrap with a comparison, not a modulo: without any -l the count is 0 and the edge keeps
        // trying the (empty) slot 0.
        ++eee->supernode_idx;
        if (eee->supernode_idx >= eee->supernode_count ||
            eee->supernode_idx >= RYX_EDGE_NUM_SUPERNODES) {
            eee->supernode_idx = 0;
        }
        TRACE(TRACE_WARNING, "Supernode not responding - moving to %u of %u", eee->supernode_idx,
              eee->supernode_count);
        eee->super_attempts = REGISTER_SUPER_ATTEMPTS;
    } else {
        --eee->super_attempts;
    }

    const char* sn_text = eee->supernode_list[eee->supernode_idx];
    // With a single supernode and no -b the address resolved at start-up is kept for the run.
    if (eee->reresolve_supernode || eee->supernode_count > 1) {
        resolve_supernode(&eee->supernode_sock, sn_text);
    }

    TRACE(TRACE_DEBUG, "Registering with supernode (%s) (attempts left %u)", sn_text,
          eee->super_attempts);
    send_supernode_register(eee, &eee->supernode_sock);

    eee->last_register_super = nowTime;
    eee->register_super_pending = 1;
}

void handle_REGISTER_SUPER_ACK(RYX_HANDLER_ARGS) {
    (void)udp_len;
    sockstr_t sockbuf1;
    sockstr_t sockbuf2;

    // Only the supernode we registered with may confirm the registration; anybody who can guess a
    // cookie must not reset the attempts or the timers.
    if (sock_equal(sender, &eee->supernode_sock) != 0) {
        TRACE(TRACE_WARNING, "Rx REGISTER_SUPER_ACK from %s, not the current supernode %s: dropped",
              sock_to_cstr(sockbuf1, sender), sock_to_cstr(sockbuf2, &eee->supernode_sock));
        return;
    }
    if (!eee->register_super_pending) {
        TRACE(TRACE_WARNING, "Rx REGISTER_SUPER_ACK with no outstanding REGISTER_SUPER.");
        return;
    }

    ryx_REGISTER_SUPER_ACK_t ra{};
    decode_REGISTER_SUPER_ACK(&ra, cmn, udp_buf, rem, idx);

    macstr_t mac_buf;
    TRACE(TRACE_NORMAL, "Rx REGISTER_SUPER_ACK myMAC=%s [%s] (external %s). Attempts %u",
          macaddr_str(mac_buf, ra.edgeMac), sock_to_cstr(sockbuf1, sender),
          sock_to_cstr(sockbuf2, ra.sock.family != 0 ? &ra.sock : sender), eee->super_attempts);

    if (std::memcmp(ra.cookie, eee->super_cookie, sizeof(ra.cookie)) != 0) {
        // Typically the answer to a request that a fast retry has since replaced.
        TRACE(TRACE_WARNING, "Rx REGISTER_SUPER_ACK with wrong or old cookie.");
        return;
    }

    if (ra.backup_count != 0) {
        TRACE(TRACE_NORMAL, "Rx REGISTER_SUPER_ACK backup supernode at %s",
              sock_to_cstr(sockbuf1, &ra.backup_sock));
    }
    eee->last_p2p = now;
    eee->last_super = now;
    eee->register_super_pending = 0;
    eee->super_attempts = REGISTER_SUPER_ATTEMPTS;
}

int apply_local_ip(edge_context_t* eee) {
    eee->local_ip_enabled = 0;

    if (eee->local_ip_str[0] == '\0') {
        TRACE(TRACE_ERROR, "localip string is empty");
        return -1;
    }

    sockaddr_storage bound{};
    socklen_t len = sizeof(bound);
    ryx_sock_t own;
    if (::getsockname(eee->main_sock, reinterpret_cast<sockaddr*>(&bound), &len) != 0 ||
        sock_from_sockaddr(&own, &bound, len) != 0) {
        TRACE(TRACE_ERROR, "getsockname() failed");
        return -1;
    }

    std::memset(&eee->local_sock, 0, sizeof(eee->local_sock));

    ryx_sock_t found{};
    uint8_t addr4[4];
    if (parse_dotted_quad(eee->local_ip_str, addr4)) {
        set_ipv4(&found, addr4);
        eee->local_ip_enabled = 1;
    } else if (sock_from_ipv6_text(&found, eee->local_ip_str) == 0) {
        eee->local_ip_enabled = 1;
    } else if (std::strcmp(eee->local_ip_str, "auto") == 0) {
        // The address of the family the supernode is reached over, as the supernode's peers are.
        if (sock_local_towards(&eee->supernode_sock, &found) != 0) return -1;
        eee->local_ip_enabled = 1;
    }

    if (eee->local_ip_enabled) {
        eee->local_sock = found;
        eee->local_sock.port = own.port;
        sockstr_t sockbuf;
        TRACE(TRACE_NORMAL, "Local Socket is %s", sock_to_cstr(sockbuf, &eee->local_sock));
        return 0;
    }
    TRACE(TRACE_WARNING, "Wrong local_ip parameter (-L ip), disabled");
    return -1;
}
