// The cluster side of the supernode: what it knows of the other members, the cluster datagram that
// carries a relayed frame to another member, and the decisions where a frame or a query goes when
// its edge is not one of ours. Talking to the registry is sn_registry.cpp's job; this unit only
// calls it, and works (from what it was told) when there is none, which is how the tests drive it.
#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <sys/socket.h>

#include "host/sockets.h"
#include "host/trace.h"
#include "supernode/sn_admission.h"
#include "supernode/sn_cluster.h"

// Forwards frames between supernodes and caches what the registry reported about members,
// communities and edges registered elsewhere. On the way out, sn_cluster_unicast picks the owning
// member from the remote cache, while sn_cluster_fanout takes every live owner of the community.
// Both wrap the PACKET in sn->out into cl->out with the sender's name, the time and an HMAC. On
// the way in, sn_cluster_receive unwraps, checks and hands the frame to local edges. All state
// hangs off sn_cluster_t, so sn_cluster_init must succeed before any other call; the hooks on the
// receive path return early when sn->cluster is null.
static constexpr char TRACE_UNIT[] = "supernode";

namespace {

// Smallest payload whose MAC addresses may be read: sn_cluster_receive finds the Ethernet header
// two bytes after the common header, and checks this length before touching it.
constexpr size_t PACKET_MIN = RYX_COMMON_SIZE + 2 + RYX_ETH_HDR_SIZE;

// The length is passed explicitly so zero bytes inside or after the name stay part of the key; two
// communities match only when all RYX_COMMUNITY_SIZE bytes do.
std::string community_key(const uint8_t* community) {
    return std::string(reinterpret_cast<const char*>(community), RYX_COMMUNITY_SIZE);
}

// The lowest bit of the first octet marks a group address, so this covers multicast as well as
// broadcast: ff and 01 give true, 02 gives false.
bool mac_is_group(const uint8_t* mac) { return (mac[0] & 0x01) != 0; }

// Each refusal goes through here so that the counter and the drop report stay in step. sn->cluster
// must not be null.
__attribute__((format(printf, 3, 4))) void refuse(sn_state_t* sn, const ryx_sock_t* sender, const char* fmt, ...) {
    ++sn->cluster->stats.fwd_refused;
    va_list va;
    va_start(va, fmt);
    sn_vdrop(sn, sender, "cluster datagram", fmt, va);
    va_end(va);
}

// Keys with the first secret_len bytes only, not the whole zero-padded array, so members agree
// whatever their array size. md needs room for the 32 bytes of a SHA-256 digest.
void hmac(const sn_cluster_t* cl, const uint8_t* data, size_t len, uint8_t* md) {
    unsigned int md_len = 0;
    HMAC(EVP_sha256(), cl->secret.data(), static_cast<int>(cl->secret_len), data, len, md, &md_len);
}

// Writes the most significant byte first, independent of the host's byte order: 258 (0x0102) ends
// in p[6] = 1 and p[7] = 2. get_u64 must mirror this.
void put_u64(uint8_t* p, uint64_t v) {
    for (int i = 7; i >= 0; --i) {
        p[i] = static_cast<uint8_t>(v);
        v >>= 8;
    }
}

uint64_t get_u64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
    return v;
}

// Sends the wrapped datagram to one member; false when the payload does not fit.
bool send_wrapped(sn_state_t* sn, size_t wrapped, const sn_member_t& m) {
    // A failed send is not counted in fwd_out, so the counter holds only datagrams the send
    // callback accepted.
    if (sn->send(sn->send_ctx, sn->cluster->out.data(), wrapped, &m.sock) < 0) return false;
    ++sn->cluster->stats.fwd_out;
    return true;
}

// Kind 2 or 4 about one of our edges, built in cl->out: its length, 0 when it does not fit.
size_t wrap_entry(sn_state_t* sn, const sn_edge_t* rec, time_t now, uint8_t kind) {
    sn_cluster_t* cl = sn->cluster;
    std::array<uint8_t, 256> note;
    memcpy(note.data(), rec->community, RYX_COMMUNITY_SIZE);
    memcpy(note.data() + RYX_COMMUNITY_SIZE, rec->mac, 6);
    const size_t head = RYX_COMMUNITY_SIZE + 6;
    const size_t n = sn_cluster_format_entry(reinterpret_cast<char*>(note.data() + head), note.size() - head,
                                             cl->name.c_str(), rec, sn_admission_bound(sn, rec->community, rec->mac, now));
    if (n == 0) return 0;
    return sn_cluster_wrap(cl, cl->out.data(), cl->out.size(), note.data(), head + n, now, kind);
}

// Takes the first len bytes of sn->out and leaves the result in cl->out, the one shared buffer, so
// it has to be sent before the next wrap. Returns the wrapped size, or 0 when it would not fit.
size_t wrap_out(sn_state_t* sn, size_t len, time_t now) {
    sn_cluster_t* cl = sn->cluster;
    const size_t n = sn_cluster_wrap(cl, cl->out.data(), cl->out.size(), sn->out.data(), len, now);
    if (n == 0) TRACE(TRACE_INFO, "PACKET of %zu bytes is too large to forward to another supernode", len);
    return n;
}

bool sock_text(char* out, size_t size, const ryx_sock_t& s) {
    if (s.family == 0) return snprintf(out, size, "-") > 0;
    const bool v6 = s.family == AF_RYX_INET6;
    const std::string hex = sn_cluster_hex(s.addr, v6 ? 16 : 4);
    return snprintf(out, size, "%s:%s:%u", v6 ? "v6" : "v4", hex.c_str(), static_cast<unsigned>(s.port)) > 0;
}

// Accepts lower case only, which is what sn_cluster_hex produces.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Reads back what sock_text wrote. "-" succeeds with family 0, so a caller that needs a real
// address has to test the family itself. On failure *s may be partly filled.
int parse_sock_text(const char* t, ryx_sock_t* s) {
    *s = ryx_sock_t{};
    if (strcmp(t, "-") == 0) return 0;
    size_t n;
    if (strncmp(t, "v4:", 3) == 0) {
        s->family = AF_RYX_INET;
        n = 4;
    } else if (strncmp(t, "v6:", 3) == 0) {
        s->family = AF_RYX_INET6;
        n = 16;
    } else {
        return -1;
    }
    t += 3;
    for (size_t i = 0; i < n; ++i) {
        const int hi = hex_digit(t[2 * i]);
        // The low digit is read only once the high one is valid, so text that ends early stops at
        // its terminator instead of being read past it.
        const int lo = hi < 0 ? -1 : hex_digit(t[2 * i + 1]);
        if (hi < 0 || lo < 0) return -1;
        s->addr[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    t += 2 * n;
    if (*t != ':') return -1;
    char* end = nullptr;
    const unsigned long port = strtoul(t + 1, &end, 10);
    // Refuses a missing number, trailing characters and ports outside 1 to 65535; a number too
    // large for strtoul comes back as its maximum and fails the range test too.
    if (end == t + 1 || *end != '\0' || port == 0 || port > 65535) return -1;
    s->port = static_cast<uint16_t>(port);
    return 0;
}

// Whether this is the first copy of an accepted datagram: remembered by sending time, so a copy is
// found with one look-up, and forgotten once that time is outside the accepted skew.
bool first_copy(sn_cluster_t* cl, uint64_t sent, const uint8_t* hmac_tag, time_t now) {
    uint64_t tag = 0;
    for (int i = 0; i < 8; ++i) tag = (tag << 8) | hmac_tag[i];
    const uint64_t oldest = static_cast<uint64_t>(now - SN_CLUSTER_SKEW);
    for (auto it = cl->seen.begin(); it != cl->seen.end();) it = it->first < oldest ? cl->seen.erase(it) : std::next(it);
    return cl->seen[sent].insert(tag).second;
}

// The community, the MAC and the registry value of one edge of the sender (kinds 2 and 4), into
// the cache of remote entries unless the edge is one of ours; false (refused) when unreadable.
bool take_entry(sn_state_t* sn, const sn_cluster_msg_t* msg, const ryx_sock_t* sender, time_t now) {
    sn_cluster_t* cl = sn->cluster;
    constexpr size_t HEAD = RYX_COMMUNITY_SIZE + 6;
    sn_remote_t r;
    time_t life = 0;
    if (msg->payload_len <= HEAD ||
        sn_cluster_parse_entry(reinterpret_cast<const char*>(msg->payload + HEAD), msg->payload_len - HEAD, &r,
                               &life) < 0 ||
        strcmp(r.owner, msg->name) != 0) {
        refuse(sn, sender, "carries no registration of '%s'", msg->name);
        return false;
    }
    const uint8_t* community = msg->payload;
    const uint8_t* mac = msg->payload + RYX_COMMUNITY_SIZE;
    // A MAC bound here to a certificate moves only with a proof of that certificate.
    if (const cert_fp_t* mine = sn_admission_bound(sn, community, mac, now);
        mine != nullptr && (!r.bound || r.fp != *mine)) {
        macstr_t m;
        refuse(sn, sender, "from '%s' moves %s, bound here to another certificate", msg->name, macaddr_str(m, mac));
        return false;
    }
    ++cl->stats.fwd_in;
    r.expires = r.sock_expires = now + (life < SN_REMOTE_CACHE ? life : SN_REMOTE_CACHE);
    if (msg->kind == SN_CLUSTER_KIND_ENTRY) {
        // An entry of an edge that (still) registers here is not taken: the local entry answers
        // for it, and only news of a newer registration (kind 2) or the owner set ends it. Nor
        // one that contradicts what is known of another owner: it may have been sent just before
        // the edge moved there (whose news came first), and would send the edge's frames to where
        // it no longer is.
        if (sn_table_find(&sn->table, community, mac, now) != nullptr) return true;
        auto known = cl->remote.find(sn_make_key(community, mac));
        if (known != cl->remote.end() && known->second.known && known->second.expires >= now &&
            strcmp(known->second.owner, msg->name) != 0)
            return true;
    }
    sn_cluster_learn_remote(cl, community, mac, &r);
    return true;
}

void take_registration(sn_state_t* sn, const sn_cluster_msg_t* msg, const ryx_sock_t* sender, time_t now) {
    sn_cluster_t* cl = sn->cluster;
    if (!take_entry(sn, msg, sender, now)) return;
    const uint8_t* community = msg->payload;
    const uint8_t* mac = msg->payload + RYX_COMMUNITY_SIZE;
    // The sender serves the community from now on: broadcasts go there too, before the next
    // refresh of who serves it says so.
    auto set = cl->communities.find(community_key(community));
    if (set != cl->communities.end() &&
        std::find(set->second.owners.begin(), set->second.owners.end(), msg->name) == set->second.owners.end())
        set->second.owners.emplace_back(msg->name);
    sn_cluster_moved_away(sn, community, mac, static_cast<time_t>(msg->sent), now);
}

}  // namespace

// The allowed characters contain no space, so a name stays a single field in a registry entry. The
// length limit also lets it fit the name field of an unwrapped message.
bool sn_cluster_name_ok(const char* name) {
    const size_t n = strlen(name);
    if (n == 0 || n > SN_NAME_MAX) return false;
    for (size_t i = 0; i < n; ++i) {
        const char c = name[i];
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

int sn_cluster_init(sn_cluster_t* cl, const char* name, const ryx_sock_t* self, const uint8_t* secret,
                    size_t secret_len) {
    if (!sn_cluster_name_ok(name) || secret_len < 16 || secret_len > SN_SECRET_MAX) return -1;
    cl->name = name;
    cl->self = *self;
    cl->secret.fill(0);
    memcpy(cl->secret.data(), secret, secret_len);
    cl->secret_len = secret_len;
    cl->members.clear();
    cl->communities.clear();
    // Both are keyed by MACs that clients choose: seeded like the edge table.
    const size_t seed = static_cast<size_t>(time(nullptr)) * 0x9E3779B97F4A7C15ULL ^ reinterpret_cast<uintptr_t>(cl);
    cl->remote = std::unordered_map<sn_key_t, sn_remote_t, sn_key_hash>(64, sn_key_hash{seed});
    cl->waiting = std::unordered_map<sn_key_t, std::vector<sn_asker_t>, sn_key_hash>(64, sn_key_hash{seed ^ 1});
    cl->registry = nullptr;
    cl->seen.clear();
    cl->now_ms = 0;
    cl->heard.clear();
    cl->silent.clear();
    cl->alive_sent = 0;
    cl->ticked = 0;
    cl->shared_silence = nullptr;
    cl->follower = false;
    cl->silence_seen = 0;
    cl->stats = sn_cluster_stats_t{};
    cl->out.fill(0);
    // A random start, so a restarted member's datagrams are not copies of those it sent before.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&cl->tx_seq), sizeof(cl->tx_seq)) != 1) return -1;
    return 0;
}

int sn_cluster_parse_sock(ryx_sock_t* out, const char* text) {
    *out = ryx_sock_t{};
    std::string host;
    const char* port_text;
    if (text[0] == '[') {
        const char* close = strchr(text, ']');
        if (close == nullptr || close[1] != ':') return -1;
        host.assign(text + 1, static_cast<size_t>(close - text - 1));
        port_text = close + 2;
        if (inet_pton(AF_INET6, host.c_str(), out->addr) != 1) return -1;
        out->family = AF_RYX_INET6;
    } else {
        const char* colon = strrchr(text, ':');
        if (colon == nullptr) return -1;
        host.assign(text, static_cast<size_t>(colon - text));
        port_text = colon + 1;
        if (inet_pton(AF_INET, host.c_str(), out->addr) != 1) return -1;
        out->family = AF_RYX_INET;
    }
    char* end = nullptr;
    const unsigned long port = strtoul(port_text, &end, 10);
    if (end == port_text || *end != '\0' || port == 0 || port > 65535) return -1;
    out->port = static_cast<uint16_t>(port);
    return 0;
}

std::string sn_cluster_hex(const uint8_t* p, size_t n) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string s;
    s.reserve(2 * n);
    for (size_t i = 0; i < n; ++i) {
        s += HEX[p[i] >> 4];
        s += HEX[p[i] & 0xf];
    }
    return s;
}

// ---- what the registry tells us ----

void sn_cluster_learn_member(sn_cluster_t* cl, const char* name, const ryx_sock_t* sock, time_t expires) {
    for (sn_member_t& m : cl->members) {
        if (m.name != name) continue;
        // A member that came back at another address announces both for a while: the newer wins.
        if (expires >= m.expires) {
            m.sock = *sock;
            m.expires = expires;
        }
        return;
    }
    cl->members.push_back(sn_member_t{name, *sock, expires});
}

void sn_cluster_forget_members(sn_cluster_t* cl) { cl->members.clear(); }

// The pointer refers into cl->members, so it is valid only until a member is added or the list is
// cleared. A member still counts in the second it expires.
const sn_member_t* sn_cluster_member(const sn_cluster_t* cl, const char* name, time_t now) {
    for (const sn_member_t& m : cl->members)
        if (m.name == name && m.expires >= now) return &m;
    return nullptr;
}

// Replaces the whole owner list, so owners that are gone drop out. Our own name may be among them;
// sn_cluster_fanout skips it.
void sn_cluster_learn_community(sn_cluster_t* cl, const uint8_t* community, std::vector<std::string> owners,
                                time_t now) {
    sn_community_set_t& set = cl->communities[community_key(community)];
    set.owners = std::move(owners);
    set.fetched = now;
}

// Overwrites the complete entry, including a placeholder left by sn_cluster_unicast and its
// refreshing mark.
void sn_cluster_learn_remote(sn_cluster_t* cl, const uint8_t* community, const uint8_t* mac, const sn_remote_t* r) {
    cl->remote[sn_make_key(community, mac)] = *r;
}

// ---- the cluster datagram ----

bool sn_cluster_is_cluster_datagram(const uint8_t* buf, size_t len) {
    return len >= sizeof(SN_CLUSTER_MAGIC) && memcmp(buf, SN_CLUSTER_MAGIC, sizeof(SN_CLUSTER_MAGIC)) == 0;
}

size_t sn_cluster_wrap(sn_cluster_t* cl, uint8_t* out, size_t out_size, const uint8_t* payload,
                       size_t payload_len, time_t now, uint8_t kind) {
    const size_t n = cl->name.size();
    const size_t total = SN_CLUSTER_FIXED + n + payload_len;
    if (total > out_size) return 0;
    memcpy(out, SN_CLUSTER_MAGIC, 4);                        // 0: magic
    out[4] = kind;                                           // 4: kind
    out[5] = static_cast<uint8_t>(n);                        // 5: name length
    memcpy(out + 6, cl->name.data(), n);                     // 6: name
    put_u64(out + 6 + n, static_cast<uint64_t>(now));        // 6+n: sending time
    put_u64(out + 14 + n, cl->tx_seq++);                     // 14+n: sequence number
    if (payload_len != 0) memcpy(out + 22 + n, payload, payload_len);   // 22+n: payload
    hmac(cl, out, total - SN_HMAC_SIZE, out + total - SN_HMAC_SIZE);   // end-32: HMAC
    return total;
}

int sn_cluster_unwrap(const sn_cluster_t* cl, const uint8_t* buf, size_t len, sn_cluster_msg_t* msg,
                      const char** why) {
    *msg = sn_cluster_msg_t{};
    if (!sn_cluster_is_cluster_datagram(buf, len) || len < 6) {
        *why = "not a cluster datagram";
        return -1;
    }
    if (buf[4] != SN_CLUSTER_KIND_FRAME && buf[4] != SN_CLUSTER_KIND_REGISTERED && buf[4] != SN_CLUSTER_KIND_ALIVE &&
        buf[4] != SN_CLUSTER_KIND_ENTRY) {
        *why = "unknown kind";
        return -1;
    }
    const size_t n = buf[5];
    if (n == 0 || n > SN_NAME_MAX) {
        *why = "bad name length";
        return -1;
    }
    if (len < SN_CLUSTER_FIXED + n) {
        *why = "cut short";
        return -1;
    }
    memcpy(msg->name, buf + 6, n);
    msg->name[n] = '\0';
    if (strlen(msg->name) != n || !sn_cluster_name_ok(msg->name)) {
        *why = "bad name";
        return -1;
    }
    uint8_t md[SN_HMAC_SIZE];
    hmac(cl, buf, len - SN_HMAC_SIZE, md);
    if (CRYPTO_memcmp(md, buf + len - SN_HMAC_SIZE, SN_HMAC_SIZE) != 0) {
        *why = "bad HMAC";
        return -1;
    }
    msg->kind = buf[4];
    msg->sent = get_u64(buf + 6 + n);
    msg->payload = buf + 22 + n;
    msg->payload_len = len - SN_CLUSTER_FIXED - n;
    return 0;
}

// ---- receive-path hooks ----

bool sn_cluster_receive(sn_state_t* sn, const uint8_t* buf, size_t len, const ryx_sock_t* sender, time_t now) {
    sn_cluster_t* cl = sn->cluster;
    if (cl == nullptr || !sn_cluster_is_cluster_datagram(buf, len)) return false;
    sn_cluster_msg_t msg;
    const char* why = "";
    if (sn_cluster_unwrap(cl, buf, len, &msg, &why) < 0) {
        refuse(sn, sender, "%s", why);
        return true;
    }
    const sn_member_t* m = sn_cluster_member(cl, msg.name, now);
    if (m == nullptr && msg.kind == SN_CLUSTER_KIND_ALIVE && msg.name != cl->name) {
        // Signed, so from a member we have not read from the registry yet (we started a moment
        // ago): nothing to refuse, nothing to take either.
        TRACE(TRACE_DEBUG, "'%s' says it is alive, not a member here yet", msg.name);
        return true;
    }
    if (m == nullptr || msg.name == cl->name || sock_equal(&m->sock, sender) != 0) {
        refuse(sn, sender, "'%s' is not a cluster member at this address", msg.name);
        return true;
    }
    const int64_t skew = static_cast<int64_t>(msg.sent) - static_cast<int64_t>(now);
    if (skew > SN_CLUSTER_SKEW || skew < -SN_CLUSTER_SKEW) {
        refuse(sn, sender, "sent %" PRId64 " s from our time", skew);
        return true;
    }
    if (!first_copy(cl, msg.sent, buf + len - SN_HMAC_SIZE, now)) {
        refuse(sn, sender, "a copy of a datagram from '%s' accepted before", msg.name);
        return true;
    }
    cl->heard[msg.name] = cl->now_ms;
    if (cl->silent.erase(msg.name) != 0 && !cl->follower) {
        TRACE(TRACE_NORMAL, "Member '%s' is heard from again", msg.name);
        if (cl->shared_silence != nullptr) {
            const std::lock_guard<std::mutex> hold(cl->shared_silence->lock);
            cl->shared_silence->silent.erase(msg.name);
            ++cl->shared_silence->changes;
        }
    }
    if (msg.kind == SN_CLUSTER_KIND_ALIVE) return true;
    if (msg.kind == SN_CLUSTER_KIND_REGISTERED) {
        take_registration(sn, &msg, sender, now);
        return true;
    }
    if (msg.kind == SN_CLUSTER_KIND_ENTRY) {
        (void)take_entry(sn, &msg, sender, now);
        return true;
    }

    const uint8_t* p = msg.payload;
    ryx_common_t hdr{};
    size_t rem = msg.payload_len, idx = 0;
    if (msg.payload_len < PACKET_MIN || decode_common(&hdr, p, rem, idx) != static_cast<int>(RYX_COMMON_SIZE) ||
        hdr.msg_type != MSG_TYPE_PACKET || (hdr.flags & FLAG_FROM_SUPERNODE) == 0) {
        refuse(sn, sender, "carries no relayed PACKET");
        return true;
    }
    char comm[SN_COMMUNITY_TEXT];
    sn_community_str(comm, hdr.community);
    if (!sn_table_has_community(&sn->table, hdr.community, now)) {
        // The sender's view of who serves the community lags by up to a refresh: nothing wrong.
        ++cl->stats.fwd_unserved;
        TRACE(TRACE_DEBUG, "Frame from '%s' for community '%s', which has no edge here", msg.name, comm);
        return true;
    }
    const uint8_t* dst = p + RYX_COMMON_SIZE + 2;
    const uint8_t* src = dst + 6;
    macstr_t ms, md;
    if (sn_table_find(&sn->table, hdr.community, src, now) != nullptr) {
        refuse(sn, sender, "frame from %s, which is an edge of ours", macaddr_str(ms, src));
        return true;
    }
    ++cl->stats.fwd_in;

    // Delivered to our own edges only: a forwarded frame is never forwarded again.
    if (!mac_is_group(dst)) {
        const sn_edge_t* owner = sn_table_find(&sn->table, hdr.community, dst, now);
        if (owner == nullptr) {
            TRACE(TRACE_INFO, "Frame from '%s' for %s: not an edge here", msg.name, macaddr_str(md, dst));
            return true;
        }
        if (sn->send(sn->send_ctx, p, msg.payload_len, &owner->sock) >= 0) ++sn->stats.pkt_relayed;
        return true;
    }
    unsigned sent = 0;
    for (const sn_edge_t* e : sn_table_members(&sn->table, hdr.community)) {
        if (!sn_edge_live(*e, now)) continue;
        if (sn->send(sn->send_ctx, p, msg.payload_len, &e->sock) >= 0) ++sn->stats.pkt_relayed;
        ++sent;
    }
    TRACE(TRACE_INFO, "Frame from '%s' for %s fanned out to %u edges", msg.name, macaddr_str(md, dst), sent);
    return true;
}

void sn_cluster_registered(sn_state_t* sn, const sn_edge_t* rec, bool fresh, time_t now) {
    sn_cluster_t* cl = sn->cluster;
    if (cl == nullptr) return;
    cl->remote.erase(sn_make_key(rec->community, rec->mac));   // ours now
    if (cl->registry != nullptr) sn_registry_publish(cl->registry, rec, now);
    if (!fresh) return;
    // New here: a member that still holds the edge (it moved, or its old member came back) lets it
    // go, and every member sends its frames here at once instead of after a refresh.
    const size_t wrapped = wrap_entry(sn, rec, now, SN_CLUSTER_KIND_REGISTERED);
    if (wrapped == 0) return;
    for (const sn_member_t& m : cl->members)
        if (m.name != cl->name && m.expires >= now) send_wrapped(sn, wrapped, m);
}

namespace {

// Its edges learn of a silent member only at their next registration otherwise: asks those known
// here to check now. Returns how many were asked.
unsigned tell_edges_of(sn_state_t* sn, const std::string& name) {
    sn_cluster_t* cl = sn->cluster;
    uint8_t check[RYX_COMMON_SIZE + 6] = {RYX_PKT_VERSION, RYX_DEFAULT_TTL, 0, SN_MSG_SUPERNODE_CHECK};
    unsigned told = 0;
    for (const auto& [key, r] : cl->remote) {
        if (!r.known || r.sock.family == 0 || name != r.owner) continue;
        memcpy(check + 4, key.bytes, RYX_COMMUNITY_SIZE);
        memcpy(check + RYX_COMMON_SIZE, key.bytes + RYX_COMMUNITY_SIZE, 6);
        if (sn->send(sn->send_ctx, check, sizeof(check), &r.sock) >= 0) ++told;
    }
    cl->stats.checks_sent += told;
    return told;
}

// Another thread than the first: the silent members are the first thread's finding.
void follow_silence(sn_state_t* sn) {
    sn_cluster_t* cl = sn->cluster;
    sn_silence_t* shared = cl->shared_silence;
    if (shared == nullptr || shared->changes.load(std::memory_order_acquire) == cl->silence_seen) return;
    std::unordered_set<std::string> now_silent;
    {
        const std::lock_guard<std::mutex> hold(shared->lock);
        now_silent = shared->silent;
        cl->silence_seen = shared->changes.load(std::memory_order_relaxed);
    }
    for (const std::string& name : now_silent) {
        if (!cl->silent.insert(name).second) continue;
        const unsigned told = tell_edges_of(sn, name);
        if (told > 0)
            TRACE(TRACE_NORMAL, "Member '%s' silent: asked its %u edges known to this thread to check their registration",
                  name.c_str(), told);
    }
    for (auto it = cl->silent.begin(); it != cl->silent.end();)
        it = now_silent.count(*it) != 0 ? std::next(it) : cl->silent.erase(it);
}

}  // namespace

void sn_cluster_tick(sn_state_t* sn, time_t now) {
    sn_cluster_t* cl = sn->cluster;
    if (cl == nullptr) return;
    if (cl->follower) {
        follow_silence(sn);
        return;
    }
    const int64_t ms = cl->now_ms;
    // A turn long after the one before means that this member was held up, not that the others
    // fell silent: their alives may still wait unread behind the turn's batch. Silence is judged
    // from the next turn on, which comes at once.
    const bool held_up = cl->ticked != 0 && ms - cl->ticked > SN_MEMBER_SILENT_MS / 2;
    cl->ticked = ms;
    if (cl->alive_sent == 0 || ms - cl->alive_sent >= SN_ALIVE_EVERY_MS) {
        cl->alive_sent = ms;
        const size_t n = sn_cluster_wrap(cl, cl->out.data(), cl->out.size(), nullptr, 0, now, SN_CLUSTER_KIND_ALIVE);
        for (const sn_member_t& m : cl->members)
            if (m.name != cl->name && m.expires >= now) send_wrapped(sn, n, m);
    }
    if (held_up) return;
    for (const sn_member_t& m : cl->members) {
        if (m.name == cl->name || m.expires < now || cl->silent.count(m.name) != 0) continue;
        auto h = cl->heard.find(m.name);
        if (h == cl->heard.end() || ms - h->second <= SN_MEMBER_SILENT_MS) continue;
        cl->silent.insert(m.name);
        if (cl->shared_silence != nullptr) {
            const std::lock_guard<std::mutex> hold(cl->shared_silence->lock);
            cl->shared_silence->silent.insert(m.name);
            cl->shared_silence->changes.fetch_add(1, std::memory_order_release);
        }
        const unsigned told = tell_edges_of(sn, m.name);
        const int64_t quiet = ms - h->second;
        TRACE(TRACE_NORMAL, "Member '%s' silent for %" PRId64 ".%01" PRId64 " s: asked its %u edges known here to "
              "check their registration", m.name.c_str(), quiet / 1000, quiet % 1000 / 100, told);
    }
}

int64_t sn_cluster_due_in_ms(const sn_cluster_t* cl, time_t now) {
    if (cl->follower) return SN_SILENCE_LOOK_MS;
    int64_t due = cl->alive_sent + SN_ALIVE_EVERY_MS;
    for (const sn_member_t& m : cl->members) {
        if (m.name == cl->name || m.expires < now || cl->silent.count(m.name) != 0) continue;
        auto h = cl->heard.find(m.name);
        if (h != cl->heard.end()) due = std::min(due, h->second + SN_MEMBER_SILENT_MS + 1);
    }
    return due > cl->now_ms ? due - cl->now_ms : 0;
}

void sn_cluster_moved_away(sn_state_t* sn, const uint8_t* community, const uint8_t* mac, time_t since, time_t now) {
    sn_edge_t* e = sn_table_find(&sn->table, community, mac, now);
    if (e == nullptr || e->last_seen > since) return;
    macstr_t m;
    char comm[SN_COMMUNITY_TEXT];
    TRACE(TRACE_NORMAL, "%s in community '%s' registered with another member: let go here", macaddr_str(m, mac),
          sn_community_str(comm, community));
    // Ended as if it had expired, so that the table's own purge removes it.
    e->last_seen = now;
    e->lifetime = -1;
    sn_table_purge(&sn->table, now);
    ++sn->cluster->stats.moved_away;
}

// Builds the PEER_INFO reply from a remote entry as if the edge were known here. The flag for the
// local address is set only when there is one, so r->sock must be valid while r->local_sock may be
// unset.
void sn_cluster_answer_query(sn_state_t* sn, const uint8_t* community, const uint8_t* src_mac,
                             const uint8_t* target_mac, const sn_remote_t* r, const ryx_sock_t* to) {
    ryx_common_t c{};
    c.ttl = RYX_DEFAULT_TTL;
    c.msg_type = MSG_TYPE_PEER_INFO;
    memcpy(c.community, community, RYX_COMMUNITY_SIZE);
    ryx_PEER_INFO_t pi{};
    pi.flags = r->local_sock.family != 0 ? RYX_BODY_FLAG_LOCAL_SOCK : 0;
    pi.timeout = SN_PEER_TIMEOUT;
    memcpy(pi.mac, target_mac, 6);
    pi.sock = r->sock;
    pi.local_sock = r->local_sock;
    std::array<uint8_t, 128> buf;
    size_t idx = 0;
    encode_PEER_INFO(buf.data(), idx, &c, &pi);
    macstr_t s, t;
    sockstr_t at;
    TRACE(TRACE_INFO, "PEER_INFO to %s: %s at %s (on '%s')", macaddr_str(s, src_mac), macaddr_str(t, target_mac),
          sock_to_cstr(at, &r->sock), r->owner);
    if (sn->send(sn->send_ctx, buf.data(), idx, to) >= 0) ++sn->stats.peer_info;
}

void sn_cluster_query_miss(sn_state_t* sn, const uint8_t* community, const uint8_t* src_mac,
                           const uint8_t* target_mac, const ryx_sock_t* sender, time_t now) {
    sn_cluster_t* cl = sn->cluster;
    if (cl == nullptr) return;
    // What the registry told us a moment ago answers at once: a broadcast brings a query about
    // its sender from every edge that sees it, and one lookup serves them all.
    auto it = cl->remote.find(sn_make_key(community, target_mac));
    // Placeholders have known false and so never answer. The address has its own expiry,
    // sock_expires, separate from the one sn_cluster_unicast uses for the owner.
    if (it != cl->remote.end() && it->second.known && it->second.sock.family != 0 && it->second.sock_expires >= now) {
        sn_cluster_answer_query(sn, community, src_mac, target_mac, &it->second, sender);
        return;
    }
    if (cl->registry == nullptr || !sn_registry_connected(cl->registry)) return;
    const sn_key_t key = sn_make_key(community, target_mac);
    // Only the first asker for a target starts a lookup; later ones join its list. Beyond
    // SN_WAITING_MAX askers are not recorded, which bounds the memory one target can take.
    auto [w, first] = cl->waiting.try_emplace(key);
    if (w->second.size() < SN_WAITING_MAX) {
        sn_asker_t a{};
        memcpy(a.src_mac, src_mac, 6);
        a.sock = *sender;
        w->second.push_back(a);
    }
    // If the lookup cannot start, the list is removed again. Left in place, it would make later
    // queries look like followers of a lookup that is not running, and none would start one.
    if (first && !sn_registry_lookup(cl->registry, community, target_mac, true)) cl->waiting.erase(key);
}

// True only when the frame was sent to the owning member. On false the caller still has the frame
// in sn->out and has to treat dst as unknown.
bool sn_cluster_unicast(sn_state_t* sn, size_t len, const uint8_t* community, const uint8_t* dst, time_t now) {
    sn_cluster_t* cl = sn->cluster;
    if (cl == nullptr) return false;
    const sn_key_t key = sn_make_key(community, dst);
    auto it = cl->remote.find(key);
    if (it == cl->remote.end() || it->second.expires < now) {
        // Looked up for the next frames; this one goes the way of an unknown destination.
        sn_remote_t hold{};
        hold.expires = now + SN_LOOKUP_HOLD;
        // The placeholder limits lookups for a destination without an answer. With a hold of 5
        // seconds, a miss at 1000 stores expiry 1005: frames up to 1005 return false without
        // asking, and one at 1006 asks again. It is stored before the lookup so it cannot
        // overwrite an answer.
        cl->remote[key] = hold;
        if (cl->registry != nullptr) sn_registry_lookup(cl->registry, community, dst, false);
        return false;
    }
    // Ends here for a placeholder, and for an entry that names us as owner, which would otherwise
    // have us forward to ourselves.
    if (!it->second.known || cl->name == it->second.owner) return false;
    const sn_member_t* m = sn_cluster_member(cl, it->second.owner, now);
    if (m == nullptr) return false;
    // Looked up again shortly before it runs out, so a busy destination never falls back to the
    // fan-out while the answer is on its way; the old owner serves until then.
    if (it->second.expires - now < SN_LOOKUP_HOLD && !it->second.refreshing && cl->registry != nullptr) {
        // Set before asking, so a stream of frames in the last seconds of the entry causes one
        // lookup and not one per frame.
        it->second.refreshing = true;
        sn_registry_lookup(cl->registry, community, dst, false);
    }
    const size_t n = wrap_out(sn, len, now);
    return n != 0 && send_wrapped(sn, n, *m);
}

void sn_cluster_fanout(sn_state_t* sn, size_t len, const uint8_t* community, time_t now) {
    sn_cluster_t* cl = sn->cluster;
    if (cl == nullptr) return;
    auto it = cl->communities.find(community_key(community));
    if (it == cl->communities.end()) return;
    std::vector<const sn_member_t*> to;
    for (const std::string& owner : it->second.owners) {
        if (owner == cl->name) continue;
        const sn_member_t* m = sn_cluster_member(cl, owner.c_str(), now);
        if (m != nullptr) to.push_back(m);
    }
    if (to.empty()) return;
    // The sender's entry first, now and then: the edges that get the broadcast ask about its sender
    // at once, each at its own supernode.
    sn_edge_t* src = sn_table_find(&sn->table, community, sn->out.data() + RYX_COMMON_SIZE + 2 + 6, now);
    if (src != nullptr && static_cast<uint32_t>(now) - src->entry_told >= SN_ENTRY_RETELL) {
        src->entry_told = static_cast<uint32_t>(now);
        const size_t e = wrap_entry(sn, src, now, SN_CLUSTER_KIND_ENTRY);
        for (const sn_member_t* m : to)
            if (e != 0) send_wrapped(sn, e, *m);
    }
    const size_t n = wrap_out(sn, len, now);
    if (n == 0) return;
    for (const sn_member_t* m : to) send_wrapped(sn, n, *m);
}

// ---- registry values ----

size_t sn_cluster_format_entry(char* out, size_t size, const char* owner, const sn_edge_t* e,
                               const std::array<uint8_t, 32>* fp) {
    char pub[64], local[64];
    sock_text(pub, sizeof(pub), e->sock);
    sock_text(local, sizeof(local), e->local_sock);
    const std::string bound = fp != nullptr ? " fp:" + sn_cluster_hex(fp->data(), fp->size()) : std::string();
    const int n = snprintf(out, size, "%s %s %s %ld%s", owner, pub, local, static_cast<long>(e->lifetime), bound.c_str());
    if (n < 0 || static_cast<size_t>(n) >= size) return 0;
    return static_cast<size_t>(n);
}

int sn_cluster_parse_entry(const char* text, size_t len, sn_remote_t* r, time_t* lifetime) {
    *r = sn_remote_t{};
    if (len >= 256) return -1;
    char copy[256];
    memcpy(copy, text, len);
    copy[len] = '\0';
    char owner[SN_NAME_MAX + 2], pub[64], local[64], fp[72];
    long life = 0;
    char tail = 0;
    if (len == 0 || isspace(static_cast<unsigned char>(copy[len - 1]))) return -1;
    const int fields = sscanf(copy, "%33s %63s %63s %ld %71s%c", owner, pub, local, &life, fp, &tail);
    if (fields == 5) {
        // The binding of an admitted edge: exactly "fp:" and 64 lower-case hex digits, last.
        if (strncmp(fp, "fp:", 3) != 0 || strlen(fp) != 3 + 64) return -1;
        for (size_t i = 0; i < 32; ++i) {
            const int hi = hex_digit(fp[3 + 2 * i]), lo = hex_digit(fp[4 + 2 * i]);
            if (hi < 0 || lo < 0) return -1;
            r->fp[i] = static_cast<uint8_t>(hi << 4 | lo);
        }
        r->bound = true;
    } else if (fields != 4) {
        return -1;
    }
    if (!sn_cluster_name_ok(owner) || life <= 0 || life > SN_MAX_LIFETIME) return -1;
    if (parse_sock_text(pub, &r->sock) < 0 || r->sock.family == 0) return -1;
    if (parse_sock_text(local, &r->local_sock) < 0) return -1;
    memcpy(r->owner, owner, strlen(owner) + 1);
    r->known = true;
    *lifetime = life;
    return 0;
}

// ---- console ----

void sn_cluster_stats_add(sn_cluster_stats_t* sum, const sn_cluster_stats_t& s) {
    sum->written += s.written;
    sum->lookups += s.lookups;
    sum->lookup_hits += s.lookup_hits;
    sum->fwd_out += s.fwd_out;
    sum->fwd_in += s.fwd_in;
    sum->fwd_refused += s.fwd_refused;
    sum->fwd_unserved += s.fwd_unserved;
    sum->moved_away += s.moved_away;
    sum->checks_sent += s.checks_sent;
    sum->skipped += s.skipped;
}

void sn_cluster_stats_text(const sn_cluster_t* cl, const sn_cluster_stats_t& s, time_t now, char* out, size_t size,
                           size_t& len) {
    size_t members = 0;
    for (const sn_member_t& m : cl->members)
        if (m.expires >= now) ++members;
    sn_text_append(out, size, len, "registry     %s\n",
                   cl->registry != nullptr ? sn_registry_state(cl->registry) : "none");
    sn_text_append(out, size, len, "cluster_name %s\n", cl->name.c_str());
    sn_text_append(out, size, len, "members      %zu\n", members);
    sn_text_append(out, size, len, "reg_written  %" PRIu32 "\n", s.written);
    sn_text_append(out, size, len, "reg_skipped  %" PRIu32 "\n", s.skipped);
    sn_text_append(out, size, len, "reg_lookups  %" PRIu32 "\n", s.lookups);
    sn_text_append(out, size, len, "lookup_hits  %" PRIu32 "\n", s.lookup_hits);
    sn_text_append(out, size, len, "fwd_out      %" PRIu32 "\n", s.fwd_out);
    sn_text_append(out, size, len, "fwd_in       %" PRIu32 "\n", s.fwd_in);
    sn_text_append(out, size, len, "fwd_refused  %" PRIu32 "\n", s.fwd_refused);
    sn_text_append(out, size, len, "fwd_unserved %" PRIu32 "\n", s.fwd_unserved);
    sn_text_append(out, size, len, "moved_away   %" PRIu32 "\n", s.moved_away);
    sn_text_append(out, size, len, "checks_sent  %" PRIu32 "\n", s.checks_sent);
}
