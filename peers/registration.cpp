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

#include "host/resolver.h"
#include "host/sockets.h"
#include "host/trace.h"
#include "identity/admission_wire.h"
#include "identity/identity_edge.h"

static constexpr char TRACE_UNIT[] = "edge";

namespace {

constexpr unsigned FAST_RETRY_DIVISOR = 10;
// The quick round: an acknowledgement comes within milliseconds, so one still missing after more
// than a second (the next whole second but one) is asked for once more, and when neither request
// is answered by the next whole second the edge moves to the next supernode. A healthy edge sends
// nothing more than before unless its answer takes over a second; a failing one reaches the next
// supernode within 5 s of the registration that went unanswered.
constexpr time_t QUICK_RETRY_AFTER = 2;
constexpr time_t QUICK_MOVE_AFTER = 1;
constexpr unsigned QUICK_RETRIES = 1;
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

namespace {

// A supernode text split into its host and port. Logs what the text lacks; false without a host.
struct sn_text_t {
    char work[RYX_EDGE_SN_HOST_SIZE];   // split copy: the configured text must survive
    const char* host;
    uint16_t port;
    bool port_given;
};

bool split_sn_text(sn_text_t* t, const char* addr) {
    std::snprintf(t->work, sizeof(t->work), "%s", addr);
    char* save = nullptr;
    const char* port = nullptr;
    if (t->work[0] == '[') {
        // "[2001:db8::1]:7654": the brackets keep the address's colons apart from the port's.
        char* close = std::strchr(t->work, ']');
        t->host = t->work + 1;
        if (close == nullptr || close == t->host) {
            TRACE(TRACE_WARNING, "Wrong supernode parameter (-l <host:port>)");
            return false;
        }
        *close = '\0';
        if (close[1] == ':' && close[2] != '\0') port = close + 2;
        // What follows is read as the work buffer's text: the host alone, as after a split.
        std::memmove(t->work, t->host, std::strlen(t->host) + 1);
        t->host = t->work;
    } else {
        t->host = strtok_r(t->work, ":", &save);
        if (t->host == nullptr) {
            TRACE(TRACE_WARNING, "Wrong supernode parameter (-l <host:port>)");
            return false;
        }
        port = strtok_r(nullptr, ":", &save);
    }
    t->port_given = port != nullptr;
    t->port = 0;
    if (port != nullptr) {
        // Out-of-range numbers keep their low 16 bits, as a 16-bit port field would.
        t->port = static_cast<uint16_t>(std::strtol(port, nullptr, 10));
    } else {
        // The port keeps its previous value; resolving the host is still worth doing.
        TRACE(TRACE_WARNING, "Bad supernode parameter (-l <host:port>) %s %s:%s", t->work, t->host, "");
    }
    return true;
}

// An address that a registration may go to: never the unset 0.0.0.0 (which the kernel would take
// for this host) and never the broadcast address.
bool sn_usable(const ryx_sock_t* s) {
    static constexpr uint8_t NONE[16] = {};
    if (s->family == AF_RYX_INET6) return std::memcmp(s->addr, NONE, 16) != 0 && s->addr[0] != 0xff;   // nor multicast
    if (s->family != AF_RYX_INET) return false;
    static constexpr uint8_t ALL[4] = {255, 255, 255, 255};
    return std::memcmp(s->addr, NONE, 4) != 0 && std::memcmp(s->addr, ALL, 4) != 0;
}

ryx_sock_t sn_sock(const ryx_sock_t& addr, uint16_t port) {
    ryx_sock_t s = addr;
    s.port = port;
    return s;
}

// A numeric address of either family, IPv6 without its brackets (they went with the split).
bool numeric_address(const char* host, ryx_sock_t* out) { return sock_from_ip_text(out, host) == 0; }

void log_not_resolved(const char* host, int status, const ryx_sock_t* kept) {
    if (status == RESOLVE_NO_IPV4) {
        TRACE(TRACE_WARNING, "Failed to resolve supernode IPv4 address for %s", host);
    } else {
        TRACE(TRACE_WARNING, "Failed to resolve supernode host %s, assuming numeric", host);
    }
    if (kept != nullptr) {
        sockstr_t buf;
        TRACE(TRACE_WARNING, "Supernode host %s not resolved: keeping its last address %s", host,
              sock_to_cstr(buf, kept));
    } else {
        TRACE(TRACE_WARNING, "Supernode host %s not resolved: nothing is sent to it until it resolves; "
              "it is tried again at every registration", host);
    }
}

// Sends REGISTER_SUPER to the current supernode and remembers its cookie and destination.
void register_now(edge_context_t* eee) {
    sn_registration_t* reg = &eee->sn_reg;
    send_supernode_register(eee, &eee->supernode_sock);
    if (reg->unanswered_count == SN_UNANSWERED_KEPT) {
        for (uint32_t i = 1; i < SN_UNANSWERED_KEPT; ++i) reg->unanswered[i - 1] = reg->unanswered[i];
        --reg->unanswered_count;
    }
    sn_request_t* r = &reg->unanswered[reg->unanswered_count++];
    std::memcpy(r->cookie, eee->super_cookie, sizeof(r->cookie));
    r->dest = eee->supernode_sock;
    reg->unsent = 0;
}

// The address of the text at idx, now: a dotted address at once, a host name by a lookup off the
// loop whose answer a later step takes (the last good address stays in use meanwhile).
void refresh_address(edge_context_t* eee, uint32_t idx) {
    sn_registration_t* reg = &eee->sn_reg;
    sn_text_t t;
    if (!split_sn_text(&t, eee->supernode_list[idx])) return;
    const uint16_t port = t.port_given ? t.port : eee->supernode_sock.port;

    ryx_sock_t numeric;
    if (numeric_address(t.host, &numeric)) {
        const ryx_sock_t s = sn_sock(numeric, port);
        if (!sn_usable(&s)) {
            TRACE(TRACE_WARNING, "Supernode address %s cannot be used: nothing is sent to it", t.host);
            return;
        }
        reg->known[idx] = s;
        eee->supernode_sock = s;
        reg->no_address = 0;
        return;
    }

    if (resolver_busy(&reg->lookup)) {
        // One for this text is already under way; one for another text is of no use any more.
        if (reg->lookup_idx == idx) return;
        resolver_abandon(&reg->lookup);
    }
    if (resolver_start(&reg->lookup, t.host) == 0) {
        reg->lookup_idx = idx;
        reg->lookup_port = port;
    }
}

// Takes the answer of a finished lookup, if there is one.
void take_lookup_answer(edge_context_t* eee, time_t now) {
    sn_registration_t* reg = &eee->sn_reg;
    resolver_answer_t a;
    if (resolver_take(&reg->lookup, &a) != 1) return;
    const uint32_t idx = reg->lookup_idx;
    const bool current = idx == eee->supernode_idx;

    ryx_sock_t s{};
    if (a.status == RESOLVE_OK) s = sn_sock(a.addr, reg->lookup_port);
    if (a.status != RESOLVE_OK || !sn_usable(&s)) {
        const ryx_sock_t* kept = sn_usable(&reg->known[idx]) ? &reg->known[idx] : nullptr;
        log_not_resolved(a.host, a.status, kept);
        return;
    }
    reg->known[idx] = s;
    if (!current) return;

    if (reg->no_address || sock_equal(&s, &eee->supernode_sock) != 0) {
        sockstr_t buf;
        TRACE(TRACE_NORMAL, "Supernode %s is at %s", eee->supernode_list[idx], sock_to_cstr(buf, &s));
    }
    eee->supernode_sock = s;
    reg->no_address = 0;
    if (reg->unsent && eee->register_super_pending) {
        // The attempt that found no address counted already; it goes out now instead.
        register_now(eee);
        eee->last_register_super = now;
    }
}

// Whether the round under way is a quick one: each supernode gets one quick round after the last
// acknowledgement, so that two silent supernodes are not asked every second for ever.
bool quick_round(const edge_context_t* eee) {
    uint32_t n = eee->supernode_count;
    if (n < 1) n = 1;
    if (n > RYX_EDGE_NUM_SUPERNODES) n = RYX_EDGE_NUM_SUPERNODES;
    return eee->sn_reg.rounds_failed < n;
}

// When the next step sends (unsigned seconds, as update_supernode_reg compares them).
uint64_t next_due(const edge_context_t* eee) {
    const uint64_t last = static_cast<uint64_t>(eee->last_register_super);
    if (!eee->register_super_pending) return last + eee->holepunch_interval;
    if (quick_round(eee))
        return last + (eee->super_attempts > 0 || eee->sn_reg.checked ? QUICK_RETRY_AFTER : QUICK_MOVE_AFTER);
    return last + eee->holepunch_interval / FAST_RETRY_DIVISOR + 1;
}

// While registered with another supernode than the first, asks the first one too; the request is
// kept apart from the unanswered ones, whose acknowledgements concern the current supernode.
void probe_preferred(edge_context_t* eee) {
    sn_registration_t* reg = &eee->sn_reg;
    reg->probe_out = 0;
    if (eee->supernode_idx == 0 || eee->supernode_count < 2 || !sn_usable(&reg->known[0])) return;
    const ryx_sock_t dest = reg->known[0];
    uint8_t current[4];
    std::memcpy(current, eee->super_cookie, sizeof(current));
    TRACE(TRACE_DEBUG, "Asking the first supernode (%s) whether it answers again", eee->supernode_list[0]);
    send_supernode_register(eee, &dest);
    std::memcpy(reg->probe.cookie, eee->super_cookie, sizeof(reg->probe.cookie));
    std::memcpy(eee->super_cookie, current, sizeof(current));
    reg->probe.dest = dest;
    reg->probe_out = 1;
}

}  // namespace

time_t registration_due_in(const edge_context_t* eee, time_t now) {
    const uint64_t due = next_due(eee);
    const uint64_t at = static_cast<uint64_t>(now);
    return due > at ? static_cast<time_t>(due - at) : 0;
}

int resolve_supernode(ryx_sock_t* sn, const char* addr) {
    sn_text_t t;
    if (!split_sn_text(&t, addr)) return -1;

    ryx_sock_t found{};
    int status = RESOLVE_OK;
    if (!numeric_address(t.host, &found)) status = resolver_lookup_system(t.host, &found);
    const ryx_sock_t s = sn_sock(found, t.port_given ? t.port : sn->port);
    if (status != RESOLVE_OK || !sn_usable(&s)) {
        // The record stays as it was: a name that does not resolve never becomes an address.
        log_not_resolved(t.host, status, sn_usable(sn) ? sn : nullptr);
        return -1;
    }
    *sn = s;
    return 0;
}

// What a REGISTER_SUPER with this cookie says; a proof answering its challenge says the same.
static ryx_REGISTER_SUPER_t register_super_body(const edge_context_t* eee, const uint8_t* cookie) {
    ryx_REGISTER_SUPER_t reg{};
    std::memcpy(reg.cookie, cookie, sizeof(reg.cookie));
    reg.reg_interval = static_cast<uint16_t>(eee->holepunch_interval);
    std::memcpy(reg.edgeMac, eee->device.mac_addr, sizeof(macaddr_t));
    reg.auth_scheme = 0;
    reg.auth_token_size = 0;
    if (eee->local_ip_enabled) {
        reg.flags = RYX_BODY_FLAG_LOCAL_SOCK;
        reg.local_sock = eee->local_sock;
    }
    return reg;
}

int send_supernode_register(edge_context_t* eee, const ryx_sock_t* supernode) {
    ryx_common_t cmn{};
    cmn.ttl = RYX_DEFAULT_TTL;
    cmn.msg_type = MSG_TYPE_REGISTER_SUPER;
    cmn.flags = 0;
    std::memcpy(cmn.community, eee->community, RYX_COMMUNITY_SIZE);

    for (auto& b : eee->super_cookie) b = static_cast<uint8_t>(std::rand() % COOKIE_BYTE_RANGE);
    const ryx_REGISTER_SUPER_t reg = register_super_body(eee, eee->super_cookie);

    uint8_t pktbuf[RYX_PKT_BUF_SIZE];
    size_t idx = 0;
    encode_REGISTER_SUPER(pktbuf, idx, &cmn, &reg);

    sockstr_t sockbuf;
    TRACE(TRACE_INFO, "send REGISTER_SUPER to %s", sock_to_cstr(sockbuf, supernode));
    return sendto_sock(eee->main_sock, pktbuf, idx, supernode);
}

void update_supernode_reg(edge_context_t* eee, time_t nowTime) {
    sn_registration_t* reg = &eee->sn_reg;
    take_lookup_answer(eee, nowTime);

    // Unsigned seconds: a clock that steps back makes the edge wait until it passes the last
    // registration again instead of registering at once.
    const uint64_t now = static_cast<uint64_t>(nowTime);
    if (now < next_due(eee)) return;
    const bool regular = !eee->register_super_pending;
    if (!regular) TRACE(TRACE_DEBUG, "update_supernode_reg: doing fast retry.");

    if (eee->super_attempts == 0) {
        // Wrap with a comparison, not a modulo: without any -l the count is 0 and the edge keeps
        // trying the (empty) slot 0.
        ++eee->supernode_idx;
        if (eee->supernode_idx >= eee->supernode_count ||
            eee->supernode_idx >= RYX_EDGE_NUM_SUPERNODES) {
            eee->supernode_idx = 0;
        }
        const trace_fields fields{.supernode = eee->supernode_list[eee->supernode_idx]};
        TRACE_FIELDS(TRACE_WARNING, LOG_WARNING, &fields, "Supernode not responding - moving to %u of %u",
                     eee->supernode_idx, eee->supernode_count);
        if (reg->rounds_failed < UINT8_MAX) ++reg->rounds_failed;
        reg->checked = 0;
        eee->super_attempts = quick_round(eee) ? QUICK_RETRIES : REGISTER_SUPER_ATTEMPTS;
        if (eee->supernode_count > 1) {
            // Requests to the supernode left behind are answered by nobody we listen to any more.
            // With a single supernode the "move" stays on it, and its unanswered requests stand.
            reg->unanswered_count = 0;
            const ryx_sock_t* known = &reg->known[eee->supernode_idx];
            reg->no_address = sn_usable(known) ? 0 : 1;
            if (sn_usable(known)) eee->supernode_sock = *known;
        }
    } else if (regular && quick_round(eee)) {
        // Brought forward by a SUPERNODE_CHECK: the supernode is most likely gone, so one missed
        // acknowledgement is enough to move on.
        eee->super_attempts = reg->checked ? 0 : QUICK_RETRIES;
    } else {
        --eee->super_attempts;
    }

    const char* sn_text = eee->supernode_list[eee->supernode_idx];
    if (sn_usable(&eee->supernode_sock) && !reg->no_address) {
        reg->known[eee->supernode_idx] = eee->supernode_sock;
    } else {
        reg->no_address = 1;
    }
    // With a single supernode and no -b the address is kept for the run once it is known. A name
    // is looked up off the loop: this attempt still goes to the last good address.
    if (eee->reresolve_supernode || eee->supernode_count > 1 || reg->no_address) {
        refresh_address(eee, eee->supernode_idx);
    }

    TRACE(TRACE_DEBUG, "Registering with supernode (%s) (attempts left %u)", sn_text,
          eee->super_attempts);
    if (reg->no_address) {
        TRACE(TRACE_WARNING, "No address for supernode %s yet: REGISTER_SUPER not sent", sn_text);
        reg->unsent = 1;
    } else {
        register_now(eee);
    }
    if (regular) probe_preferred(eee);

    eee->last_register_super = nowTime;
    eee->register_super_pending = 1;
}

void handle_REGISTER_SUPER_ACK(RYX_HANDLER_ARGS) {
    (void)udp_len;
    sn_registration_t* reg = &eee->sn_reg;
    sockstr_t sockbuf1;
    sockstr_t sockbuf2;

    // Only a supernode we registered with may confirm the registration; anybody who can guess a
    // cookie must not reset the attempts or the timers. A lookup may have moved the current
    // address since a request went out, so the places the unanswered requests went count too.
    bool from_ours = sock_equal(sender, &eee->supernode_sock) == 0;
    for (uint32_t i = 0; i < reg->unanswered_count && !from_ours; ++i)
        from_ours = sock_equal(sender, &reg->unanswered[i].dest) == 0;
    const bool from_probe = reg->probe_out && sock_equal(sender, &reg->probe.dest) == 0;
    from_ours = from_ours || from_probe;
    if (!from_ours) {
        TRACE(TRACE_WARNING, "Rx REGISTER_SUPER_ACK from %s, not the current supernode %s: dropped",
              sock_to_cstr(sockbuf1, sender), sock_to_cstr(sockbuf2, &eee->supernode_sock));
        return;
    }
    if (!eee->register_super_pending && !from_probe) {
        TRACE(TRACE_WARNING, "Rx REGISTER_SUPER_ACK with no outstanding REGISTER_SUPER.");
        return;
    }

    ryx_REGISTER_SUPER_ACK_t ra{};
    decode_REGISTER_SUPER_ACK(&ra, cmn, udp_buf, rem, idx);

    if (from_probe && std::memcmp(ra.cookie, reg->probe.cookie, sizeof(ra.cookie)) == 0) {
        // The first supernode answers again: the edge goes back to it, registered there now.
        TRACE(TRACE_NORMAL, "First supernode %s answers again - moving back to 0 of %u",
              sock_to_cstr(sockbuf1, sender), eee->supernode_count);
        eee->supernode_idx = 0;
        eee->supernode_sock = reg->probe.dest;
        reg->no_address = 0;
        reg->probe_out = 0;
        reg->rounds_failed = 0;
        eee->last_p2p = now;
        eee->last_super = now;
        eee->register_super_pending = 0;
        eee->super_attempts = REGISTER_SUPER_ATTEMPTS;
        reg->unanswered_count = 0;
        identity_edge_registered(eee, sender);
        return;
    }
    if (!eee->register_super_pending) {
        TRACE(TRACE_WARNING, "Rx REGISTER_SUPER_ACK with no outstanding REGISTER_SUPER.");
        return;
    }

    macstr_t mac_buf;
    const trace_fields fields{.supernode = eee->supernode_list[eee->supernode_idx < RYX_EDGE_NUM_SUPERNODES ? eee->supernode_idx : 0]};
    TRACE_FIELDS(TRACE_NORMAL, LOG_INFO, &fields, "Rx REGISTER_SUPER_ACK myMAC=%s [%s] (external %s). Attempts %u",
                 macaddr_str(mac_buf, ra.edgeMac), sock_to_cstr(sockbuf1, sender),
                 sock_to_cstr(sockbuf2, ra.sock.family != 0 ? &ra.sock : sender), eee->super_attempts);

    // The answer to any request still unanswered counts, not only to the latest: when answers take
    // longer than a fast retry, each one would otherwise meet a newer cookie, and the edge would
    // never register.
    bool matched = std::memcmp(ra.cookie, eee->super_cookie, sizeof(ra.cookie)) == 0 &&
                   sock_equal(sender, &eee->supernode_sock) == 0;
    for (uint32_t i = 0; i < reg->unanswered_count && !matched; ++i) {
        const sn_request_t& r = reg->unanswered[i];
        matched = std::memcmp(ra.cookie, r.cookie, sizeof(ra.cookie)) == 0 && sock_equal(sender, &r.dest) == 0;
        if (matched && i + 1 < reg->unanswered_count)
            TRACE(TRACE_DEBUG, "REGISTER_SUPER_ACK answers an earlier REGISTER_SUPER (%u of %u unanswered)",
                  i + 1, reg->unanswered_count);
    }
    if (!matched) {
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
    reg->unanswered_count = 0;
    reg->rounds_failed = 0;
    reg->checked = 0;
    identity_edge_registered(eee, sender);
}

void handle_SUPERNODE_CHECK(RYX_HANDLER_ARGS) {
    (void)cmn;
    (void)udp_len;
    sn_registration_t* reg = &eee->sn_reg;
    sockstr_t from;
    if (rem < 6 || std::memcmp(udp_buf + idx, eee->device.mac_addr, 6) != 0) {
        TRACE(TRACE_DEBUG, "SUPERNODE_CHECK from %s not for us: ignored", sock_to_cstr(from, sender));
        return;
    }
    const bool recent = reg->last_check != 0 && now - reg->last_check < SN_CHECK_SPACING && now >= reg->last_check;
    if (eee->register_super_pending || recent) return;   // a check is under way already
    reg->last_check = now;
    reg->checked = 1;
    TRACE(TRACE_NORMAL, "Rx SUPERNODE_CHECK from %s: registering with the supernode now", sock_to_cstr(from, sender));
    // Due at once: the next step registers, and a silent supernode is left after the quick round.
    eee->last_register_super = now - static_cast<time_t>(eee->holepunch_interval);
}

void registration_shutdown(edge_context_t* eee) { resolver_abandon(&eee->sn_reg.lookup); }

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

int registration_wake_fd(const edge_context_t* eee) { return resolver_fd(&eee->sn_reg.lookup); }

// A supernode whose community has a CA answers a REGISTER_SUPER with a challenge. It counts only
// from where a request of ours went and with that request's cookie (so nobody else can make the
// edge sign), and is answered with the proof; the acknowledgement then comes as for any
// registration.
void handle_REGISTER_CHALLENGE(RYX_HANDLER_ARGS) {
    (void)cmn;
    (void)now;
    const sn_registration_t* reg = &eee->sn_reg;
    uint8_t cookie[4];
    if (decode_buf(cookie, sizeof(cookie), udp_buf, rem, idx) == 0) return;
    bool ours = std::memcmp(cookie, eee->super_cookie, sizeof(cookie)) == 0 && sock_equal(sender, &eee->supernode_sock) == 0;
    for (uint32_t i = 0; i < reg->unanswered_count && !ours; ++i)
        ours = std::memcmp(cookie, reg->unanswered[i].cookie, sizeof(cookie)) == 0 &&
               sock_equal(sender, &reg->unanswered[i].dest) == 0;
    if (!ours && reg->probe_out)
        ours = std::memcmp(cookie, reg->probe.cookie, sizeof(cookie)) == 0 && sock_equal(sender, &reg->probe.dest) == 0;
    sockstr_t from;
    if (!ours) {
        TRACE(TRACE_WARNING, "Rx REGISTER_CHALLENGE from %s answering no REGISTER_SUPER of ours: dropped",
              sock_to_cstr(from, sender));
        return;
    }
    if (!identity_edge_active(eee)) {
        TRACE(TRACE_WARNING, "Supernode %s registers certified edges only, and this edge holds no identity",
              sock_to_cstr(from, sender));
        return;
    }
    const ryx_REGISTER_SUPER_t body = register_super_body(eee, cookie);
    uint8_t out[RYX_PKT_BUF_SIZE];
    const int n = identity_edge_prove(eee, udp_buf, udp_len, &body, out, sizeof(out));
    if (n < 0) return;
    TRACE(TRACE_INFO, "send REGISTER_PROOF to %s", sock_to_cstr(from, sender));
    (void)sendto_sock(eee->main_sock, out, static_cast<size_t>(n), sender);
}

void handle_PEER_CERT(RYX_HANDLER_ARGS) {
    (void)cmn, (void)rem, (void)idx, (void)now;
    if (sock_equal(sender, &eee->supernode_sock) != 0) return;
    identity_edge_take_peer_cert(eee, udp_buf, udp_len);
}

void handle_BLOCKLIST(RYX_HANDLER_ARGS) {
    (void)cmn, (void)rem, (void)idx, (void)now;
    // Signed by the CA, so whoever sends it cannot forge it; still only the supernode's is read.
    if (sock_equal(sender, &eee->supernode_sock) != 0) return;
    identity_edge_take_blocklist(eee, udp_buf, udp_len);
}
