// Twofish: published known answers, a differential check against libgcrypt (linked into the tests
// only) for single blocks and for the raw chained mode with ciphertext stealing, key filling, and
// the buffer-mode boundaries (short inputs, 17 and 32 bytes, nothing written past the output).
#include "transforms/twofish.h"

#include "host/clock.h"

#if RYX_TEST_GCRYPT
#include <gcrypt.h>
#endif
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace {

struct tf_deleter {
    void operator()(TWOFISH* t) const { TwoFishDestroy(t); }
};
using tf_ptr = std::unique_ptr<TWOFISH, tf_deleter>;

tf_ptr make_tf(const bytes& key) {
    return tf_ptr(TwoFishInit(key.data(), static_cast<int>(key.size())));
}

bytes from_text(const std::string& s) { return bytes(s.begin(), s.end()); }

bytes encrypt(TWOFISH* t, const bytes& in) {
    bytes out(std::max<size_t>(in.size(), 16));
    int n = TwoFishEncryptRaw(in.data(), out.data(), static_cast<int>(in.size()), t);
    EXPECT_EQ(static_cast<size_t>(n), out.size());
    return out;
}

bytes decrypt(TWOFISH* t, const bytes& in) {
    bytes out(std::max<size_t>(in.size(), 16));
    int n = TwoFishDecryptRaw(in.data(), out.data(), static_cast<int>(in.size()), t);
    EXPECT_EQ(static_cast<size_t>(n), out.size());
    return out;
}

bytes random_bytes(std::mt19937& rng, size_t n) {
    bytes b(n);
    for (auto& v : b) v = static_cast<uint8_t>(rng());
    return b;
}

// What the key filling must produce, written independently of the cipher's own loop.
[[maybe_unused]] bytes expected_key32(const bytes& key) {   // the libgcrypt cases only
    const bytes src = key.empty() ? from_text(RYX_DEFAULT_KEY) : key;
    bytes k;
    while (k.size() < 32) k.insert(k.end(), src.begin(), src.end());
    k.resize(32);
    return k;
}

// ---- known answers ----

TEST(TwofishKat, AllZeroKeyAndBlock) {
    tf_ptr t = make_tf(bytes(32, 0));
    ASSERT_NE(t, nullptr);
    const bytes zero(16, 0);
    const bytes expected = from_hex("57ff739d4dc92c1bd7fc01700cc8216f");
    EXPECT_EQ(encrypt(t.get(), zero), expected);
    EXPECT_EQ(decrypt(t.get(), expected), zero);
}

struct kat_entry {
    int index;
    bytes key, pt, ct;
};

std::vector<kat_entry> read_kat(const char* path) {
    std::vector<kat_entry> entries;
    std::ifstream f(path);
    std::string line;
    while (std::getline(f, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.rfind("I=", 0) == 0) {
            entries.push_back({std::stoi(line.substr(2)), {}, {}, {}});
        } else if (!entries.empty() && line.rfind("KEY=", 0) == 0) {
            entries.back().key = from_hex(line.substr(4));
        } else if (!entries.empty() && line.rfind("PT=", 0) == 0) {
            entries.back().pt = from_hex(line.substr(3));
        } else if (!entries.empty() && line.rfind("CT=", 0) == 0) {
            entries.back().ct = from_hex(line.substr(3));
        }
    }
    return entries;
}

TEST(TwofishKat, IteratedTable256) {
    // Kept in the tree: a table that is not found fails the test rather than skipping it.
    const char* path = RYX_SOURCE_DIR "/transforms/testdata/twofish_ecb_tbl_256.txt";
    std::ifstream probe(path);
    ASSERT_TRUE(probe) << "known-answer table not found at " << path;

    std::vector<kat_entry> entries = read_kat(path);
    ASSERT_EQ(entries.size(), 49u);
    for (size_t i = 0; i < entries.size(); ++i) {
        const kat_entry& e = entries[i];
        SCOPED_TRACE("I=" + std::to_string(e.index));
        ASSERT_EQ(e.index, static_cast<int>(i + 1));
        ASSERT_EQ(e.key.size(), 32u);
        ASSERT_EQ(e.pt.size(), 16u);
        ASSERT_EQ(e.ct.size(), 16u);
        // The table chains: each key is the previous plaintext followed by the first half of the
        // previous key, and each plaintext is the previous ciphertext. Checking that keeps a parse
        // slip from silently testing fewer cases.
        if (i > 0) {
            const kat_entry& p = entries[i - 1];
            bytes chained_key = p.pt;
            chained_key.insert(chained_key.end(), p.key.begin(), p.key.begin() + 16);
            EXPECT_EQ(e.key, chained_key);
            EXPECT_EQ(e.pt, p.ct);
        }
        tf_ptr t = make_tf(e.key);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(encrypt(t.get(), e.pt), e.ct);
        EXPECT_EQ(decrypt(t.get(), e.ct), e.pt);
    }
}

// A target without libgcrypt (32-bit big-endian MIPS) runs the known answers and the rest only.
#if RYX_TEST_GCRYPT
// ---- differential against libgcrypt ----

class gcry_tf {
public:
    gcry_tf(const bytes& key32, int mode, unsigned flags) {
        static const bool ready = [] {
            gcry_check_version(nullptr);
            gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
            gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
            return true;
        }();
        (void)ready;
        ok_ = gcry_cipher_open(&h_, GCRY_CIPHER_TWOFISH, mode, flags) == 0 &&
              gcry_cipher_setkey(h_, key32.data(), key32.size()) == 0;
    }
    ~gcry_tf() { gcry_cipher_close(h_); }
    gcry_tf(const gcry_tf&) = delete;
    gcry_tf& operator=(const gcry_tf&) = delete;

    bool ok() const { return ok_; }

    bytes run(const bytes& in, bool enc) {
        bytes out(in.size());
        const uint8_t iv[16] = {};
        if (gcry_cipher_setiv(h_, iv, sizeof iv) != 0) return {};
        gcry_error_t err = enc ? gcry_cipher_encrypt(h_, out.data(), out.size(), in.data(), in.size())
                               : gcry_cipher_decrypt(h_, out.data(), out.size(), in.data(), in.size());
        return err == 0 ? out : bytes{};
    }

private:
    gcry_cipher_hd_t h_ = nullptr;
    bool ok_ = false;
};

TEST(TwofishDifferential, SingleBlocksRandomKeys) {
    std::mt19937 rng(0x7f15u);
    for (int round = 0; round < 300; ++round) {
        const bytes key = random_bytes(rng, 32);
        const bytes pt = random_bytes(rng, 16);
        tf_ptr t = make_tf(key);
        gcry_tf ref(key, GCRY_CIPHER_MODE_ECB, 0);
        ASSERT_NE(t, nullptr);
        ASSERT_TRUE(ref.ok());
        const bytes ct = ref.run(pt, true);
        ASSERT_EQ(encrypt(t.get(), pt), ct) << "round " << round;
        ASSERT_EQ(decrypt(t.get(), ct), pt) << "round " << round;
    }
}

// Every length 1..2048 with a random key of random length. The reference for each length:
// 1..16 is one zero-padded ECB block; whole blocks are CBC from a zero IV; anything else is
// libgcrypt's CBC with ciphertext stealing from a zero IV, which puts the full block first and the
// stolen bytes last, exactly as the edges do.
TEST(TwofishDifferential, RawModeAllLengths) {
    std::mt19937 rng(0x5eedu);
    for (size_t len = 1; len <= 2048; ++len) {
        SCOPED_TRACE("length " + std::to_string(len));
        const bytes key = random_bytes(rng, 1 + rng() % 48);
        const bytes key32 = expected_key32(key);
        const bytes pt = random_bytes(rng, len);
        tf_ptr t = make_tf(key);
        ASSERT_NE(t, nullptr);

        bytes expected;
        if (len <= 16) {
            gcry_tf ref(key32, GCRY_CIPHER_MODE_ECB, 0);
            bytes padded = pt;
            padded.resize(16, 0);
            expected = ref.run(padded, true);
        } else if (len % 16 == 0) {
            gcry_tf ref(key32, GCRY_CIPHER_MODE_CBC, 0);
            expected = ref.run(pt, true);
        } else {
            gcry_tf ref(key32, GCRY_CIPHER_MODE_CBC, GCRY_CIPHER_CBC_CTS);
            expected = ref.run(pt, true);
            // Our ciphertext must also decrypt under the reference.
            ASSERT_EQ(ref.run(expected, false), pt);
        }
        ASSERT_FALSE(expected.empty());

        const bytes ct = encrypt(t.get(), pt);
        ASSERT_EQ(ct, expected);
        bytes back = decrypt(t.get(), ct);
        if (len < 16) {
            ASSERT_TRUE(std::all_of(back.begin() + static_cast<long>(len), back.end(),
                                    [](uint8_t b) { return b == 0; }));
            back.resize(len);
        }
        ASSERT_EQ(back, pt);
    }
}

// Several payloads at once give what each gives alone: runs of one length (side by side in twos
// and threes, with and without a partial last block), runs broken by another length, short ones.
#endif
TEST(TwofishDifferential, ManyAtOnceEqualsOneByOne) {
    std::mt19937 rng(0x7a11u);
    tf_ptr t = make_tf(random_bytes(rng, 32));
    ASSERT_NE(t, nullptr);
    const std::vector<std::vector<int>> batches = {
        {1390, 1390, 1390, 1390, 1390, 1390, 1390},   // MSS frames: threes, then a single
        {1392, 1392},                                 // whole blocks only
        {17, 17, 17, 17},
        {1390, 1390, 700, 1390, 1390, 1390, 1390, 9},
        {16, 5, 2048, 2048, 2047},
    };
    for (const auto& lens : batches) {
        SCOPED_TRACE(testing::PrintToString(lens));
        std::vector<bytes> pt, ct, want;
        for (int len : lens) {
            pt.push_back(random_bytes(rng, static_cast<size_t>(len)));
            want.push_back(encrypt(t.get(), pt.back()));
            ct.emplace_back(want.back().size(), 0);
        }
        std::vector<const uint8_t*> in;
        std::vector<uint8_t*> out;
        for (size_t i = 0; i < lens.size(); ++i) {
            in.push_back(pt[i].data());
            out.push_back(ct[i].data());
        }
        ASSERT_EQ(TwoFishEncryptRawMany(in.data(), out.data(), lens.data(), static_cast<int>(lens.size()), t.get()), 0);
        EXPECT_EQ(ct, want);
    }
    // An empty payload cannot be encrypted, alone or in a batch.
    const int bad_len[2] = {100, 0};
    uint8_t buf_a[112] = {}, buf_b[16] = {};
    const uint8_t* bad_in[2] = {buf_a, buf_b};
    uint8_t* bad_out[2] = {buf_a, buf_b};
    EXPECT_EQ(TwoFishEncryptRawMany(bad_in, bad_out, bad_len, 2, t.get()), -1);
}

// ---- key filling ----

TEST(TwofishKey, FillingGivesSameContext) {
    const bytes forty = from_text("0123456789abcdefghijklmnopqrstuvwxyzABCD");
    const bytes with_nul = {'a', 0, 'b', 0, 0, 'c'};
    const bytes with_nul_repeated = [&] {
        bytes r;
        while (r.size() < 36) r.insert(r.end(), with_nul.begin(), with_nul.end());
        return r;
    }();
    struct {
        const char* name;
        bytes a, b;
        bool same;
    } cases[] = {
        {"abc = abcabc", from_text("abc"), from_text("abcabc"), true},
        {"abc = 32-byte repetition", from_text("abc"), from_text("abcabcabcabcabcabcabcabcabcabcab"), true},
        {"40 bytes = first 32", forty, bytes(forty.begin(), forty.begin() + 32), true},
        {"empty = default key text", bytes{}, from_text(RYX_DEFAULT_KEY), true},
        {"NUL bytes are key bytes", with_nul, with_nul_repeated, true},
        // The comparison itself must be able to tell keys apart.
        {"NUL does not end the key", with_nul, bytes{'a'}, false},
        {"abc != abd", from_text("abc"), from_text("abd"), false},
        {"empty != all-zero", bytes{}, bytes(32, 0), false},
        {"31 bytes != 32 bytes", bytes(forty.begin(), forty.begin() + 31),
         bytes(forty.begin(), forty.begin() + 32), false},
    };
    std::mt19937 rng(42);
    const bytes probe = random_bytes(rng, 77);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tf_ptr ta = make_tf(c.a), tb = make_tf(c.b);
        ASSERT_NE(ta, nullptr);
        ASSERT_NE(tb, nullptr);
        EXPECT_EQ(encrypt(ta.get(), probe) == encrypt(tb.get(), probe), c.same);
    }
}

#if RYX_TEST_GCRYPT
TEST(TwofishKey, FilledKeyMatchesReference) {
    const bytes keys[] = {from_text("abc"), bytes{0, 0, 7}, bytes{}, from_text("exactly-32-bytes-of-key-material"),
                          bytes(100, 0x5a)};
    const bytes pt(16, 0x33);
    for (const bytes& key : keys) {
        tf_ptr t = make_tf(key);
        gcry_tf ref(expected_key32(key), GCRY_CIPHER_MODE_ECB, 0);
        ASSERT_NE(t, nullptr);
        ASSERT_TRUE(ref.ok());
        EXPECT_EQ(encrypt(t.get(), pt), ref.run(pt, true)) << "key length " << key.size();
    }
}
#endif

TEST(TwofishKey, RefusesImpossibleKeyArguments) {
    const uint8_t k[1] = {1};
    EXPECT_EQ(TwoFishInit(k, -1), nullptr);
    EXPECT_EQ(TwoFishInit(nullptr, 5), nullptr);
    tf_ptr t(TwoFishInit(nullptr, 0));   // an empty key needs no bytes
    EXPECT_NE(t, nullptr);
    TwoFishDestroy(nullptr);
}

// ---- buffer mode boundaries ----

class TwofishRaw : public ::testing::Test {
protected:
    tf_ptr t = make_tf(from_text("raw mode test key"));
    std::mt19937 rng{1234};

    bytes block_e(const bytes& b16) { return encrypt(t.get(), b16); }
    static bytes xor16(const bytes& a, const bytes& b) {
        bytes r(16);
        for (size_t i = 0; i < 16; ++i) r[i] = a[i] ^ b[i];
        return r;
    }
    static bytes slice(const bytes& b, size_t from, size_t n) {
        return bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(from + n));
    }
};

TEST_F(TwofishRaw, ShortInputIsOnePaddedBlock) {
    const bytes pt = from_text("hello");
    bytes padded = pt;
    padded.resize(16, 0);
    const bytes ct = encrypt(t.get(), pt);
    EXPECT_EQ(ct, block_e(padded));
    EXPECT_EQ(decrypt(t.get(), ct), padded);
    // A short ciphertext is decrypted as if it were zero-padded.
    const bytes ct5 = slice(ct, 0, 5);
    bytes ct5_padded = ct5;
    ct5_padded.resize(16, 0);
    EXPECT_EQ(decrypt(t.get(), ct5), decrypt(t.get(), ct5_padded));
}

TEST_F(TwofishRaw, SeventeenBytesStealFromTheFirstBlock) {
    const bytes pt = random_bytes(rng, 17);
    const bytes x = block_e(slice(pt, 0, 16));
    bytes last(16, 0);
    last[0] = pt[16];
    bytes expected = block_e(xor16(last, x));
    expected.push_back(x[0]);

    const bytes ct = encrypt(t.get(), pt);
    EXPECT_EQ(ct, expected);
    EXPECT_EQ(decrypt(t.get(), ct), pt);
}

TEST_F(TwofishRaw, ThirtyTwoBytesArePlainChaining) {
    const bytes pt = random_bytes(rng, 32);
    const bytes c1 = block_e(slice(pt, 0, 16));
    bytes expected = c1;
    const bytes c2 = block_e(xor16(slice(pt, 16, 16), c1));
    expected.insert(expected.end(), c2.begin(), c2.end());
    EXPECT_EQ(encrypt(t.get(), pt), expected);
}

TEST_F(TwofishRaw, EveryCallStartsAFreshChain) {
    const bytes a = random_bytes(rng, 45), b = random_bytes(rng, 300);
    const bytes first = encrypt(t.get(), a);
    encrypt(t.get(), b);
    decrypt(t.get(), b);
    EXPECT_EQ(encrypt(t.get(), a), first);
    EXPECT_EQ(decrypt(t.get(), first), a);
}

TEST_F(TwofishRaw, WritesNothingPastTheOutput) {
    constexpr uint8_t CANARY = 0xC5;
    for (int len = 1; len <= 100; ++len) {
        SCOPED_TRACE("length " + std::to_string(len));
        const bytes pt = random_bytes(rng, static_cast<size_t>(len));
        const size_t written = std::max(len, 16);
        for (int dir = 0; dir < 2; ++dir) {
            bytes out(written + 32, CANARY);
            int n = dir == 0 ? TwoFishEncryptRaw(pt.data(), out.data(), len, t.get())
                             : TwoFishDecryptRaw(pt.data(), out.data(), len, t.get());
            EXPECT_EQ(n, static_cast<int>(written));
            EXPECT_TRUE(std::all_of(out.begin() + static_cast<long>(written), out.end(),
                                    [](uint8_t b) { return b == CANARY; }));
        }
    }
}

TEST_F(TwofishRaw, RefusedArgumentsWriteNothing) {
    uint8_t in[32] = {1, 2, 3}, out[32];
    std::memset(out, 0xAA, sizeof out);
    struct {
        const uint8_t* in;
        uint8_t* out;
        int len;
        TWOFISH* ctx;
    } cases[] = {
        {in, out, 0, t.get()},       {in, out, -5, t.get()}, {nullptr, out, 16, t.get()},
        {in, nullptr, 16, t.get()}, {in, out, 16, nullptr},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TwoFishEncryptRaw(c.in, c.out, c.len, c.ctx), 0);
        EXPECT_EQ(TwoFishDecryptRaw(c.in, c.out, c.len, c.ctx), 0);
    }
    EXPECT_TRUE(std::all_of(std::begin(out), std::end(out), [](uint8_t b) { return b == 0xAA; }));
}

// Same output in place as into a separate buffer, for whole blocks, stealing and short input.
TEST_F(TwofishRaw, InPlaceMatchesSeparateBuffers) {
    for (size_t len : {5u, 16u, 17u, 31u, 48u, 63u, 64u, 65u, 1400u}) {
        SCOPED_TRACE("length " + std::to_string(len));
        const bytes pt = random_bytes(rng, len);
        const bytes ct = encrypt(t.get(), pt);
        bytes buf = pt;
        buf.resize(std::max<size_t>(len, 16), 0);
        ASSERT_EQ(TwoFishEncryptRaw(buf.data(), buf.data(), static_cast<int>(len), t.get()),
                  static_cast<int>(buf.size()));
        EXPECT_EQ(buf, ct);
        ASSERT_EQ(TwoFishDecryptRaw(buf.data(), buf.data(), static_cast<int>(buf.size()), t.get()),
                  static_cast<int>(buf.size()));
        EXPECT_EQ(bytes(buf.begin(), buf.begin() + static_cast<long>(len)), pt);
    }
}

// The first context ever made seeds rand() from the clock, and later ones leave it alone. Run in a
// freshly started copy of the test binary so no other test has made a context first.
TEST(TwofishSeeding, FirstContextSeedsOnce) {
    const std::string saved_style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ryx_clock_pin(123456);
            TWOFISH* a = TwoFishInit(nullptr, 0);
            int got = std::rand();
            std::srand(123456);
            int seeded = std::rand();
            std::srand(99);
            TWOFISH* b = TwoFishInit(nullptr, 0);
            int after_second = std::rand();
            std::srand(99);
            int reseeded = std::rand();
            TwoFishDestroy(a);
            TwoFishDestroy(b);
            std::exit(got == seeded && after_second == reseeded ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    GTEST_FLAG_SET(death_test_style, saved_style);
}

}  // namespace
