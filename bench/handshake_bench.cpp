// Handshake cost on one core: a whole handshake (both sides), the responder's share alone (what a
// flood of valid initiations costs a member), the mac1 check that drops junk, and one X25519 and
// one Ed25519 verification as the yardsticks they are made of.
#include <benchmark/benchmark.h>

#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <vector>

#include "identity/cert.h"
#include "identity/handshake.h"
#include "identity/identity_test_util.h"
#include "identity/session.h"
#include "transforms/transop.h"

namespace {

using namespace identity_test;

// Members are initialised in declaration order, which this relies on: the CA must exist before it
// issues ma and mb, and both before the identities a and b are made from them.
struct world_t {
    ca_t ca = make_ca("bench");
    member_t ma = make_member(ca, 1), mb = make_member(ca, 2);
    std::unique_ptr<identity_t> a = make_identity(ca, ma), b = make_identity(ca, mb);
};

// Built on the first call and shared by the benchmarks that call it, so a change made to an
// identity in one (its aead, its sig_cache) is still there in the next.
world_t& world() {
    static world_t w;
    return w;
}

const std::vector<uint8_t> SRC = {4, 1, 2, 127, 0, 0, 1};

// Times three calls per iteration: a writes the initiation, b answers it, a completes. The hs
// object carries a's state from the first call to the last, so it is made anew for each handshake.
void BM_HandshakeBothSides(benchmark::State& st) {
    auto& w = world();
    std::vector<uint8_t> m1(HS_MSG_MAX), m2(HS_MSG_MAX);
    for (auto _ : st) {
        noise_hs_t hs{};
        hs_result_t ra, rb;
        cert_verdict why;
        const int n1 = hs_write_initiation(*w.a, hs, 1, nullptr, m1.data(), m1.size());
        const int n2 = hs_respond(*w.b, {m1.data(), size_t(n1)}, 2, 1000, m2.data(), m2.size(), rb, &why);
        if (n2 < 0 || hs_complete(*w.a, hs, {m2.data(), size_t(n2)}, 1000, ra, &why) != 0) st.SkipWithError("failed");
    }
    // kIsRate divides the iteration count by the measured time: 5000 handshakes in 0.5 s are shown
    // as 10000 per second.
    st.counters["handshakes/s"] = benchmark::Counter(double(st.iterations()), benchmark::Counter::kIsRate);
}

// The initiation is written once, before the clock starts, and the same bytes are answered in each
// iteration, so none of a's work is counted. The signature cache of b is left as it is between
// iterations, unlike in BM_ResponderShareNewPeer.
void BM_ResponderShare(benchmark::State& st) {
    auto& w = world();
    std::vector<uint8_t> m1(HS_MSG_MAX), m2(HS_MSG_MAX);
    noise_hs_t hs{};
    const int n1 = hs_write_initiation(*w.a, hs, 1, nullptr, m1.data(), m1.size());
    for (auto _ : st) {
        hs_result_t rb;
        cert_verdict why;
        if (hs_check_macs(*w.b, {m1.data(), size_t(n1)}, SRC, false, 1000) != hs_macs_t::ok ||
            hs_respond(*w.b, {m1.data(), size_t(n1)}, 2, 1000, m2.data(), m2.size(), rb, &why) < 0)
            st.SkipWithError("failed");
    }
    st.counters["responses/s"] = benchmark::Counter(double(st.iterations()), benchmark::Counter::kIsRate);
}

void BM_Mac1DropsJunk(benchmark::State& st) {
    auto& w = world();
    std::vector<uint8_t> junk(400, 0x5a);
    // The first four bytes form an initiation header naming b's own AEAD; the rest stays 0x5a
    // filler, so no valid mac1 is present.
    junk[0] = HS_MSG_INITIATION;
    junk[1] = uint8_t(w.b->aead);
    junk[2] = junk[3] = 0;
    for (auto _ : st) benchmark::DoNotOptimize(hs_check_macs(*w.b, junk, SRC, false, 1000));
    st.counters["drops/s"] = benchmark::Counter(double(st.iterations()), benchmark::Counter::kIsRate);
}

// The private key object is prepared outside the loop, which leaves one noise_dh per iteration:
// ma's private key with the public key from mb's certificate.
void BM_X25519(benchmark::State& st) {
    auto& w = world();
    std::array<uint8_t, 32> out;
    EVP_PKEY* k = noise_key_from_private(w.ma.priv);
    for (auto _ : st) benchmark::DoNotOptimize(noise_dh(k, w.mb.cert.key, out));
    noise_key_free(k);
}

// A first meeting: the responder's signature cache is emptied before each handshake.
void BM_ResponderShareNewPeer(benchmark::State& st) {
    auto& w = world();
    std::vector<uint8_t> m1(HS_MSG_MAX), m2(HS_MSG_MAX);
    noise_hs_t hs{};
    const int n1 = hs_write_initiation(*w.a, hs, 1, nullptr, m1.data(), m1.size());
    for (auto _ : st) {
        // The reset is inside the timed loop. hs_check_macs is not, so this figure differs from
        // BM_ResponderShare by that check as well as by the empty cache.
        w.b->sig_cache = cert_sig_cache_t{};
        hs_result_t rb;
        cert_verdict why;
        if (hs_respond(*w.b, {m1.data(), size_t(n1)}, 2, 1000, m2.data(), m2.size(), rb, &why) < 0)
            st.SkipWithError("failed");
    }
    st.counters["responses/s"] = benchmark::Counter(double(st.iterations()), benchmark::Counter::kIsRate);
}

void BM_CertCheck(benchmark::State& st) {
    auto& w = world();
    for (auto _ : st)
        benchmark::DoNotOptimize(cert_check(w.ma.der, w.b->ca, w.b->ca_fp, CERT_KIND_EDGE, 1000, nullptr, nullptr));
}

// The data path: one 1400-byte frame sealed and opened (and its counter taken) per iteration,
// under a member session and, as the yardstick, under the AES-GCM transform.
constexpr size_t FRAME_BYTES = 1400;
const uint8_t COMMUNITY[16] = {'b', 'e', 'n', 'c', 'h'};
// Destination 02:00:00:00:00:02, source 02:00:00:00:00:01, EtherType 0x0800 (IPv4). The addresses
// match own_mac of tb and ta in BM_SessionFrame.
const uint8_t ETH[14] = {2, 0, 0, 0, 0, 2, 2, 0, 0, 0, 0, 1, 8, 0};

// Stands in for the network in both directions: to_wire appends a copy of each message, whichever
// table sent it.
std::deque<std::vector<uint8_t>> g_wire;
void to_wire(void*, const uint8_t*, const uint8_t*, const uint8_t* msg, size_t len) { g_wire.emplace_back(msg, msg + len); }

void BM_SessionFrame(benchmark::State& st) {
    auto& w = world();
    for (auto* id : {w.a.get(), w.b.get()}) id->aead = st.range(0) ? noise_aead_t::aesgcm : noise_aead_t::chachapoly;
    id_table_t ta{}, tb{};
    ta.id = w.a.get();
    tb.id = w.b.get();
    ta.own_mac = {2, 0, 0, 0, 0, 1};
    tb.own_mac = {2, 0, 0, 0, 0, 2};
    ta.send = tb.send = to_wire;
    std::array<uint8_t, ID_AD_SIZE> ad;
    id_make_ad(ta, ETH, ad);
    std::vector<uint8_t> frame(FRAME_BYTES, 0x33), out(FRAME_BYTES + 64), back(FRAME_BYTES + 64);
    const std::array<uint8_t, 6> to_b = {2, 0, 0, 0, 0, 2}, from_a = {2, 0, 0, 0, 0, 1};
    (void)id_seal(ta, to_b, ad, frame, out.data(), out.size(), 1000);
    // Messages alternate between the sides, so the turn number gives the receiver: turn 0 goes to
    // tb, turn 1 to ta, turn 2 to tb. It stops once the queue is empty, and after eight turns at
    // the latest.
    for (int turn = 0; turn < 8 && !g_wire.empty(); ++turn) {   // initiation, response, keepalive
        // A copy, because the queue entry is destroyed by the pop and handling the message may
        // queue another.
        const auto m = g_wire.front();
        g_wire.pop_front();
        id_table_t& to = (turn % 2 == 0) ? tb : ta;
        const auto& src = (turn % 2 == 0) ? from_a : to_b;
        if (m[0] != HS_MSG_DATA) {
            (void)id_control(to, m, src, 1000);
        } else {
            uint32_t i;
            uint64_t c;
            // The counter is taken only after the message has opened, with the i and c that
            // id_open filled in.
            if (id_open(to, m, ad, src, back.data(), back.size(), &i, &c, 1000) >= 0) (void)id_accept(to, i, c, src, 1000);
        }
    }
    // Results of the setup above are ignored; if it left no usable session, the first iteration
    // ends here with "frame lost". Each pass seals a new message, since id_accept takes a counter
    // once.
    for (auto _ : st) {
        const int n = id_seal(ta, to_b, ad, frame, out.data(), out.size(), 1000);
        uint32_t i;
        uint64_t c;
        if (n <= 0 || id_open(tb, {out.data(), size_t(n)}, ad, from_a, back.data(), back.size(), &i, &c, 1000) < 0 ||
            id_accept(tb, i, c, from_a, 1000) != 0) {
            st.SkipWithError("frame lost");
            break;
        }
    }
    // Counts the 1400 payload bytes once per iteration, although they are both sealed and opened.
    st.SetBytesProcessed(int64_t(st.iterations() * FRAME_BYTES));
    id_clear(ta);
    id_clear(tb);
}

// Two transforms with the same key play sender and receiver, because one instance drops frames it
// sealed itself.
void BM_GcmFrame(benchmark::State& st) {
    transop_t a{}, b{};
    cipher_spec_t spec{};
    spec.transform = TRANSFORM_ID_GCM;
    spec.valid_until = INT32_MAX;
    constexpr char ENTRY[] = "1_00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
    memcpy(spec.data, ENTRY, sizeof ENTRY);
    // The length leaves out the terminating zero that memcpy copied: "1_" plus 64 hex digits gives
    // 66.
    spec.data_len = sizeof ENTRY - 1;
    if (transop_gcm_init(&a) != 0 || transop_gcm_init(&b) != 0 || a.addspec(&a, &spec) != 0 || b.addspec(&b, &spec) != 0) {
        st.SkipWithError("no GCM");
        return;
    }
    (void)a.tick(&a, time(nullptr));
    (void)b.tick(&b, time(nullptr));
    // Both sides use this same associated data; AES-GCM authenticates it, so a difference would
    // make the decode fail.
    const transop_ad_t ad{.community = COMMUNITY, .msg_type = 3, .transform_id = TRANSFORM_ID_GCM, .eth_hdr = ETH};
    std::vector<uint8_t> frame(FRAME_BYTES, 0x33), out(FRAME_BYTES + 64), back(FRAME_BYTES + 64);
    for (auto _ : st) {
        const int n = transop_encode(&a, &ad, out.data(), uint32_t(out.size()), frame.data(), uint32_t(frame.size()));
        if (n <= 0 || transop_decode(&b, &ad, back.data(), uint32_t(back.size()), out.data(), uint32_t(n)) < 0) {
            st.SkipWithError("frame lost");
            break;
        }
    }
    st.SetBytesProcessed(int64_t(st.iterations() * FRAME_BYTES));
    a.deinit(&a);
    b.deinit(&b);
}

// Arg 0 selects ChaCha20-Poly1305 and 1 AES-GCM. Benchmarks run in registration order, so in a
// full run those below find the shared identities set to AES-GCM.
BENCHMARK(BM_SessionFrame)->Arg(0)->Arg(1)->ArgName("aesgcm");
BENCHMARK(BM_GcmFrame);
BENCHMARK(BM_HandshakeBothSides);
BENCHMARK(BM_ResponderShare);
BENCHMARK(BM_ResponderShareNewPeer);
BENCHMARK(BM_Mac1DropsJunk);
BENCHMARK(BM_X25519);
BENCHMARK(BM_CertCheck);

}  // namespace

BENCHMARK_MAIN();
