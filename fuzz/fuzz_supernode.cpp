// The supernode's receive path on a sequence of datagrams, so registrations made by one datagram
// are there for the queries and relays of the next. Each input starts from a fresh state with two
// edges of one community and one edge of another already registered.
//
// The supernode is one member of a cluster with one other member, which serves the first community
// too.
//
// Input: records of [sender 1][time step 1][length 2, big-endian][datagram], as many as fit; the
// sender byte picks one of six sockets, or the other member, which sends the datagram wrapped as a
// validly signed cluster datagram; the step advances the clock (so entries also expire).
// Purges run as the supernode's loop runs them.
//
// Checked for every datagram the supernode sends: a whole common header of the community of the
// datagram that caused it, never more than an edge can receive, never a relay back to its sender,
// and the table never beyond its cap. What goes to the other member is a cluster datagram of ours
// around a relayed PACKET, or the news of a registration it caused; what came from it is delivered
// to edges only, never sent on.
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "host/sockets.h"
#include "supernode/sn_cluster.h"
#include "supernode/supernode.h"

namespace {

struct sent_t {
    std::vector<uint8_t> bytes;
    ryx_sock_t dest;
};

int record_send(void* ctx, const uint8_t* buf, size_t len, const ryx_sock_t* dest) {
    static_cast<std::vector<sent_t>*>(ctx)->push_back(sent_t{std::vector<uint8_t>(buf, buf + len), *dest});
    return static_cast<int>(len);
}

ryx_sock_t v4(uint8_t last, uint16_t port) { return fuzz::sock4(198, 51, 100, last, port); }

const ryx_sock_t SENDERS[] = {v4(1, 1001), v4(2, 1002), v4(3, 1003), v4(4, 1004), v4(1, 1005), v4(9, 9)};
constexpr size_t SENDER_N = sizeof(SENDERS) / sizeof(SENDERS[0]);
const ryx_sock_t SELF = v4(10, 7654);
const ryx_sock_t MEMBER = v4(20, 7654);
constexpr char SECRET[] = "fuzzing cluster secret";

void register_edge(sn_state_t* sn, const char* community, const uint8_t* mac, const ryx_sock_t& from, time_t now) {
    ryx_common_t c{};
    c.ttl = 2;
    c.msg_type = MSG_TYPE_REGISTER_SUPER;
    memcpy(c.community, community, strnlen(community, RYX_COMMUNITY_SIZE));
    ryx_REGISTER_SUPER_t reg{};
    reg.reg_interval = 20;
    memcpy(reg.edgeMac, mac, 6);
    uint8_t buf[128];
    size_t idx = 0;
    encode_REGISTER_SUPER(buf, idx, &c, &reg);
    sn_receive(sn, buf, idx, &from, now);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool init = [] {
        fuzz::quiet_logging();
        return true;
    }();
    (void)init;
    fuzz::log_lines().clear();

    std::vector<sent_t> sent;
    auto sn = std::make_unique<sn_state_t>();
    time_t now = fuzz::NOW;
    sn_init(sn.get(), now, record_send, &sent);
    sn->table.max_edges = 8;   // small, so that the full table is reachable too
    const auto* key = reinterpret_cast<const uint8_t*>(SECRET);
    auto cl = std::make_unique<sn_cluster_t>(), peer = std::make_unique<sn_cluster_t>();
    FUZZ_CHECK(sn_cluster_init(cl.get(), "sn1", &SELF, key, sizeof(SECRET) - 1) == 0);
    FUZZ_CHECK(sn_cluster_init(peer.get(), "sn2", &MEMBER, key, sizeof(SECRET) - 1) == 0);
    sn_cluster_learn_member(cl.get(), "sn1", &SELF, now + 100000);
    sn_cluster_learn_member(cl.get(), "sn2", &MEMBER, now + 100000);
    community_t comm{};
    memcpy(comm, fuzz::COMMUNITY, strnlen(fuzz::COMMUNITY, RYX_COMMUNITY_SIZE));
    sn_cluster_learn_community(cl.get(), comm, {"sn1", "sn2"}, now);
    sn->cluster = cl.get();
    register_edge(sn.get(), fuzz::COMMUNITY, fuzz::KNOWN_MAC, SENDERS[0], now);
    register_edge(sn.get(), fuzz::COMMUNITY, fuzz::PENDING_MAC, SENDERS[1], now);
    register_edge(sn.get(), fuzz::OTHER_COMMUNITY, fuzz::BARE_MAC, SENDERS[2], now);
    FUZZ_CHECK(sn->table.edges.size() == 3);
    sent.clear();

    size_t pos = 0;
    while (pos + 4 <= size) {
        const bool from_member = data[pos] % (SENDER_N + 1) == SENDER_N;
        const ryx_sock_t& from = from_member ? MEMBER : SENDERS[data[pos] % (SENDER_N + 1)];
        now += data[pos + 1];
        const size_t want = static_cast<size_t>(data[pos + 2] << 8 | data[pos + 3]);
        pos += 4;
        const size_t len = std::min(want, size - pos);
        // An exact-size copy, so the sanitizer sees any read past the datagram.
        const std::vector<uint8_t> dgram(data + pos, data + pos + len);
        pos += len;
        std::vector<uint8_t> wrapped(SN_PKT_BUF_SIZE);
        if (from_member) {
            wrapped.resize(sn_cluster_wrap(peer.get(), wrapped.data(), wrapped.size(), dgram.data(), dgram.size(), now));
            if (wrapped.empty()) continue;
        }
        const std::vector<uint8_t>& arrived = from_member ? wrapped : dgram;

        if (now - sn->last_purge > SN_PURGE_PERIOD) sn_purge(sn.get(), now);
        sent.clear();
        sn_receive(sn.get(), arrived.data(), arrived.size(), &from, now);

        FUZZ_CHECK(sn->table.edges.size() <= sn->table.max_edges);
        ryx_common_t in{};
        size_t rem = dgram.size(), idx = 0;
        const bool whole = decode_common(&in, dgram.data(), rem, idx) == static_cast<int>(RYX_COMMON_SIZE);
        if (!whole || arrived.size() > SN_PKT_BUF_SIZE) FUZZ_CHECK(sent.empty());
        for (const auto& s : sent) {
            if (sn_cluster_is_cluster_datagram(s.bytes.data(), s.bytes.size())) {
                FUZZ_CHECK(!from_member);   // a forwarded frame is never forwarded again
                FUZZ_CHECK(sock_equal(&s.dest, &MEMBER) == 0);
                sn_cluster_msg_t msg;
                const char* why = "";
                FUZZ_CHECK(sn_cluster_unwrap(peer.get(), s.bytes.data(), s.bytes.size(), &msg, &why) == 0);
                FUZZ_CHECK(strcmp(msg.name, "sn1") == 0);
                if (msg.kind == SN_CLUSTER_KIND_REGISTERED || msg.kind == SN_CLUSTER_KIND_ENTRY) {
                    // The news of a registration, or the entry of a broadcast's sender that goes
                    // before the broadcast: the same payload, about the edge at the sender's socket.
                    FUZZ_CHECK(in.msg_type ==
                               (msg.kind == SN_CLUSTER_KIND_REGISTERED ? MSG_TYPE_REGISTER_SUPER : MSG_TYPE_PACKET));
                    FUZZ_CHECK(msg.payload_len > RYX_COMMUNITY_SIZE + 6);
                    FUZZ_CHECK(memcmp(msg.payload, in.community, RYX_COMMUNITY_SIZE) == 0);
                    sn_remote_t r;
                    time_t life = 0;
                    FUZZ_CHECK(sn_cluster_parse_entry(reinterpret_cast<const char*>(msg.payload) + RYX_COMMUNITY_SIZE + 6,
                                                      msg.payload_len - RYX_COMMUNITY_SIZE - 6, &r, &life) == 0);
                    FUZZ_CHECK(strcmp(r.owner, "sn1") == 0);
                    // A registration is of the edge at this socket; a broadcast's sender is the
                    // edge of that MAC in the table, wherever it registered from.
                    const sn_edge_t* e = msg.kind == SN_CLUSTER_KIND_REGISTERED
                                             ? nullptr
                                             : sn_table_find(&sn->table, in.community, msg.payload + RYX_COMMUNITY_SIZE, now);
                    FUZZ_CHECK(sock_equal(&r.sock, e != nullptr ? &e->sock : &from) == 0);
                    FUZZ_CHECK(msg.kind == SN_CLUSTER_KIND_REGISTERED || e != nullptr);
                    continue;
                }
                ryx_common_t out{};
                size_t orem = msg.payload_len, oidx = 0;
                FUZZ_CHECK(decode_common(&out, msg.payload, orem, oidx) == static_cast<int>(RYX_COMMON_SIZE));
                FUZZ_CHECK(out.msg_type == MSG_TYPE_PACKET && (out.flags & FLAG_FROM_SUPERNODE));
                FUZZ_CHECK(memcmp(out.community, in.community, RYX_COMMUNITY_SIZE) == 0);
                FUZZ_CHECK(msg.payload_len == dgram.size());
                continue;
            }
            if (from_member) FUZZ_CHECK(sock_equal(&s.dest, &MEMBER) != 0);
            FUZZ_CHECK(s.bytes.size() <= SN_PKT_BUF_SIZE);
            ryx_common_t out{};
            size_t orem = s.bytes.size(), oidx = 0;
            FUZZ_CHECK(decode_common(&out, s.bytes.data(), orem, oidx) == static_cast<int>(RYX_COMMON_SIZE));
            FUZZ_CHECK(memcmp(out.community, in.community, RYX_COMMUNITY_SIZE) == 0);
            if (out.msg_type == MSG_TYPE_PACKET) {
                FUZZ_CHECK(sock_equal(&s.dest, &from) != 0);
                FUZZ_CHECK(out.flags & FLAG_FROM_SUPERNODE);
                FUZZ_CHECK(s.bytes.size() == dgram.size());
            }
        }
    }
    return 0;
}
