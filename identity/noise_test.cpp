// The Noise objects against the framework's published test vectors for both protocols: every
// handshake message byte for byte from fixed ephemeral keys, and the transport messages after
// Split in both directions.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "identity/cert.h"
#include "identity/noise.h"

namespace {

using bytes = std::vector<uint8_t>;

// Two digits make a byte, so "0aff" gives 0x0a, 0xff. An odd last digit is dropped, and a pair
// that does not start as a number makes stoul throw.
bytes from_hex(const std::string& h) {
    bytes out;
    for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(uint8_t(std::stoul(h.substr(i, 2), nullptr, 16)));
    return out;
}

struct vector_t {
    std::map<std::string, bytes> field;
    std::string name;
    std::vector<std::pair<bytes, bytes>> messages;   // payload, ciphertext
};

// A file that cannot be opened gives an empty list, which the test's count of two vectors turns
// into a failure.
std::vector<vector_t> load_vectors() {
    std::vector<vector_t> all;
    FILE* f = fopen(RYX_SOURCE_DIR "/identity/testdata/noise_ix_vectors.txt", "r");
    if (f == nullptr) return all;
    char line[4096];
    while (fgets(line, sizeof line, f) != nullptr) {
        // Each width in the sscanf below is one less than its buffer, leaving room for the
        // terminating null.
        char key[64], a[2048], b[2048];
        const int n = sscanf(line, "%63s %2047s %2047s", key, a, b);
        // The count is tested first because a blank line leaves key unwritten. A key without a
        // value is skipped too.
        if (n < 2 || key[0] == '#') continue;
        const std::string k = key;
        if (k == "protocol_name") {
            // A protocol_name line opens a new vector and the lines after it fill that one;
            // anything before the first such line is ignored.
            all.emplace_back();
            all.back().name = a;
        } else if (!all.empty() && k == "message" && n == 3) {
            all.back().messages.emplace_back(from_hex(a), from_hex(b));
        } else if (!all.empty()) {
            all.back().field[k] = from_hex(a);
        }
    }
    fclose(f);
    return all;
}

// Input of any other length gives an all-zero key instead of an error.
std::array<uint8_t, 32> key32(const bytes& b) {
    std::array<uint8_t, 32> k{};
    if (b.size() == 32) std::copy(b.begin(), b.end(), k.begin());
    return k;
}

// A side of the handshake with the vector's static and ephemeral keys.
struct side_t {
    // Owned here and only borrowed by hs. The deleted copy of noise_hs_t makes side_t uncopyable
    // too, so the key is freed once.
    EVP_PKEY* s = nullptr;
    noise_hs_t hs{};
    side_t(noise_aead_t aead, bool initiator, const bytes& s_priv, const bytes& e_priv, const bytes& prologue) {
        const auto sk = key32(s_priv);
        s = noise_key_from_private(sk);
        std::array<uint8_t, 32> pub{};
        (void)identity_x25519_public(sk, pub);
        noise_ix_init(hs, aead, initiator, s, pub, prologue);
        // Has to be in place before the first write, which would otherwise use an ephemeral key of
        // its own and could not match the vector.
        hs.e_priv = key32(e_priv);
        hs.e_given = true;
    }
    ~side_t() { noise_key_free(s); }
};

TEST(NoiseVectors, BothProtocolsMatchThePublishedVectors) {
    const auto vectors = load_vectors();
    ASSERT_EQ(vectors.size(), 2u) << "testdata/noise_ix_vectors.txt";
    for (const auto& v : vectors) {
        SCOPED_TRACE(v.name);
        const noise_aead_t aead =
            v.name == noise_protocol_name(noise_aead_t::aesgcm) ? noise_aead_t::aesgcm : noise_aead_t::chachapoly;
        // Any name other than the AESGCM one was taken as ChaChaPoly above; this stops the test on
        // a name that is neither.
        ASSERT_EQ(v.name, noise_protocol_name(aead));
        // Messages 0 and 1 are the handshake, 2 to 5 the transport messages.
        ASSERT_EQ(v.messages.size(), 6u);
        const bytes& prologue = v.field.at("prologue");
        side_t init(aead, true, v.field.at("init_static"), v.field.at("init_ephemeral"), prologue);
        side_t resp(aead, false, v.field.at("resp_static"), v.field.at("resp_ephemeral"), prologue);

        // The handshake: -> e, s  then  <- e, ee, se, s, es.
        for (int m = 0; m < 2; ++m) {
            side_t& w = m == 0 ? init : resp;
            side_t& r = m == 0 ? resp : init;
            const auto& [payload, want] = v.messages[size_t(m)];
            // The spare 64 bytes let a message that is somewhat too long show up as a wrong
            // length, not as a lack of room.
            bytes out(want.size() + 64);
            const int n = noise_write_message(w.hs, payload, out.data(), out.size());
            ASSERT_EQ(n, int(want.size())) << "message " << m;
            out.resize(size_t(n));
            EXPECT_EQ(out, want) << "message " << m;
            bytes got(payload.size() + 16);
            // The reader is given the published bytes, not the writer's output, so each side is
            // checked on its own even when the comparison above fails.
            ASSERT_EQ(noise_read_message(r.hs, want, got.data(), got.size()), int(payload.size())) << "message " << m;
            got.resize(payload.size());
            EXPECT_EQ(got, payload) << "message " << m;
        }
        EXPECT_EQ(init.hs.h, resp.hs.h);   // the handshake hash both sides may bind to

        noise_cipher_t i_send{}, i_recv{}, r_send{}, r_recv{};
        // The two sides take the keys in opposite order, so i_send pairs with r_recv and r_send
        // with i_recv.
        ASSERT_EQ(noise_split(init.hs, i_send, i_recv), 0);
        ASSERT_EQ(noise_split(resp.hs, r_send, r_recv), 0);
        // Transport messages, each direction counting its own nonces from zero.
        uint64_t nonce[2] = {0, 0};
        for (size_t m = 2; m < v.messages.size(); ++m) {
            // Even messages come from the initiator, as message 0 did. Messages 2 and 3 thus both
            // use nonce 0, each in its own direction, and 4 and 5 use nonce 1.
            const bool from_init = m % 2 == 0;
            const auto& [payload, want] = v.messages[m];
            const uint64_t n = nonce[from_init ? 0 : 1]++;
            bytes out(payload.size() + NOISE_TAG_SIZE);
            ASSERT_EQ(noise_encrypt(from_init ? i_send : r_send, n, {}, payload, out.data()), 0);
            EXPECT_EQ(out, want) << "message " << m;
            bytes got(payload.size());
            ASSERT_EQ(noise_decrypt(from_init ? r_recv : i_recv, n, {}, want, got.data()), 0) << "message " << m;
            EXPECT_EQ(got, payload) << "message " << m;
        }
    }
}

}  // namespace
