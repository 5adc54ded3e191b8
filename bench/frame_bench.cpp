// What one 1400-byte frame costs the edge, in-process, so that a regression shows without network
// namespaces. Three levels for each direction, null, Twofish and AES-GCM:
//   path/...   the real entry points: send_frame_to_net (reading the frame from a socket pair that
//              stands in for the TAP device, sending to a loopback UDP socket) and edge_dispatch
//              (a datagram the outbound path really produced, written to /dev/null as the TAP);
//   work/...   the same per-frame work without system calls: PACKET header plus transform encode,
//              and transform decode;
//   floor/...  the system calls alone (read + sendto, write), as a baseline of the same run.
// After the runs it prints path/floor and work-per-frame ratios from the same run, so machine load
// affects both sides alike. Timings are reported, never asserted; a setup that does not round-trip
// the frame makes the benchmark fail with an error instead of measuring something else. AES-GCM
// refuses a datagram it has accepted once, so its inbound runs cycle through a ring of datagrams
// that is sealed afresh, with the clock stopped, each time it wraps.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/mean_reporter.h"
#include "core/edge.h"
#include "forwarding/fast_path.h"
#include "forwarding/forwarding.h"
#include "host/clock.h"
#include "host/sockets.h"
#include "host/trace.h"
#include "peers/discovery.h"
#include "peers/peer_table.h"
#include "transforms/transform_gcm.h"
#include "wire/codec.h"

namespace {

constexpr size_t FRAME_LEN = 1400;
constexpr uint8_t OWN_MAC[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
constexpr uint8_t PEER_MAC[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02};
constexpr char OWN_IP[] = "10.202.0.1";
constexpr char COMMUNITY[] = "benchnet";
constexpr char TF_KEY[] = "frame benchmark key";
constexpr char GCM_ENTRY[] = "1_00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
constexpr size_t RING = 1024;   // AES-GCM datagrams sealed per refill

enum class kind_t { null, twofish, gcm };
constexpr const char* KIND_NAMES[] = {"null", "twofish", "gcm"};
constexpr uint32_t slot_of(kind_t k) {
    return k == kind_t::null ? TRANSOP_SLOT_NULL : k == kind_t::twofish ? TRANSOP_SLOT_TWOFISH : TRANSOP_SLOT_GCM;
}
constexpr int DRAIN_EVERY = 32;   // sink datagrams read back in batches, outside the frame's count
constexpr int SINK_RCVBUF = 4 << 20;

// Built with snprintf: GCC 12 warns falsely (-Wrestrict) on short std::string concatenations.
std::string bench_name(const char* what, kind_t k) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s/%s", what, KIND_NAMES[static_cast<int>(k)]);
    return buf;
}

struct udp_sink {
    int fd = -1;
    ryx_sock_t sock{};
};

udp_sink open_sink() {
    udp_sink s;
    s.fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t sl = sizeof(sa);
    if (s.fd < 0 || bind(s.fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 ||
        getsockname(s.fd, reinterpret_cast<sockaddr*>(&sa), &sl) != 0) {
        s.fd = -1;
        return s;
    }
    (void)setsockopt(s.fd, SOL_SOCKET, SO_RCVBUF, &SINK_RCVBUF, sizeof(SINK_RCVBUF));
    s.sock.family = AF_RYX_INET;
    s.sock.port = ntohs(sa.sin_port);
    memcpy(s.sock.addr, &sa.sin_addr, 4);
    return s;
}

void drain(int fd) {
    uint8_t buf[RYX_PKT_BUF_SIZE];
    while (recv(fd, buf, sizeof(buf), MSG_DONTWAIT) > 0) {
    }
}

// An IPv4 frame from this edge to the peer, as the host would write it into the TAP device.
std::vector<uint8_t> make_frame() {
    std::vector<uint8_t> f(FRAME_LEN);
    for (size_t i = 0; i < f.size(); ++i) f[i] = static_cast<uint8_t>(i * 7 + 3);
    memcpy(f.data(), PEER_MAC, 6);
    memcpy(f.data() + 6, OWN_MAC, 6);
    f[12] = 0x08;
    f[13] = 0x00;
    const uint32_t src = inet_addr(OWN_IP);
    memcpy(f.data() + 26, &src, 4);
    return f;
}

// One edge with a known peer at the sink's socket, so every frame takes the direct path and no
// peer record is made while measuring. Both TAP stand-ins are owned here.
class bench_edge {
public:
    explicit bench_edge(kind_t kind) {
        edge_init(e());
        memcpy(e()->community, COMMUNITY, sizeof(COMMUNITY));
        memcpy(e()->device.mac_addr, OWN_MAC, 6);
        e()->device.ip_addr = inet_addr(OWN_IP);
        sink_ = open_sink();
        e()->main_sock = open_socket(0, 0);
        e()->supernode_sock = sink_.sock;
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) == 0) {
            tap_fd_ = e()->device.fd = sv[0];
            tap_peer_ = sv[1];
        }
        null_fd_ = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (kind == kind_t::twofish) {
            ok_ = transop_twofish_setup(&e()->transops[1], 0, reinterpret_cast<const uint8_t*>(TF_KEY),
                                        sizeof(TF_KEY) - 1) == 0;
            e()->tx_transop_idx = 1;
        } else if (kind == kind_t::gcm) {
            transop_t* g = &e()->transops[TRANSOP_SLOT_GCM];
            cipher_spec_t spec{};
            spec.transform = TRANSFORM_ID_GCM;
            spec.valid_until = INT32_MAX;
            memcpy(spec.data, GCM_ENTRY, sizeof(GCM_ENTRY));
            ok_ = g->addspec(g, &spec) == 0 && g->tick(g, ryx_now()).can_tx == 1;
            e()->tx_transop_idx = TRANSOP_SLOT_GCM;
            // The peer: the same key in another process, so another sender identifier. An edge
            // drops its own frames when they come back.
            ok_ = ok_ && transop_gcm_init(&peer_gcm_) == 0 && peer_gcm_.addspec(&peer_gcm_, &spec) == 0 &&
                  peer_gcm_.tick(&peer_gcm_, ryx_now()).can_tx == 1;
        } else {
            e()->encryption_disabled = 1;
        }
        // Known peer: pending first (which asks the "supernode", i.e. the sink), then operational.
        add_pending_peer(e(), PEER_MAC);
        set_peer_operational(e(), PEER_MAC, &sink_.sock);
        if (peer_info_t* p = find_peer_by_mac(&e()->known_peers, PEER_MAC); p != nullptr)
            p->timeout = 1u << 30;
        else
            ok_ = false;
        ok_ = ok_ && sink_.fd >= 0 && e()->main_sock >= 0 && tap_peer_ >= 0 && null_fd_ >= 0;
        if (ok_) drain(sink_.fd);
    }
    ~bench_edge() {
        e()->device.fd = -1;   // the stand-ins are closed here, whichever one the context holds
        edge_shutdown(e());
        if (peer_gcm_.deinit != nullptr) peer_gcm_.deinit(&peer_gcm_);
        if (tap_fd_ >= 0) close(tap_fd_);
        if (tap_peer_ >= 0) close(tap_peer_);
        if (null_fd_ >= 0) close(null_fd_);
        if (sink_.fd >= 0) close(sink_.fd);
    }
    bench_edge(const bench_edge&) = delete;
    bench_edge& operator=(const bench_edge&) = delete;

    edge_context_t* e() { return ctx_.get(); }
    bool ok() const { return ok_; }
    int tap_peer() const { return tap_peer_; }
    int tap_fd() const { return tap_fd_; }
    int sink() const { return sink_.fd; }
    const ryx_sock_t& sink_sock() const { return sink_.sock; }
    int null_fd() const { return null_fd_; }
    // With AES-GCM: the peer opens the edge's datagram d and seals the frame again as its own,
    // so the edge takes it as a frame from the peer. False when the edge's seal does not open.
    bool as_from_peer(std::vector<uint8_t>& d) {
        if (peer_gcm_.transform_id == 0) return true;
        if (d.size() < 36 + GCM_OVERHEAD) return false;
        const transop_ad_t ad{.community = d.data() + 4, .msg_type = MSG_TYPE_PACKET,
                              .transform_id = TRANSFORM_ID_GCM, .eth_hdr = d.data() + 22};
        std::vector<uint8_t> body(d.size());
        const int n = transop_decode(&peer_gcm_, &ad, body.data(), static_cast<uint32_t>(body.size()), d.data() + 36,
                                     static_cast<uint32_t>(d.size() - 36));
        return n > 0 && transop_encode(&peer_gcm_, &ad, d.data() + 36, static_cast<uint32_t>(d.size() - 36),
                                       body.data(), static_cast<uint32_t>(n)) == static_cast<int>(d.size() - 36);
    }

private:
    transop_t peer_gcm_{};
    std::unique_ptr<edge_context_t> ctx_ = std::make_unique<edge_context_t>();
    udp_sink sink_;
    int tap_fd_ = -1;
    int tap_peer_ = -1;
    int null_fd_ = -1;
    bool ok_ = true;
};

// Runs the outbound path once and returns the datagram it sent, or an empty vector.
std::vector<uint8_t> one_datagram(bench_edge& be, const std::vector<uint8_t>& frame) {
    if (write(be.tap_peer(), frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) return {};
    send_frame_to_net(be.e());
    std::vector<uint8_t> d(RYX_PKT_BUF_SIZE);
    const ssize_t n = recv(be.sink(), d.data(), d.size(), MSG_DONTWAIT);
    d.resize(n > 0 ? static_cast<size_t>(n) : 0);
    if (!be.as_from_peer(d)) d.clear();
    return d;
}

// The datagram decodes back into the frame: otherwise nothing below measures the real path.
bool round_trips(bench_edge& be, const std::vector<uint8_t>& frame, const std::vector<uint8_t>& dgram) {
    if (dgram.size() < 36) return false;
    ryx_common_t cmn{};
    size_t rem = dgram.size(), idx = 0;
    if (decode_common(&cmn, dgram.data(), rem, idx) != static_cast<int>(RYX_COMMON_SIZE)) return false;
    std::array<uint8_t, FRAME_STEP_OUT_SIZE> out{};
    const size_t n = packet_to_frame(be.e(), &cmn, dgram.data(), dgram.size(), rem, idx, &be.sink_sock(),
                                     ryx_now(), out.data());
    return n == frame.size() && memcmp(out.data(), frame.data(), frame.size()) == 0;
}

void path_outbound(benchmark::State& state, kind_t kind) {
    bench_edge be(kind);
    const std::vector<uint8_t> frame = make_frame();
    if (!be.ok() || !round_trips(be, frame, one_datagram(be, frame))) {
        state.SkipWithError("edge setup failed or the frame does not round-trip");
        return;
    }
    int n = 0;
    for (auto _ : state) {
        // The host's write into the TAP device is part of what a frame costs the machine.
        if (write(be.tap_peer(), frame.data(), frame.size()) < 0) {
            state.SkipWithError("write to the TAP stand-in failed");
            break;
        }
        send_frame_to_net(be.e());
        if (++n % DRAIN_EVERY == 0) drain(be.sink());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * FRAME_LEN));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// Datagrams for the inbound runs. Null and Twofish decode the same one every time; AES-GCM takes
// each counter once, so it gets a ring refilled by the outbound path when it wraps.
class datagram_ring {
public:
    datagram_ring(bench_edge& be, kind_t kind, const std::vector<uint8_t>& frame)
        : be_(be), frame_(frame), fresh_(kind == kind_t::gcm) {
        refill();
    }
    bool ok() const { return !ring_.empty() && ring_.front().size() >= 36; }
    // The next datagram; refills (with the clock stopped) when a fresh one is needed and none is left.
    const std::vector<uint8_t>& next(benchmark::State& state) {
        if (fresh_ && pos_ == ring_.size()) {
            state.PauseTiming();
            refill();
            state.ResumeTiming();
        }
        const std::vector<uint8_t>& d = ring_[pos_];
        if (fresh_) ++pos_;
        return d;
    }

private:
    void refill() {
        // The inbound runs write to /dev/null; the outbound path reads its frames from the TAP stand-in.
        const int written_to = be_.e()->device.fd;
        be_.e()->device.fd = be_.tap_fd();
        ring_.clear();
        pos_ = 0;
        drain(be_.sink());   // whatever the edge sent meanwhile (a QUERY_PEER for a new pending peer)
        for (size_t i = 0; i < (fresh_ ? RING : 1); ++i) ring_.push_back(one_datagram(be_, frame_));
        be_.e()->device.fd = written_to;
    }
    bench_edge& be_;
    const std::vector<uint8_t>& frame_;
    bool fresh_;
    std::vector<std::vector<uint8_t>> ring_;
    size_t pos_ = 0;
};

void path_inbound(benchmark::State& state, kind_t kind) {
    bench_edge be(kind);
    const std::vector<uint8_t> frame = make_frame();
    if (!be.ok() || !round_trips(be, frame, one_datagram(be, frame))) {
        state.SkipWithError("edge setup failed or the frame does not round-trip");
        return;
    }
    datagram_ring ring(be, kind, frame);
    be.e()->device.fd = be.null_fd();
    for (auto _ : state) {
        const std::vector<uint8_t>& dgram = ring.next(state);
        edge_dispatch(be.e(), dgram.data(), dgram.size(), &be.sink_sock());
        benchmark::ClobberMemory();
    }
    // Datagrams that reached the transform, per iteration: 1.00 unless the path dropped them earlier.
    state.counters["decoded"] = benchmark::Counter(static_cast<double>(be.e()->transops[slot_of(kind)].rx_cnt),
                                                   benchmark::Counter::kAvgIterations);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * FRAME_LEN));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// The outbound path's own work on one frame: header, clear Ethernet header, transform.
void work_encode(benchmark::State& state, kind_t kind) {
    bench_edge be(kind);
    const std::vector<uint8_t> frame = make_frame();
    if (!be.ok()) {
        state.SkipWithError("edge setup failed");
        return;
    }
    edge_context_t* e = be.e();
    transop_t* op = &e->transops[slot_of(kind)];
    ryx_common_t cmn{};
    cmn.ttl = RYX_DEFAULT_TTL;
    cmn.msg_type = MSG_TYPE_PACKET;
    memcpy(cmn.community, e->community, sizeof(cmn.community));
    const ryx_PACKET_t packet{.transform = op->transform_id};
    const transop_ad_t ad{.community = cmn.community, .msg_type = cmn.msg_type, .transform_id = op->transform_id,
                          .eth_hdr = frame.data()};
    std::array<uint8_t, FRAME_STEP_OUT_SIZE> pkt_buf;
    uint8_t* pkt = pkt_buf.data();
    for (auto _ : state) {
        size_t idx = 0;
        encode_PACKET(pkt, idx, &cmn, &packet);
        idx += static_cast<size_t>(copy_ETHFRAMEHDR(pkt + idx, frame.data()));
        const int r = transop_encode(op, &ad, pkt + idx, static_cast<uint32_t>(RYX_PKT_BUF_SIZE - idx),
                                     frame.data() + RYX_ETH_HDR_SIZE, static_cast<uint32_t>(FRAME_LEN - RYX_ETH_HDR_SIZE));
        if (r <= 0) {
            state.SkipWithError("encode failed");
            break;
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * FRAME_LEN));
}

// The inbound path's transform work on one frame's payload (the tag check and replay window
// included for AES-GCM).
void work_decode(benchmark::State& state, kind_t kind) {
    bench_edge be(kind);
    const std::vector<uint8_t> frame = make_frame();
    datagram_ring ring(be, kind, frame);
    if (!be.ok() || !ring.ok()) {
        state.SkipWithError("edge setup failed");
        return;
    }
    transop_t* op = &be.e()->transops[slot_of(kind)];
    std::array<uint8_t, FRAME_STEP_OUT_SIZE> frame_buf;
    uint8_t* out = frame_buf.data() + RYX_ETH_HDR_SIZE;
    const auto room = static_cast<uint32_t>(RYX_PKT_BUF_SIZE - RYX_ETH_HDR_SIZE);
    for (auto _ : state) {
        const std::vector<uint8_t>& dgram = ring.next(state);
        const transop_ad_t ad{.community = dgram.data() + 4, .msg_type = MSG_TYPE_PACKET,
                              .transform_id = op->transform_id, .eth_hdr = dgram.data() + 22};
        const int r = transop_decode(op, &ad, out, room, dgram.data() + 36, static_cast<uint32_t>(dgram.size() - 36));
        if (r != static_cast<int>(FRAME_LEN - RYX_ETH_HDR_SIZE)) {
            state.SkipWithError("decode did not give the frame back");
            break;
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * FRAME_LEN));
}

// The system calls of the outbound path with no edge work between them.
void floor_outbound(benchmark::State& state) {
    bench_edge be(kind_t::null);
    const std::vector<uint8_t> frame = make_frame();
    if (!be.ok()) {
        state.SkipWithError("setup failed");
        return;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(be.sink_sock().port);
    memcpy(&to.sin_addr, be.sink_sock().addr, 4);
    std::array<uint8_t, RYX_PKT_BUF_SIZE> buf;
    int n = 0;
    for (auto _ : state) {
        if (write(be.tap_peer(), frame.data(), frame.size()) < 0) break;
        const ssize_t got = read(be.e()->device.fd, buf.data(), buf.size());
        (void)sendto(be.e()->main_sock, buf.data(), static_cast<size_t>(got) + 36, 0,
                     reinterpret_cast<const sockaddr*>(&to), sizeof(to));
        if (++n % DRAIN_EVERY == 0) drain(be.sink());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * FRAME_LEN));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void floor_inbound(benchmark::State& state) {
    bench_edge be(kind_t::null);
    const std::vector<uint8_t> frame = make_frame();
    if (!be.ok()) {
        state.SkipWithError("setup failed");
        return;
    }
    for (auto _ : state) {
        const ssize_t w = write(be.null_fd(), frame.data(), frame.size());
        benchmark::DoNotOptimize(w);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * FRAME_LEN));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// ---- the batched path: BATCH frames per iteration, reported per frame ----

constexpr int BATCH = 64;

// A batched path on the bench edge with the given number of workers.
struct batched {
    fast_path_t fp;
    bool ok = false;
    batched(bench_edge& be, int workers) {
        ok = fast_path_init(&fp, be.e(), dataplane_settings_t{.plain_path = false, .workers = workers}) == 0 &&
             fp.pool.workers == workers;
    }
    ~batched() { fast_path_release(&fp); }
    batched(const batched&) = delete;
    batched& operator=(const batched&) = delete;
};

void path_outbound_batched(benchmark::State& state, kind_t kind, int workers) {
    bench_edge be(kind);
    const std::vector<uint8_t> frame = make_frame();
    if (!be.ok() || !round_trips(be, frame, one_datagram(be, frame))) {
        state.SkipWithError("edge setup failed or the frame does not round-trip");
        return;
    }
    batched b(be, workers);
    if (!b.ok) {
        state.SkipWithError("batched path setup failed");
        return;
    }
    const uint64_t before = be.e()->p2p_tx.packets;
    for (auto _ : state) {
        for (int i = 0; i < BATCH; ++i) {
            if (write(be.tap_peer(), frame.data(), frame.size()) < 0) {
                state.SkipWithError("write to the TAP stand-in failed");
                return;
            }
        }
        fast_tap_to_net(&b.fp);
        drain(be.sink());
    }
    // Every frame written became a datagram: otherwise the figure would flatter the path.
    if (static_cast<int64_t>(be.e()->p2p_tx.packets - before) != state.iterations() * BATCH)
        state.SkipWithError("frames went missing");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * BATCH * FRAME_LEN));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * BATCH));
}

// Inbound with the receive included, for both paths: BATCH datagrams wait on the edge's socket,
// then the one-frame path takes them one recvfrom at a time, the batched one with recvmmsg.
void path_inbound_recv(benchmark::State& state, kind_t kind, int workers) {
    bench_edge be(kind);
    const std::vector<uint8_t> frame = make_frame();
    const std::vector<uint8_t> dgram = one_datagram(be, frame);
    if (!be.ok() || !round_trips(be, frame, dgram)) {
        state.SkipWithError("edge setup failed or the frame does not round-trip");
        return;
    }
    const int rcvbuf = SINK_RCVBUF;
    (void)setsockopt(be.e()->main_sock, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
    udp_sink from = open_sink();
    sockaddr_in to{};
    socklen_t tl = sizeof(to);
    if (from.fd < 0 || getsockname(be.e()->main_sock, reinterpret_cast<sockaddr*>(&to), &tl) != 0) {
        state.SkipWithError("sender setup failed");
        return;
    }
    be.e()->device.fd = be.null_fd();
    std::unique_ptr<batched> b;
    if (workers > 0) {
        b = std::make_unique<batched>(be, workers);
        if (!b->ok) {
            state.SkipWithError("batched path setup failed");
            return;
        }
    }
    transop_t* const op = &be.e()->transops[slot_of(kind)];
    const uint32_t before = op->rx_cnt;
    for (auto _ : state) {
        state.PauseTiming();
        for (int i = 0; i < BATCH; ++i)
            (void)sendto(from.fd, dgram.data(), dgram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
        state.ResumeTiming();
        if (b) {
            fast_net_to_tap(&b->fp);
        } else {
            for (int i = 0; i < BATCH; ++i) readFromIPSocket(be.e());
        }
    }
    close(from.fd);
    if (static_cast<int64_t>(op->rx_cnt - before) != state.iterations() * BATCH)
        state.SkipWithError("datagrams went missing");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * BATCH * FRAME_LEN));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * BATCH));
}

void print_ratios(const mean_reporter& rep) {
    std::printf("\nper-frame cost, same run (path/floor: 1.00 means the edge adds nothing to the system calls)\n");
    struct row {
        const char* label;
        const char* path;
        const char* floor;
    };
    const row rows[] = {
        {"outbound null   ", "path/outbound/null", "floor/outbound/read+sendto"},
        {"outbound twofish", "path/outbound/twofish", "floor/outbound/read+sendto"},
        {"inbound  null   ", "path/inbound/null", "floor/inbound/write"},
        {"inbound  twofish", "path/inbound/twofish", "floor/inbound/write"},
        {"outbound gcm    ", "path/outbound/gcm", "floor/outbound/read+sendto"},
        {"inbound  gcm    ", "path/inbound/gcm", "floor/inbound/write"},
    };
    for (const row& r : rows) {
        double p, f;
        if (rep.mean_time(r.path, p) && rep.mean_time(r.floor, f) && f > 0)
            std::printf("  %s  path %7.0f ns  floor %7.0f ns  path/floor %.2f  edge's own %6.0f ns\n", r.label, p,
                        f, p / f, p - f);
    }
    std::printf("\nbatched path, %d frames per round, ns per frame (plain: the one-frame path, same run)\n", BATCH);
    struct brow {
        const char* label;
        const char* plain;
        double plain_div;
        const char* batched;
    };
    const brow brows[] = {
        {"outbound null    1 worker ", "path/outbound/null", 1, "batched/outbound/null/1"},
        {"outbound twofish 1 worker ", "path/outbound/twofish", 1, "batched/outbound/twofish/1"},
        {"outbound twofish 4 workers", "path/outbound/twofish", 1, "batched/outbound/twofish/4"},
        {"inbound  null    1 worker ", "recv/inbound/null/plain", BATCH, "batched/inbound/null/1"},
        {"inbound  twofish 1 worker ", "recv/inbound/twofish/plain", BATCH, "batched/inbound/twofish/1"},
        {"inbound  twofish 4 workers", "recv/inbound/twofish/plain", BATCH, "batched/inbound/twofish/4"},
    };
    for (const brow& r : brows) {
        double p, bt;
        if (rep.mean_time(r.plain, p) && rep.mean_time(r.batched, bt) && bt > 0)
            std::printf("  %s  plain %7.0f ns  batched %7.0f ns  plain/batched %.2f\n", r.label, p / r.plain_div,
                        bt / BATCH, p / r.plain_div / (bt / BATCH));
    }
    for (const char* w : {"work/encode/null", "work/encode/twofish", "work/encode/gcm", "work/decode/null",
                          "work/decode/twofish", "work/decode/gcm"}) {
        double t;
        if (rep.mean_time(w, t)) std::printf("  %-20s %7.0f ns/frame  %6.0f MB/s\n", w, t, FRAME_LEN * 1e3 / t);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Per-frame lines are level 3 and 4; the default level is what a deployed edge runs at.
    traceLevel = TRACE_NORMAL;
    for (kind_t tf : {kind_t::null, kind_t::twofish, kind_t::gcm}) {
        benchmark::RegisterBenchmark(bench_name("path/outbound", tf).c_str(), path_outbound, tf);
        benchmark::RegisterBenchmark(bench_name("path/inbound", tf).c_str(), path_inbound, tf);
        benchmark::RegisterBenchmark(bench_name("work/encode", tf).c_str(), work_encode, tf);
        benchmark::RegisterBenchmark(bench_name("work/decode", tf).c_str(), work_decode, tf);
    }
    for (kind_t tf : {kind_t::null, kind_t::twofish}) {
        for (int w : {1, 4}) {
            if (tf == kind_t::null && w > 1) continue;   // the null transform never goes to the workers
            char name[64];
            snprintf(name, sizeof name, "batched/outbound/%s/%d", tf == kind_t::null ? "null" : "twofish", w);
            benchmark::RegisterBenchmark(name, path_outbound_batched, tf, w);
            snprintf(name, sizeof name, "batched/inbound/%s/%d", tf == kind_t::null ? "null" : "twofish", w);
            benchmark::RegisterBenchmark(name, path_inbound_recv, tf, w);
        }
        benchmark::RegisterBenchmark(tf == kind_t::null ? "recv/inbound/null/plain" : "recv/inbound/twofish/plain",
                                     path_inbound_recv, tf, 0);
    }
    benchmark::RegisterBenchmark("floor/outbound/read+sendto", floor_outbound);
    benchmark::RegisterBenchmark("floor/inbound/write", floor_inbound);

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    mean_reporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    print_ratios(rep);
    benchmark::Shutdown();
    return 0;
}
