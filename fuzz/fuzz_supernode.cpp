// The supernode's receive path on a sequence of datagrams, so registrations made by one datagram
// are there for the queries and relays of the next. Each input starts from a fresh state with two
// edges of one community and one edge of another already registered.
//
// Input: records of [sender 1][time step 1][length 2, big-endian][datagram], as many as fit; the
// sender byte picks one of six sockets, the step advances the clock (so entries also expire).
// Purges run as the supernode's loop runs them.
//
// Checked for every datagram the supernode sends: a whole common header of the community of the
// datagram that caused it, never more than an edge can receive, never a relay back to its sender,
// and the table never beyond its cap.
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "host/sockets.h"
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
    register_edge(sn.get(), fuzz::COMMUNITY, fuzz::KNOWN_MAC, SENDERS[0], now);
    register_edge(sn.get(), fuzz::COMMUNITY, fuzz::PENDING_MAC, SENDERS[1], now);
    register_edge(sn.get(), fuzz::OTHER_COMMUNITY, fuzz::BARE_MAC, SENDERS[2], now);
    FUZZ_CHECK(sn->table.edges.size() == 3);
    sent.clear();

    size_t pos = 0;
    while (pos + 4 <= size) {
        const ryx_sock_t& from = SENDERS[data[pos] % SENDER_N];
        now += data[pos + 1];
        const size_t want = static_cast<size_t>(data[pos + 2] << 8 | data[pos + 3]);
        pos += 4;
        const size_t len = std::min(want, size - pos);
        // An exact-size copy, so the sanitizer sees any read past the datagram.
        const std::vector<uint8_t> dgram(data + pos, data + pos + len);
        pos += len;

        if (now - sn->last_purge > SN_PURGE_PERIOD) sn_purge(sn.get(), now);
        sent.clear();
        sn_receive(sn.get(), dgram.data(), dgram.size(), &from, now);

        FUZZ_CHECK(sn->table.edges.size() <= sn->table.max_edges);
        ryx_common_t in{};
        size_t rem = dgram.size(), idx = 0;
        const bool whole = decode_common(&in, dgram.data(), rem, idx) == static_cast<int>(RYX_COMMON_SIZE);
        if (!whole || dgram.size() > SN_PKT_BUF_SIZE) FUZZ_CHECK(sent.empty());
        for (const auto& s : sent) {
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
