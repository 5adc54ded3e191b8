// Speed of our Twofish next to libgcrypt's, for the work one packet costs: a buffer encrypted or
// decrypted in CBC from a fresh zero IV (libgcrypt with ciphertext stealing, since 1400 is not a
// whole number of blocks), plus key setup. After the runs it prints ours/libgcrypt ratios from the
// same run, so machine load affects both sides alike. Timings are reported, never asserted.
#include "transforms/twofish.h"

#include "bench/mean_reporter.h"

#include <benchmark/benchmark.h>
#include <gcrypt.h>

#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int SIZES[] = {64, 512, 1400};
constexpr char KEY_TEXT[] = "benchmark key text, 32 bytes ok!";
constexpr size_t KEY_LEN = sizeof(KEY_TEXT) - 1;

std::vector<uint8_t> random_buffer(size_t n) {
    std::mt19937 rng(7);
    std::vector<uint8_t> b(n);
    for (auto& v : b) v = static_cast<uint8_t>(rng());
    return b;
}

const uint8_t* key_bytes() { return reinterpret_cast<const uint8_t*>(KEY_TEXT); }

// Built with snprintf: GCC 12 warns falsely (-Wrestrict) on short std::string concatenations.
std::string bench_name(const char* op, const char* who, int size) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s/%s/%d", op, who, size);
    return buf;
}

struct tf_deleter {
    void operator()(TWOFISH* t) const { TwoFishDestroy(t); }
};

void ours_crypt(benchmark::State& state, bool enc, int size) {
    std::unique_ptr<TWOFISH, tf_deleter> tf(TwoFishInit(key_bytes(), static_cast<int>(KEY_LEN)));
    if (!tf) {
        state.SkipWithError("TwoFishInit failed");
        return;
    }
    std::vector<uint8_t> in = random_buffer(static_cast<size_t>(size));
    std::vector<uint8_t> out(in.size());
    for (auto _ : state) {
        int n = enc ? TwoFishEncryptRaw(in.data(), out.data(), size, tf.get())
                    : TwoFishDecryptRaw(in.data(), out.data(), size, tf.get());
        benchmark::DoNotOptimize(n);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * size);
}

struct gcry_handle {
    gcry_cipher_hd_t h = nullptr;
    ~gcry_handle() { gcry_cipher_close(h); }
};

bool gcry_open(gcry_handle& g) {
    return gcry_cipher_open(&g.h, GCRY_CIPHER_TWOFISH, GCRY_CIPHER_MODE_CBC, GCRY_CIPHER_CBC_CTS) == 0 &&
           gcry_cipher_setkey(g.h, key_bytes(), KEY_LEN) == 0;
}

void gcry_crypt(benchmark::State& state, bool enc, int size) {
    gcry_handle g;
    if (!gcry_open(g)) {
        state.SkipWithError("libgcrypt Twofish unavailable");
        return;
    }
    std::vector<uint8_t> in = random_buffer(static_cast<size_t>(size));
    std::vector<uint8_t> out(in.size());
    const uint8_t iv[16] = {};
    for (auto _ : state) {
        gcry_cipher_setiv(g.h, iv, sizeof iv);
        gcry_error_t err = enc ? gcry_cipher_encrypt(g.h, out.data(), out.size(), in.data(), in.size())
                               : gcry_cipher_decrypt(g.h, out.data(), out.size(), in.data(), in.size());
        benchmark::DoNotOptimize(err);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * size);
}

// TwoFishInit allocates its context, so the pair with TwoFishDestroy is what a key costs us.
void ours_init(benchmark::State& state) {
    for (auto _ : state) {
        TWOFISH* t = TwoFishInit(key_bytes(), static_cast<int>(KEY_LEN));
        benchmark::DoNotOptimize(t);
        TwoFishDestroy(t);
    }
}

void gcry_init(benchmark::State& state) {
    gcry_handle g;
    if (!gcry_open(g)) {
        state.SkipWithError("libgcrypt Twofish unavailable");
        return;
    }
    for (auto _ : state) {
        gcry_error_t err = gcry_cipher_setkey(g.h, key_bytes(), KEY_LEN);
        benchmark::DoNotOptimize(err);
    }
}

// Time of the libgcrypt run over ours: above 1 means ours is faster.
bool ratio(const mean_reporter& rep, const std::string& ours, const std::string& theirs, double& out) {
    double ta, tb;
    if (!rep.mean_time(ours, ta) || !rep.mean_time(theirs, tb) || ta <= 0) return false;
    out = tb / ta;
    return true;
}

void print_ratios(const mean_reporter& rep) {
    std::printf("\nours/libgcrypt (throughput ratio; above 1 means ours is faster)\n");
    for (const char* op : {"encrypt", "decrypt"}) {
        for (int size : SIZES) {
            double r;
            if (ratio(rep, bench_name(op, "ours", size), bench_name(op, "libgcrypt", size), r)) {
                std::printf("  %-8s %5d bytes: %.2f\n", op, size, r);
            }
        }
    }
    double r;
    if (ratio(rep, "keysetup/ours_init_destroy", "keysetup/libgcrypt_setkey", r)) {
        std::printf("  key setup (TwoFishInit+Destroy vs gcry_cipher_setkey): %.2f\n", r);
    }
}

}  // namespace

int main(int argc, char** argv) {
    gcry_check_version(nullptr);
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);

    for (bool enc : {true, false}) {
        const char* op = enc ? "encrypt" : "decrypt";
        for (int size : SIZES) {
            benchmark::RegisterBenchmark(bench_name(op, "ours", size).c_str(), ours_crypt, enc, size);
            benchmark::RegisterBenchmark(bench_name(op, "libgcrypt", size).c_str(), gcry_crypt, enc, size);
        }
    }
    benchmark::RegisterBenchmark("keysetup/ours_init_destroy", ours_init);
    benchmark::RegisterBenchmark("keysetup/libgcrypt_setkey", gcry_init);

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    mean_reporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    print_ratios(rep);
    benchmark::Shutdown();
    return 0;
}
