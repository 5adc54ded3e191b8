// The Noise Protocol Framework's handshake and cipher states for the two protocols members speak:
// Noise_IX_25519_ChaChaPoly_SHA256 and Noise_IX_25519_AESGCM_SHA256. The objects and their rules
// (MixKey, MixHash, EncryptAndHash, Split, nonce layouts) are the framework's own; DH, the AEADs,
// SHA-256 and HMAC are libcrypto's. Records wipe their keys when they go; nothing here logs.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include <openssl/types.h>

constexpr size_t NOISE_KEY_SIZE = 32;
constexpr size_t NOISE_HASH_SIZE = 32;
constexpr size_t NOISE_TAG_SIZE = 16;
constexpr uint64_t NOISE_NONCE_MAX = UINT64_MAX;   // reserved by the framework; never used

constexpr int NOISE_STEP_FAILED = 3;

enum class noise_aead_t : uint8_t { chachapoly = 1, aesgcm = 2 };
// "Noise_IX_25519_ChaChaPoly_SHA256" or "Noise_IX_25519_AESGCM_SHA256".
const char* noise_protocol_name(noise_aead_t aead);

using noise_key_t = std::array<uint8_t, NOISE_KEY_SIZE>;

// A transport key with the framework's nonce layout for its AEAD: four zero bytes, then the
// 64-bit counter (little-endian for ChaChaPoly, big-endian for AESGCM).
struct noise_cipher_t {
    noise_key_t key;
    bool has_key;
    noise_aead_t aead;
    uint64_t n;   // the framework's own counter; the data path passes explicit counters instead
    uint64_t serial;   // names a transport key for the per-thread context cache; 0: found by its bytes
    ~noise_cipher_t();
};
// out receives len + 16 bytes; -1 on failure. With no key the plaintext is copied (the framework's
// rule for a cipher state without one).
[[nodiscard]] int noise_encrypt(const noise_cipher_t& c, uint64_t nonce, std::span<const uint8_t> ad,
                                std::span<const uint8_t> plain, uint8_t* out);
// out receives len - 16 bytes; -1 when the tag does not verify.
[[nodiscard]] int noise_decrypt(const noise_cipher_t& c, uint64_t nonce, std::span<const uint8_t> ad,
                                std::span<const uint8_t> sealed, uint8_t* out);

// The static private key lives in a libcrypto key object, made once. With libsodium a DH is its
// scalar multiplication on the key bytes (read out of the object for that one operation); without
// it, libcrypto's derivation.
// Drops this thread's prepared cipher contexts for c's key (a session that ended).
void noise_cipher_forget(const noise_cipher_t& c);

struct noise_hs_t {
    noise_aead_t aead;
    bool initiator;
    int step;                  // messages done: 0, 1, 2 (complete); NOISE_STEP_FAILED after a bad read
    EVP_PKEY* s_key;           // borrowed from the caller, who keeps it past the handshake
    noise_key_t s_pub;
    EVP_PKEY* e_key;           // owned: made by the e token, freed with the record (without libsodium)
    noise_key_t e_pub;
    noise_key_t e_priv;        // with libsodium, e itself; tests: with e_given set before the first
                               // write, e is this key
    bool e_given;
    noise_key_t rs, re;
    std::array<uint8_t, NOISE_HASH_SIZE> ck, h;
    noise_cipher_t k;
    noise_hs_t() = default;
    noise_hs_t(const noise_hs_t&) = delete;
    noise_hs_t& operator=(const noise_hs_t&) = delete;
    ~noise_hs_t();
};

// A copy of a handshake in progress (the ephemeral key shared), so that one initiation sent to
// many can read each of their responses.
void noise_hs_clone(noise_hs_t& dst, const noise_hs_t& src);

// An X25519 key object for a private key, or null; the caller frees it with noise_key_free.
EVP_PKEY* noise_key_from_private(std::span<const uint8_t, 32> priv);
void noise_key_free(EVP_PKEY* key);

// Initialize(IX, initiator, prologue, s). The static key pair is the member's X25519 key.
void noise_ix_init(noise_hs_t& hs, noise_aead_t aead, bool initiator, EVP_PKEY* s_key,
                   std::span<const uint8_t, 32> s_pub, std::span<const uint8_t> prologue);
// WriteMessage / ReadMessage for the next message of the pattern (-> e, s; <- e, ee, se, s, es).
// Return the bytes written to out (or the payload's length read into payload), -1 on any failure;
// a failed read leaves the handshake unusable.
int noise_write_message(noise_hs_t& hs, std::span<const uint8_t> payload, uint8_t* out, size_t out_cap);
int noise_read_message(noise_hs_t& hs, std::span<const uint8_t> msg, uint8_t* payload, size_t payload_cap);
// Bytes a message of the pattern adds around its payload: 64 for the first, 96 for the second.
size_t noise_message_overhead(int step);
// Split(): the initiator sends with the first key and receives with the second, the responder the
// other way round. -1 before the handshake is complete.
int noise_split(const noise_hs_t& hs, noise_cipher_t& send, noise_cipher_t& recv);

// X25519 through libcrypto; -1 on failure, including an all-zero result (a low-order point).
[[nodiscard]] int noise_dh(EVP_PKEY* priv, std::span<const uint8_t, 32> pub, std::span<uint8_t, 32> out);
