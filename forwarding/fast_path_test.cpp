// The batched path with helpers, over more frames than its rings hold, in one turn: what leaves
// is every frame, in the order it came, whichever send batch carried it, and nothing is overwritten
// while the workers still read it. The TAP device is a socket pair; the peer is a UDP socket on
// loopback that decodes with its own copy of the key.
#include "forwarding/fast_path.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <vector>

#include "core/edge.h"
#include "host/sockets.h"
#include "peers/discovery.h"
#include "peers/peer_table.h"
#include "transforms/transform_gcm.h"
#include "transforms/transop.h"

namespace {

using bytes = std::vector<uint8_t>;

constexpr uint8_t OWN_MAC[6] = {2, 0, 0, 0, 0, 1};
constexpr uint8_t PEER_MAC[6] = {2, 0, 0, 0, 0, 2};
constexpr char KEY[] = "a key for the stages test";
constexpr size_t HEADER = 22;   // PACKET header before the clear Ethernet header
constexpr int BUFFER = 4 << 20;
constexpr dataplane_settings_t THREE_WORKERS{.plain_path = false, .workers = 3};

void put16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

void big_buffers(int fd) {
    for (int opt : {SO_SNDBUFFORCE, SO_RCVBUFFORCE})
        (void)setsockopt(fd, SOL_SOCKET, opt, &BUFFER, sizeof(BUFFER));
}

// A TCP super-frame from this edge to the peer as the host's stack hands it over: virtio-net header
// asking for segments of mss bytes, then the frame; its payload bytes number the frame.
bytes super_frame(uint32_t seq, size_t payload, uint16_t mss, uint8_t mark) {
    bytes f(10 + 14 + 20 + 20 + payload, 0);
    vnet_hdr_t h{};
    h.flags = VNET_F_NEEDS_CSUM;
    h.gso_type = VNET_GSO_TCPV4;
    h.gso_size = mss;
    h.csum_start = 34;
    h.csum_offset = 16;
    h.hdr_len = 54;
    memcpy(f.data(), &h, sizeof(h));
    uint8_t* e = f.data() + 10;
    memcpy(e, PEER_MAC, 6);
    memcpy(e + 6, OWN_MAC, 6);
    e[12] = 0x08;
    uint8_t* ip = e + 14;
    ip[0] = 0x45;
    put16(ip + 2, uint16_t(40 + payload));
    put16(ip + 6, 0x4000);
    ip[8] = 64;
    ip[9] = 6;
    const uint8_t a[8] = {10, 203, 0, 1, 10, 203, 0, 2};
    memcpy(ip + 12, a, 8);
    uint8_t* t = ip + 20;
    put16(t, 40000);
    put16(t + 2, 5201);
    t[4] = uint8_t(seq >> 24), t[5] = uint8_t(seq >> 16), t[6] = uint8_t(seq >> 8), t[7] = uint8_t(seq);
    t[12] = 0x50;
    t[13] = 0x18;   // ACK PSH
    for (size_t i = 0; i < payload; ++i) t[20 + i] = uint8_t(mark + i * 13 + (i >> 8));
    return f;
}

uint64_t be64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
    return v;
}

void collect(void* ctx, const uint8_t* f, size_t len) { static_cast<std::vector<bytes>*>(ctx)->emplace_back(f, f + len); }

class FastPathStages : public ::testing::Test {
protected:
    void SetUp() override {
        edge_init(e());
        memcpy(e()->community, "stages", 7);
        memcpy(e()->device.mac_addr, OWN_MAC, 6);
        e()->device.ip_addr = inet_addr("10.203.0.1");   // the frames' source: not routed
        peer_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t sl = sizeof(sa);
        ASSERT_EQ(bind(peer_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
        ASSERT_EQ(getsockname(peer_, reinterpret_cast<sockaddr*>(&sa), &sl), 0);
        big_buffers(peer_);
        ASSERT_EQ(sock_from_sockaddr(&peer_sock_, reinterpret_cast<sockaddr_storage*>(&sa), sl), 0);
        e()->main_sock = open_socket(0, 0);
        ASSERT_GE(e()->main_sock, 0);
        big_buffers(e()->main_sock);
        e()->supernode_sock = peer_sock_;
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
        e()->device.fd = sv[0];
        tap_peer_ = sv[1];
        big_buffers(sv[0]);
        big_buffers(sv[1]);
        const auto* key = reinterpret_cast<const uint8_t*>(KEY);
        ASSERT_EQ(transop_twofish_setup(&e()->transops[TRANSOP_SLOT_TWOFISH], 0, key, sizeof(KEY) - 1), 0);
        e()->tx_transop_idx = TRANSOP_SLOT_TWOFISH;
        ASSERT_EQ(transop_twofish_setup(&peer_op_, 0, key, sizeof(KEY) - 1), 0);
        add_pending_peer(e(), PEER_MAC);
        set_peer_operational(e(), PEER_MAC, &peer_sock_);
        peer_info_t* p = find_peer_by_mac(&e()->known_peers, PEER_MAC);
        ASSERT_NE(p, nullptr);
        p->timeout = 1u << 30;
        ASSERT_EQ(fast_path_init(&fp_, e(), THREE_WORKERS), 0);
        ASSERT_EQ(fp_.pool.workers, 3);
        bytes d;
        while (receive(&d)) {   // whatever the set-up sent the "supernode"
        }
    }
    void TearDown() override {
        fast_path_release(&fp_);
        if (peer_op_.deinit != nullptr) peer_op_.deinit(&peer_op_);
        edge_shutdown(e());
        if (tap_peer_ >= 0) close(tap_peer_);
        if (peer_ >= 0) close(peer_);
    }

    bool receive(bytes* d) {
        d->resize(RYX_PKT_BUF_SIZE);
        const ssize_t n = recv(peer_, d->data(), d->size(), MSG_DONTWAIT);
        if (n < 0) return false;
        d->resize(static_cast<size_t>(n));
        return true;
    }
    // The frame a datagram from the edge carries, opened with the peer's key; empty if it does not open.
    bytes open_datagram(const bytes& d) {
        if (d.size() < HEADER + 14) return {};
        if (clear_) return bytes(d.begin() + HEADER, d.end());
        bytes f(RYX_PKT_BUF_SIZE);
        memcpy(f.data(), d.data() + HEADER, 14);
        const transop_ad_t ad{.community = d.data() + 4, .msg_type = MSG_TYPE_PACKET,
                              .transform_id = tid_, .eth_hdr = d.data() + HEADER};
        const int n = transop_decode(&peer_op_, &ad, f.data() + 14, uint32_t(f.size() - 14), d.data() + HEADER + 14,
                                     uint32_t(d.size() - HEADER - 14));
        if (n <= 0) return {};
        f.resize(14 + size_t(n));
        return f;
    }
    // The datagram the peer sends for frame f, with the header of one the edge sent.
    bytes seal(const bytes& header, const bytes& f) {
        bytes d(RYX_PKT_BUF_SIZE);
        memcpy(d.data(), header.data(), HEADER);
        memcpy(d.data() + HEADER, f.data(), 14);
        const transop_ad_t ad{.community = d.data() + 4, .msg_type = MSG_TYPE_PACKET,
                              .transform_id = tid_, .eth_hdr = d.data() + HEADER};
        const int n = transop_encode(&peer_op_, &ad, d.data() + HEADER + 14, uint32_t(d.size() - HEADER - 14),
                                     f.data() + 14, uint32_t(f.size() - 14));
        if (n <= 0) return {};
        d.resize(HEADER + 14 + size_t(n));
        return d;
    }

    edge_context_t* e() { return ctx_.get(); }

    // Both ends switch to AES-GCM with one key.
    void use_gcm() {
        cipher_spec_t k{};
        k.transform = TRANSFORM_ID_GCM;
        k.valid_from = 0;
        k.valid_until = 2'000'000'000;
        snprintf(k.data, sizeof(k.data), "1_%s", "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
        k.data_len = uint16_t(strlen(k.data));
        transop_t* mine = &e()->transops[TRANSOP_SLOT_GCM];
        ASSERT_EQ(mine->addspec(mine, &k), 0);
        ASSERT_EQ(mine->tick(mine, time(nullptr)).can_tx, 1);
        e()->tx_transop_idx = TRANSOP_SLOT_GCM;
        peer_op_.deinit(&peer_op_);
        ASSERT_EQ(transop_gcm_init(&peer_op_), 0);
        ASSERT_EQ(peer_op_.addspec(&peer_op_, &k), 0);
        ASSERT_EQ(peer_op_.tick(&peer_op_, time(nullptr)).can_tx, 1);
        tid_ = TRANSFORM_ID_GCM;
    }

    std::unique_ptr<edge_context_t> ctx_ = std::make_unique<edge_context_t>();
    fast_path_t fp_;
    transop_t peer_op_{};
    uint16_t tid_ = TRANSFORM_ID_TWOFISH;
    bool clear_ = false;   // the null transform, without keys: frames coded as they are read
    ryx_sock_t peer_sock_{};
    int peer_ = -1;
    int tap_peer_ = -1;
};

TEST_F(FastPathStages, EverySegmentLeavesOnceInOrder) {
    e()->device.vnet_hdr = 1;
    // Twofish on the workers, then the null transform, whose frames are coded as they are read.
    for (const bool clear : {false, true}) {
        SCOPED_TRACE(clear ? "null" : "Twofish");
        clear_ = clear;
        if (clear) {
            e()->encryption_disabled = 1;
            e()->tx_transop_idx = TRANSOP_SLOT_NULL;
        }
        fast_path_release(&fp_);   // again with the virtio-net header on the stand-in
        ASSERT_EQ(fast_path_init(&fp_, e(), THREE_WORKERS), 0);
        // Several batches' worth of segments in one turn, of sizes that do not line up with a batch.
        std::vector<bytes> want;
        uint32_t seq = 1000;
        for (int k = 0; k < 7; ++k) {
            const size_t payload = 1000 * size_t(23 + 5 * k) + 17 * size_t(k);
            bytes s = super_frame(seq, payload, 1000, uint8_t(k * 41));
            seq += uint32_t(payload);
            ASSERT_EQ(write(tap_peer_, s.data(), s.size()), ssize_t(s.size()));
            vnet_hdr_t h;
            memcpy(&h, s.data(), sizeof(h));
            bytes frame(s.begin() + 10, s.end());
            bytes scratch(RYX_PKT_BUF_SIZE);
            const char* why = "";
            ASSERT_GT(tap_split(h, frame.data(), frame.size(), scratch.data(), scratch.size(), collect, &want, &why), 0)
                << why;
        }
        ASSERT_GT(want.size(), size_t(3 * udp_tx_batch::MAX));
        const uint64_t sent_before = e()->p2p_tx.packets;
        fast_tap_to_net(&fp_);
        EXPECT_EQ(e()->p2p_tx.packets - sent_before, want.size());
        size_t i = 0;
        for (bytes d; receive(&d); ++i) {
            ASSERT_LT(i, want.size()) << "more datagrams than segments";
            EXPECT_EQ(open_datagram(d), want[i]) << "datagram " << i;
        }
        EXPECT_EQ(i, want.size());
    }
}

// Sends datagrams of one length as one UDP_SEGMENT message, so that the edge's socket gets them
// coalesced as from a real link; one by one where the kernel refuses that.
bool send_run(int fd, const std::vector<bytes>& run, const sockaddr_storage& to, socklen_t tl) {
    std::vector<iovec> iov;
    for (const bytes& d : run) iov.push_back({const_cast<uint8_t*>(d.data()), d.size()});
    alignas(cmsghdr) uint8_t ctrl[CMSG_SPACE(sizeof(uint16_t))] = {};
    msghdr h{};
    h.msg_name = const_cast<sockaddr_storage*>(&to);
    h.msg_namelen = tl;
    h.msg_iov = iov.data();
    h.msg_iovlen = iov.size();
    h.msg_control = ctrl;
    h.msg_controllen = sizeof(ctrl);
    cmsghdr* c = CMSG_FIRSTHDR(&h);
    c->cmsg_level = IPPROTO_UDP;
    c->cmsg_type = 103;   // UDP_SEGMENT
    c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    const auto seg = static_cast<uint16_t>(run[0].size());
    memcpy(CMSG_DATA(c), &seg, sizeof(seg));
    if (sendmsg(fd, &h, 0) >= 0) return true;
    for (const bytes& d : run)
        if (sendto(fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), tl) != ssize_t(d.size()))
            return false;
    return true;
}

TEST_F(FastPathStages, EveryDatagramIsWrittenOnceInOrder) {
    // The header of a datagram the edge sends, for the peer's datagrams.
    const bytes s0 = super_frame(0, 100, 1000, 0);
    const bytes probe(s0.begin() + 10, s0.end());
    ASSERT_EQ(write(tap_peer_, probe.data(), probe.size()), ssize_t(probe.size()));
    fast_tap_to_net(&fp_);
    bytes header;
    ASSERT_TRUE(receive(&header));
    // More datagrams than the ring and both halves of the receive batch hold, all waiting at once,
    // in coalesced runs that do not line up with a receive.
    constexpr int RUNS = 6, PER_RUN = 37;
    std::vector<bytes> frames;
    sockaddr_storage to{};
    socklen_t tl = sizeof(to);
    ASSERT_EQ(getsockname(e()->main_sock, reinterpret_cast<sockaddr*>(&to), &tl), 0);
    for (int r = 0; r < RUNS; ++r) {
        std::vector<bytes> run;
        for (int k = 0; k < PER_RUN; ++k) {
            const bytes s = super_frame(uint32_t(frames.size()) * 1000, 1000, 1400, uint8_t(frames.size()));
            bytes f(s.begin() + 10, s.end());
            memcpy(f.data(), OWN_MAC, 6);
            memcpy(f.data() + 6, PEER_MAC, 6);
            run.push_back(seal(header, f));
            ASSERT_FALSE(run.back().empty());
            frames.push_back(f);
        }
        ASSERT_TRUE(send_run(peer_, run, to, tl));
    }
    ASSERT_GT(frames.size(), size_t(fast_path_t::RX_SLOTS));
    for (int turn = 0; turn < 8; ++turn) fast_net_to_tap(&fp_);   // a turn may leave some for the next
    bytes got(RYX_PKT_BUF_SIZE);
    size_t k = 0;
    for (ssize_t r; (r = recv(tap_peer_, got.data(), got.size(), MSG_DONTWAIT)) >= 0; ++k) {
        ASSERT_LT(k, frames.size()) << "more frames than datagrams";
        EXPECT_EQ(bytes(got.begin(), got.begin() + r), frames[k]) << "frame " << k;
    }
    EXPECT_EQ(k, frames.size());
}

// AES-GCM on the workers: the datagrams carry consecutive counters in the order the frames came,
// as the one-frame path would number them, and each opens; inbound, every frame is written once in
// order, and copies of datagrams (in the same receive and in later ones) never reach the device.
TEST_F(FastPathStages, AesGcmOnWorkersNumbersInOrderAndRefusesCopies) {
    use_gcm();
    fast_path_release(&fp_);   // again, with AES-GCM on the workers as well
    ASSERT_EQ(fast_path_init(&fp_, e(), dataplane_settings_t{.plain_path = false, .workers = 3, .cheap_on_workers = true}), 0);
    constexpr int FRAMES = 150;
    std::vector<bytes> sent_frames;
    for (int k = 0; k < FRAMES; ++k) {
        const bytes s = super_frame(uint32_t(k) * 900, 900, 1400, uint8_t(k));
        sent_frames.emplace_back(s.begin() + 10, s.end());
        ASSERT_EQ(write(tap_peer_, sent_frames.back().data(), sent_frames.back().size()),
                  ssize_t(sent_frames.back().size()));
    }
    for (int turn = 0; turn < 4; ++turn) fast_tap_to_net(&fp_);
    bytes header;
    int i = 0;
    uint64_t first = 0;
    for (bytes d; receive(&d); ++i) {
        ASSERT_LT(i, FRAMES) << "more datagrams than frames";
        if (i == 0) header = d;
        ASSERT_GT(d.size(), HEADER + 14 + 19);
        const uint64_t counter = be64(d.data() + HEADER + 14 + 11);
        if (i == 0) first = counter;
        EXPECT_EQ(counter, first + uint64_t(i)) << "datagram " << i;
        EXPECT_EQ(open_datagram(d), sent_frames[size_t(i)]) << "datagram " << i;
    }
    ASSERT_EQ(i, FRAMES);

    // The peer's datagrams, with a copy of every fourth one a little later.
    std::vector<bytes> frames, wire;
    std::vector<bool> copy;
    for (int k = 0; k < FRAMES; ++k) {
        const bytes s = super_frame(uint32_t(k) * 1000, 1000, 1400, uint8_t(k + 7));
        bytes f(s.begin() + 10, s.end());
        memcpy(f.data(), OWN_MAC, 6);
        memcpy(f.data() + 6, PEER_MAC, 6);
        wire.push_back(seal(header, f));
        ASSERT_FALSE(wire.back().empty());
        copy.push_back(false);
        frames.push_back(f);
        if (k % 4 == 3) {
            wire.push_back(wire[wire.size() - 1 - size_t(k % 3)]);
            copy.push_back(true);
        }
    }
    sockaddr_storage to{};
    socklen_t tl = sizeof(to);
    ASSERT_EQ(getsockname(e()->main_sock, reinterpret_cast<sockaddr*>(&to), &tl), 0);
    for (size_t at = 0; at < wire.size(); at += 40) {
        const std::vector<bytes> run(wire.begin() + long(at), wire.begin() + long(std::min(at + 40, wire.size())));
        for (const bytes& d : run)
            ASSERT_EQ(sendto(peer_, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), tl), ssize_t(d.size()));
    }
    for (int turn = 0; turn < 8; ++turn) fast_net_to_tap(&fp_);
    bytes got(RYX_PKT_BUF_SIZE);
    size_t k = 0;
    for (ssize_t r; (r = recv(tap_peer_, got.data(), got.size(), MSG_DONTWAIT)) >= 0; ++k) {
        ASSERT_LT(k, frames.size()) << "a copy reached the device";
        EXPECT_EQ(bytes(got.begin(), got.begin() + r), frames[k]) << "frame " << k;
    }
    EXPECT_EQ(k, frames.size());
    EXPECT_EQ(transop_gcm_stats(&e()->transops[TRANSOP_SLOT_GCM]).replayed, uint64_t(FRAMES / 4));
}

}  // namespace
