// Noise IX over libcrypto. The token table below is the pattern; write and read walk it. HKDF is
// the framework's two-output form: HMAC-SHA256(ck, ikm) as the temporary key, then
// HMAC(temp, 0x01) and HMAC(temp, out1 || 0x02). Built with libsodium, X25519 runs there on the
// key bytes (the ephemeral key is then held as bytes only), which spares libcrypto's key objects
// and contexts per operation; the static key stays in its libcrypto object, read out per DH.
#include "identity/noise.h"

#include <atomic>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/core_names.h>
#include <openssl/params.h>
#include <string.h>

#if RYX_HAVE_SODIUM
#include <sodium.h>
#endif

namespace {

#if RYX_HAVE_SODIUM
// sodium_init is idempotent and thread-safe; the first handshake calls it.
bool sodium_ready() {
    // The result is kept for the life of the process, so a failed sodium_init makes every later
    // call return false as well.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// X25519 of the private key bytes with pub; crypto_scalarmult refuses an all-zero result itself.
int sodium_dh(const uint8_t* priv, std::span<const uint8_t, 32> pub, std::span<uint8_t, 32> out) {
    return sodium_ready() && crypto_scalarmult_curve25519(out.data(), priv, pub.data()) == 0 ? 0 : -1;
}
#endif

// e and s send a public key; the two-letter tokens are Diffie-Hellman steps, the first letter
// naming the initiator's key and the second the responder's, as token_dh resolves them.
enum class tok : uint8_t { e, s, ee, es, se };
struct msg_tokens_t {
    std::array<tok, 5> t;
    int n;
};
// Indexed by hs.step. Loops must stop at n: the first row's three unused entries are zero and
// would read as tok::e.
constexpr std::array<msg_tokens_t, 2> IX = {{
    {{tok::e, tok::s}, 2},                                   // -> e, s
    {{tok::e, tok::ee, tok::se, tok::s, tok::es}, 5},        // <- e, ee, se, s, es
}};

using hash_t = std::array<uint8_t, NOISE_HASH_SIZE>;

// HMAC-SHA256 through one libcrypto MAC context per thread, made with its digest on first use: the
// one-shot HMAC() looks the algorithms up again on every call, a dozen times per handshake.
EVP_MAC_CTX* hmac_ctx() {
    // Runs once per thread. A failure leaves a null pointer for good, which hmac treats as a
    // failed MAC.
    static thread_local EVP_MAC_CTX* ctx = [] {
        EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
        EVP_MAC_CTX* c = mac != nullptr ? EVP_MAC_CTX_new(mac) : nullptr;
        EVP_MAC_free(mac);   // the context keeps its own reference
        // OSSL_PARAM stores a pointer to this array, so it has to live until the parameters are
        // set. The length 0 below tells libcrypto to measure the string.
        char digest[] = "SHA256";
        const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                     OSSL_PARAM_construct_end()};
        if (c != nullptr && EVP_MAC_CTX_set_params(c, params) != 1) {
            EVP_MAC_CTX_free(c);
            c = nullptr;
        }
        return c;
    }();
    return ctx;
}

// MACs d1 followed by d2, where a null d2 is left out. The key is always NOISE_HASH_SIZE bytes,
// and passing it to EVP_MAC_init restarts the thread's context for each call.
void hmac(const uint8_t* key, const uint8_t* d1, size_t n1, const uint8_t* d2, size_t n2, uint8_t* out) {
    EVP_MAC_CTX* c = hmac_ctx();
    size_t len = 0;
    const bool ok = c != nullptr && EVP_MAC_init(c, key, NOISE_HASH_SIZE, nullptr) == 1 &&
                    EVP_MAC_update(c, d1, n1) == 1 && (d2 == nullptr || EVP_MAC_update(c, d2, n2) == 1) &&
                    EVP_MAC_final(c, out, &len, NOISE_HASH_SIZE) == 1 && len == NOISE_HASH_SIZE;
    // No MAC: the keys derived are garbage the peer's tags cannot match, so the handshake fails closed.
    if (!ok) memset(out, 0, NOISE_HASH_SIZE);
}

// out1 has to be finished before out2, which takes it as input, so the two must not overlap. ikm
// may be empty, as it is in noise_split.
void hkdf2(const hash_t& ck, const uint8_t* ikm, size_t ikm_len, uint8_t* out1, uint8_t* out2) {
    uint8_t temp[NOISE_HASH_SIZE];
    const uint8_t one = 1, two = 2;
    hmac(ck.data(), ikm, ikm_len, nullptr, 0, temp);
    hmac(temp, &one, 1, nullptr, 0, out1);
    hmac(temp, out1, NOISE_HASH_SIZE, &two, 1, out2);
    explicit_bzero(temp, sizeof temp);
}

// One digest context per thread, made on first use and kept: a handshake hashes a dozen times.
void mix_hash(noise_hs_t& hs, const uint8_t* data, size_t len) {
    static thread_local EVP_MD_CTX* md = EVP_MD_CTX_new();
    unsigned int out = 0;
    if (md == nullptr || EVP_DigestInit_ex(md, EVP_sha256(), nullptr) != 1 ||
        EVP_DigestUpdate(md, hs.h.data(), hs.h.size()) != 1 || EVP_DigestUpdate(md, data, len) != 1 ||
        EVP_DigestFinal_ex(md, hs.h.data(), &out) != 1)
        hs.h.fill(0);   // no digest: the peer's tags cannot match, so the handshake fails closed
}

// Replaces the chaining key and the cipher key together. The nonce can return to 0 because the key
// is new. From the first call on has_key is set, which is why the static key of message one goes
// in clear and that of message two is sealed.
void mix_key(noise_hs_t& hs, const uint8_t* ikm) {
    hash_t ck;
    uint8_t k[NOISE_HASH_SIZE];
    hkdf2(hs.ck, ikm, NOISE_KEY_SIZE, ck.data(), k);
    hs.ck = ck;
    memcpy(hs.k.key.data(), k, NOISE_KEY_SIZE);
    hs.k.has_key = true;
    hs.k.n = 0;
    explicit_bzero(k, sizeof k);
    explicit_bzero(ck.data(), ck.size());
}

// The transcript hash as it stood before this field is the associated data; the output, tag
// included, is then hashed in. With a key, 32 bytes become 48; without one they stay 32 and the
// nonce does not move.
int encrypt_and_hash(noise_hs_t& hs, std::span<const uint8_t> plain, uint8_t* out) {
    if (hs.k.has_key && hs.k.n == NOISE_NONCE_MAX) return -1;
    if (noise_encrypt(hs.k, hs.k.n, hs.h, plain, out) != 0) return -1;
    const size_t len = plain.size() + (hs.k.has_key ? NOISE_TAG_SIZE : 0);
    if (hs.k.has_key) ++hs.k.n;
    mix_hash(hs, out, len);
    return int(len);
}

// Hashes the sealed bytes, as the writer did, and only after they decrypted, so a failure leaves
// hash and nonce unchanged. sealed is read again after out is written, so the two must not
// overlap.
int decrypt_and_hash(noise_hs_t& hs, std::span<const uint8_t> sealed, uint8_t* out) {
    if (hs.k.has_key && (sealed.size() < NOISE_TAG_SIZE || hs.k.n == NOISE_NONCE_MAX)) return -1;
    if (noise_decrypt(hs.k, hs.k.n, hs.h, sealed, out) != 0) return -1;
    if (hs.k.has_key) ++hs.k.n;
    mix_hash(hs, sealed.data(), sealed.size());
    return int(sealed.size() - (hs.k.has_key ? NOISE_TAG_SIZE : 0));
}

// The DH of a token, from this side's point of view.
int token_dh(noise_hs_t& hs, tok t, uint8_t* out) {
    // Both sides must reach the same secret from opposite halves. For es the initiator combines
    // its ephemeral key with rs, and the responder its static key with re.
    const bool i = hs.initiator;
    bool ephemeral = false;
    const noise_key_t* pub = nullptr;
    switch (t) {
    case tok::ee: ephemeral = true; pub = &hs.re; break;
    case tok::es: ephemeral = i; pub = i ? &hs.rs : &hs.re; break;
    case tok::se: ephemeral = !i; pub = i ? &hs.re : &hs.rs; break;
    default: return -1;
    }
#if RYX_HAVE_SODIUM
    // In this build the ephemeral private key exists only in e_priv; e_key is not filled when a
    // message is written.
    if (ephemeral) return sodium_dh(hs.e_priv.data(), *pub, std::span<uint8_t, 32>(out, 32));
#endif
    return noise_dh(ephemeral ? hs.e_key : hs.s_key, *pub, std::span<uint8_t, 32>(out, 32));
}

const EVP_CIPHER* cipher_of(noise_aead_t a) {
    return a == noise_aead_t::aesgcm ? EVP_aes_256_gcm() : EVP_chacha20_poly1305();
}

// Cipher contexts with their key already set up, per thread: the AES key schedule (or ChaCha's
// set-up) then runs once per session key instead of once per message. A slot is found by its
// key bytes; noise_cipher_forget clears the slot of a key that is no longer used.
struct ctx_slot_t {
    // 0 for a handshake key, otherwise the number noise_split gave the key. ctx_for chooses its
    // way of matching by it.
    uint64_t serial;
    noise_key_t key;
    noise_aead_t aead;
    // A context is set up for one direction, so a key used for both takes two slots.
    bool enc;
    bool used;
    EVP_CIPHER_CTX* ctx;
};
constexpr size_t CTX_SLOTS = 16;
struct ctx_cache_t {
    std::array<ctx_slot_t, CTX_SLOTS> slots{};
    size_t next = 0;
    ~ctx_cache_t() {
        for (auto& sl : slots) {
            EVP_CIPHER_CTX_free(sl.ctx);
            explicit_bzero(sl.key.data(), sl.key.size());
        }
    }
};
thread_local ctx_cache_t ctx_cache;
// Starts at 1 because 0 marks a key without a serial.
std::atomic<uint64_t> next_serial{1};   // of transport keys, process-wide

EVP_CIPHER_CTX* ctx_for(const noise_cipher_t& c, bool enc) {
    // A transport key is found by its serial, without reading key bytes; the handshake's keys,
    // which have none, by their bytes.
    for (auto& sl : ctx_cache.slots) {
        if (!sl.used || sl.enc != enc || sl.serial != c.serial) continue;
        // A nonzero serial belongs to one key, so it settles the match alone. With serial 0 many
        // keys share the number, and both the cipher and the key bytes have to agree.
        if (c.serial != 0 || (sl.aead == c.aead && CRYPTO_memcmp(sl.key.data(), c.key.data(), 32) == 0)) return sl.ctx;
    }
    // Slots are refilled in turn, used or not: the 17th set-up on a thread takes slot 0 again. A
    // displaced key is merely set up anew at its next use. The returned context may change hands
    // at a later call, so callers use it at once and don't keep it.
    ctx_slot_t& sl = ctx_cache.slots[ctx_cache.next++ % CTX_SLOTS];
    if (sl.ctx == nullptr) sl.ctx = EVP_CIPHER_CTX_new();
    if (sl.ctx == nullptr) return nullptr;
    // Sets cipher and key but no nonce; noise_encrypt and noise_decrypt supply that for each
    // message.
    const int ok = enc ? EVP_EncryptInit_ex(sl.ctx, cipher_of(c.aead), nullptr, c.key.data(), nullptr)
                       : EVP_DecryptInit_ex(sl.ctx, cipher_of(c.aead), nullptr, c.key.data(), nullptr);
    if (ok != 1) {
        // The context may no longer hold the key recorded in the slot, so the slot must not match
        // again.
        sl.used = false;
        return nullptr;
    }
    sl.serial = c.serial;
    sl.key = c.key;
    sl.aead = c.aead;
    sl.enc = enc;
    sl.used = true;
    return sl.ctx;
}

// Four zero bytes, then the counter: big-endian for AES-GCM, little-endian for ChaCha20-Poly1305.
// For n = 258 (0x0102), AES-GCM gets 01 02 in bytes 10 and 11, ChaCha gets 02 01 in bytes 4 and 5.
void nonce_of(noise_aead_t a, uint64_t n, uint8_t* nonce) {
    memset(nonce, 0, 4);
    for (int b = 0; b < 8; ++b)
        nonce[4 + b] = a == noise_aead_t::aesgcm ? uint8_t(n >> (56 - 8 * b)) : uint8_t(n >> (8 * b));
}

// A fresh key pair from libcrypto's generator (one scalar multiplication); the context is kept
// per thread.
[[maybe_unused]] EVP_PKEY* generate_x25519() {
    static thread_local EVP_PKEY_CTX* ctx = [] {
        EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr);
        if (c != nullptr && EVP_PKEY_keygen_init(c) != 1) {
            EVP_PKEY_CTX_free(c);
            c = nullptr;
        }
        return c;
    }();
    // Null on entry makes libcrypto allocate the key, which then belongs to the caller.
    EVP_PKEY* k = nullptr;
    if (ctx == nullptr || EVP_PKEY_keygen(ctx, &k) != 1) return nullptr;
    return k;
}

}  // namespace

// explicit_bzero, since a compiler may drop a plain memset on memory that is about to die.
noise_cipher_t::~noise_cipher_t() { explicit_bzero(key.data(), key.size()); }

// Reaches only the calling thread's cache, so it has to run on the thread that used the key.
void noise_cipher_forget(const noise_cipher_t& c) {
    for (auto& sl : ctx_cache.slots) {
        // The search goes on after a hit, because the same key may hold a second slot for the
        // other direction.
        if (!sl.used || sl.serial != c.serial || CRYPTO_memcmp(sl.key.data(), c.key.data(), 32) != 0) continue;
        // Setting a zero key overwrites the expanded one the context holds.
        const noise_key_t zero{};
        // The null cipher argument keeps the slot's algorithm and replaces the key alone; the
        // context stays allocated for the next key.
        if (sl.enc) (void)EVP_EncryptInit_ex(sl.ctx, nullptr, nullptr, zero.data(), nullptr);
        else (void)EVP_DecryptInit_ex(sl.ctx, nullptr, nullptr, zero.data(), nullptr);
        explicit_bzero(sl.key.data(), sl.key.size());
        sl.used = false;
    }
}

// s_key is not freed: it is borrowed, and its owner must keep it alive as long as the handshake.
// The cipher state k wipes itself in its own destructor.
noise_hs_t::~noise_hs_t() {
    EVP_PKEY_free(e_key);
    explicit_bzero(e_priv.data(), e_priv.size());
    explicit_bzero(ck.data(), ck.size());
}

// noise_ix_init starts the transcript from this name, so sides that chose different AEADs never
// share a hash.
const char* noise_protocol_name(noise_aead_t aead) {
    return aead == noise_aead_t::aesgcm ? "Noise_IX_25519_AESGCM_SHA256" : "Noise_IX_25519_ChaChaPoly_SHA256";
}

// With a key, out needs room for the plaintext plus NOISE_TAG_SIZE. Without one the bytes are
// copied as they are and no tag follows. Success is 0, not a length.
int noise_encrypt(const noise_cipher_t& c, uint64_t nonce, std::span<const uint8_t> ad,
                  std::span<const uint8_t> plain, uint8_t* out) {
    if (!c.has_key) {
        memmove(out, plain.data(), plain.size());
        return 0;
    }
    uint8_t iv[12];
    nonce_of(c.aead, nonce, iv);
    EVP_CIPHER_CTX* ctx = ctx_for(c, true);
    int len = 0, fin = 0;
    // The order is fixed by the AEAD interface: nonce, associated data, text, and the tag only
    // after the final call. The ciphertext is as long as the plaintext, so the tag goes at
    // plain.size().
    const bool ok = ctx != nullptr && EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv) == 1 &&
                    (ad.empty() || EVP_EncryptUpdate(ctx, nullptr, &len, ad.data(), int(ad.size())) == 1) &&
                    EVP_EncryptUpdate(ctx, out, &len, plain.data(), int(plain.size())) == 1 &&
                    EVP_EncryptFinal_ex(ctx, out + len, &fin) == 1 &&
                    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, NOISE_TAG_SIZE, out + plain.size()) == 1;
    return ok ? 0 : -1;
}

int noise_decrypt(const noise_cipher_t& c, uint64_t nonce, std::span<const uint8_t> ad,
                  std::span<const uint8_t> sealed, uint8_t* out) {
    if (!c.has_key) {
        memmove(out, sealed.data(), sealed.size());
        return 0;
    }
    // Keeps plen from wrapping below zero.
    if (sealed.size() < NOISE_TAG_SIZE) return -1;
    const size_t plen = sealed.size() - NOISE_TAG_SIZE;
    uint8_t iv[12];
    uint8_t tag[NOISE_TAG_SIZE];
    memcpy(tag, sealed.data() + plen, NOISE_TAG_SIZE);
    nonce_of(c.aead, nonce, iv);
    EVP_CIPHER_CTX* ctx = ctx_for(c, false);
    int len = 0, fin = 0;
    // The expected tag is set before EVP_DecryptFinal_ex, the call that compares it.
    const bool ok = ctx != nullptr && EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, iv) == 1 &&
                    (ad.empty() || EVP_DecryptUpdate(ctx, nullptr, &len, ad.data(), int(ad.size())) == 1) &&
                    EVP_DecryptUpdate(ctx, out, &len, sealed.data(), int(plen)) == 1 &&
                    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, NOISE_TAG_SIZE, tag) == 1 &&
                    EVP_DecryptFinal_ex(ctx, out + len, &fin) == 1;
    // The plaintext was written to out before the tag was checked, so on failure it is wiped.
    if (!ok) explicit_bzero(out, plen);
    return ok ? 0 : -1;
}

// The caller owns the key and releases it with noise_key_free; it is null if libcrypto fails.
EVP_PKEY* noise_key_from_private(std::span<const uint8_t, 32> priv) {
    return EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size());
}

void noise_key_free(EVP_PKEY* key) { EVP_PKEY_free(key); }

// Makes dst a second handshake in the same state. The ephemeral key object is shared by reference
// count, and the static key pointer is copied without one. dst gives up its own ephemeral key
// first, so the two must be different objects.
void noise_hs_clone(noise_hs_t& dst, const noise_hs_t& src) {
    EVP_PKEY_free(dst.e_key);
    dst.aead = src.aead;
    dst.initiator = src.initiator;
    dst.step = src.step;
    dst.s_key = src.s_key;
    dst.s_pub = src.s_pub;
    dst.e_key = src.e_key;
    if (dst.e_key != nullptr && EVP_PKEY_up_ref(dst.e_key) != 1) {
        // Without a reference of its own dst must not keep the pointer, or both destructors would
        // free the same key.
        dst.e_key = nullptr;
        dst.step = NOISE_STEP_FAILED;
    }
    dst.e_pub = src.e_pub;
    dst.e_priv = src.e_priv;
    dst.e_given = src.e_given;
    dst.rs = src.rs;
    dst.re = src.re;
    dst.ck = src.ck;
    dst.h = src.h;
    dst.k.key = src.k.key;
    dst.k.has_key = src.k.has_key;
    dst.k.aead = src.k.aead;
    dst.k.n = src.k.n;
}

// Returns 0 with the shared secret in out, or -1 for a missing key, a failed derivation or an
// all-zero secret.
int noise_dh(EVP_PKEY* sk, std::span<const uint8_t, 32> pub, std::span<uint8_t, 32> out) {
#if RYX_HAVE_SODIUM
    noise_key_t priv;
    size_t priv_len = priv.size();
    const bool got = sk != nullptr && EVP_PKEY_get_raw_private_key(sk, priv.data(), &priv_len) == 1 &&
                     priv_len == priv.size();
    const int rc = got ? sodium_dh(priv.data(), pub, out) : -1;
    explicit_bzero(priv.data(), priv.size());
    return rc;
#else
    EVP_PKEY* pk = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, pub.data(), pub.size());
    EVP_PKEY_CTX* ctx = sk != nullptr ? EVP_PKEY_CTX_new(sk, nullptr) : nullptr;
    size_t len = out.size();
    // libcrypto refuses an all-zero shared secret itself; the check below keeps that explicit.
    bool ok = ctx != nullptr && pk != nullptr && EVP_PKEY_derive_init(ctx) == 1 &&
              EVP_PKEY_derive_set_peer(ctx, pk) == 1 && EVP_PKEY_derive(ctx, out.data(), &len) == 1 &&
              len == out.size();
    // ORs all bytes together without an early exit, so the time taken does not depend on the
    // secret.
    uint8_t acc = 0;
    for (uint8_t b : out) acc |= b;
    ok = ok && acc != 0;
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(pk);
    return ok ? 0 : -1;
#endif
}

// Makes hs ready for step 0 and may be called on one used before, whose ephemeral key it frees.
// Both sides must pass the same prologue, or their hashes differ and the first tag fails.
void noise_ix_init(noise_hs_t& hs, noise_aead_t aead, bool initiator, EVP_PKEY* s_key,
                   std::span<const uint8_t, 32> s_pub, std::span<const uint8_t> prologue) {
    hs.aead = aead;
    hs.initiator = initiator;
    hs.step = 0;
    hs.s_key = s_key;
    memcpy(hs.s_pub.data(), s_pub.data(), 32);
    EVP_PKEY_free(hs.e_key);
    hs.e_key = nullptr;
    hs.k.has_key = false;
    hs.k.aead = aead;
    hs.k.n = 0;
    const char* name = noise_protocol_name(aead);
    const size_t len = strlen(name);
    hs.h.fill(0);
    // The names have 28 characters with AES-GCM and 32 with ChaChaPoly, so both are copied, the
    // shorter padded with four zeros; a longer name would be hashed.
    if (len <= NOISE_HASH_SIZE)
        memcpy(hs.h.data(), name, len);
    else
        EVP_Digest(name, len, hs.h.data(), nullptr, EVP_sha256(), nullptr);
    // Taken before the prologue is mixed in, so the prologue affects the hash but not the chaining
    // key.
    hs.ck = hs.h;
    mix_hash(hs, prologue.data(), prologue.size());
}

// Step 0 carries two clear 32-byte keys, 64 in all. Step 1 carries a clear 32-byte key, a sealed
// one of 48 and the payload's 16-byte tag, 96 in all.
size_t noise_message_overhead(int step) { return step == 0 ? 64 : 96; }

int noise_write_message(noise_hs_t& hs, std::span<const uint8_t> payload, uint8_t* out, size_t out_cap) {
    // The initiator writes at step 0 and the responder at step 1; any other turn is refused before
    // hs changes.
    if (hs.step > 1 || (hs.step == 0) != hs.initiator) return -1;
    // One check covers the whole message; the token steps below write without testing the space
    // left.
    if (out_cap < noise_message_overhead(hs.step) + payload.size()) return -1;
    size_t pos = 0;
    uint8_t dh[32];
    const msg_tokens_t& m = IX[size_t(hs.step)];
    for (int i = 0; i < m.n; ++i) {
        switch (m.t[size_t(i)]) {
        case tok::e: {
#if RYX_HAVE_SODIUM
            if (!sodium_ready()) return -1;
            // With e_given set, the private key already in e_priv is used instead of a random one.
            if (!hs.e_given) randombytes_buf(hs.e_priv.data(), hs.e_priv.size());
            if (crypto_scalarmult_curve25519_base(hs.e_pub.data(), hs.e_priv.data()) != 0) return -1;
#else
            EVP_PKEY_free(hs.e_key);
            hs.e_key = hs.e_given ? noise_key_from_private(hs.e_priv) : generate_x25519();
            size_t len = 32;
            if (hs.e_key == nullptr || EVP_PKEY_get_raw_public_key(hs.e_key, hs.e_pub.data(), &len) != 1) return -1;
#endif
            memcpy(out + pos, hs.e_pub.data(), 32);
            pos += 32;
            mix_hash(hs, hs.e_pub.data(), 32);
            break;
        }
        case tok::s: {
            const int n = encrypt_and_hash(hs, hs.s_pub, out + pos);
            if (n < 0) return -1;
            pos += size_t(n);
            break;
        }
        default:
            if (token_dh(hs, m.t[size_t(i)], dh) != 0) return -1;
            mix_key(hs, dh);
            explicit_bzero(dh, sizeof dh);
            break;
        }
    }
    // Runs for an empty payload too: in the second message it still yields the tag that
    // authenticates the transcript so far.
    const int n = encrypt_and_hash(hs, payload, out + pos);
    if (n < 0) return -1;
    ++hs.step;
    return int(pos + size_t(n));
}

// The counterpart of noise_write_message, walking the same tokens. A message out of turn or too
// short leaves hs untouched. Once the walk has begun, a failure sets NOISE_STEP_FAILED, since the
// hash and keys may already have moved on.
int noise_read_message(noise_hs_t& hs, std::span<const uint8_t> msg, uint8_t* payload, size_t payload_cap) {
    if (hs.step > 1 || (hs.step == 1) != hs.initiator) return -1;
    if (msg.size() < noise_message_overhead(hs.step)) return -1;
    size_t pos = 0;
    uint8_t dh[32];
    const msg_tokens_t& m = IX[size_t(hs.step)];
    for (int i = 0; i < m.n; ++i) {
        switch (m.t[size_t(i)]) {
        case tok::e:
            memcpy(hs.re.data(), msg.data() + pos, 32);
            pos += 32;
            mix_hash(hs, hs.re.data(), 32);
            break;
        case tok::s: {
            // The length check above guarantees these bytes: at step 1 the ephemeral key and this
            // field take 32 + 48 = 80 of at least 96.
            const size_t len = 32 + (hs.k.has_key ? NOISE_TAG_SIZE : 0);
            if (decrypt_and_hash(hs, msg.subspan(pos, len), hs.rs.data()) < 0) return hs.step = NOISE_STEP_FAILED, -1;
            pos += len;
            break;
        }
        default:
            if (token_dh(hs, m.t[size_t(i)], dh) != 0) return hs.step = NOISE_STEP_FAILED, -1;
            mix_key(hs, dh);
            explicit_bzero(dh, sizeof dh);
            break;
        }
    }
    const size_t rest = msg.size() - pos;
    const size_t plen = rest - (hs.k.has_key ? NOISE_TAG_SIZE : 0);
    // The first test has to stay in front: if rest were shorter than the tag, plen would have
    // wrapped.
    if (rest < (hs.k.has_key ? NOISE_TAG_SIZE : 0) || plen > payload_cap) return hs.step = NOISE_STEP_FAILED, -1;
    const int n = decrypt_and_hash(hs, msg.subspan(pos), payload);
    if (n < 0) return hs.step = NOISE_STEP_FAILED, -1;
    ++hs.step;
    return n;
}

// Needs both messages done. The first key serves initiator to responder and the second the other
// way, so one side's send equals the other's recv.
int noise_split(const noise_hs_t& hs, noise_cipher_t& send, noise_cipher_t& recv) {
    if (hs.step != 2 || !hs.k.has_key) return -1;
    uint8_t k1[NOISE_HASH_SIZE], k2[NOISE_HASH_SIZE];
    hkdf2(hs.ck, nullptr, 0, k1, k2);
    noise_cipher_t& first = hs.initiator ? send : recv;
    noise_cipher_t& second = hs.initiator ? recv : send;
    memcpy(first.key.data(), k1, NOISE_KEY_SIZE);
    memcpy(second.key.data(), k2, NOISE_KEY_SIZE);
    first.has_key = second.has_key = true;
    first.aead = second.aead = hs.aead;
    first.n = second.n = 0;
    // Relaxed order is enough, as only the uniqueness of the number matters.
    first.serial = next_serial.fetch_add(1, std::memory_order_relaxed);
    second.serial = next_serial.fetch_add(1, std::memory_order_relaxed);
    explicit_bzero(k1, sizeof k1);
    explicit_bzero(k2, sizeof k2);
    return 0;
}
