// Handshake cost on one core: a whole handshake (both sides), the responder's share alone (what a
// flood of valid initiations costs a member), the mac1 check that drops junk, and one X25519 and
// one Ed25519 verification as the yardsticks they are made of.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "identity/cert.h"
#include "identity/handshake.h"
#include "identity/identity_test_util.h"

namespace {

using namespace identity_test;

struct world_t {
    ca_t ca = make_ca("bench");
    member_t ma = make_member(ca, 1), mb = make_member(ca, 2);
    std::unique_ptr<identity_t> a = make_identity(ca, ma), b = make_identity(ca, mb);
};

world_t& world() {
    static world_t w;
    return w;
}

const std::vector<uint8_t> SRC = {4, 1, 2, 127, 0, 0, 1};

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
    st.counters["handshakes/s"] = benchmark::Counter(double(st.iterations()), benchmark::Counter::kIsRate);
}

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
    junk[0] = HS_MSG_INITIATION;
    junk[1] = uint8_t(w.b->aead);
    junk[2] = junk[3] = 0;
    for (auto _ : st) benchmark::DoNotOptimize(hs_check_macs(*w.b, junk, SRC, false, 1000));
    st.counters["drops/s"] = benchmark::Counter(double(st.iterations()), benchmark::Counter::kIsRate);
}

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

BENCHMARK(BM_HandshakeBothSides);
BENCHMARK(BM_ResponderShare);
BENCHMARK(BM_ResponderShareNewPeer);
BENCHMARK(BM_Mac1DropsJunk);
BENCHMARK(BM_X25519);
BENCHMARK(BM_CertCheck);

}  // namespace

BENCHMARK_MAIN();
