// Handshake messages: layout, the two MACs, the cookie reply and the data message. Offsets in
// the labels are those of ryx-identity(5). BLAKE2s and ChaCha20-Poly1305 are libcrypto's.
#include "identity/handshake.h"

#include <cstring>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <string.h>
#include <sys/random.h>

namespace {

// sizeof counts the terminating NUL, 16 bytes in all, and the NUL is not part of the prologue.
// Both sides must mix in the same 15 bytes or the handshake does not open.
constexpr size_t PROLOGUE_SIZE = sizeof(HS_PROLOGUE) - 1;
static_assert(PROLOGUE_SIZE == 15);
// Type, reserved bytes and index take 8, then nonce 12, sealed cookie 16 and tag 16, which is 52.
// The literal offsets 20 and 36 in the cookie functions rest on this sum.
static_assert(HS_COOKIE_SIZE == 8 + 12 + HS_MAC_SIZE + NOISE_TAG_SIZE);

// Big-endian whatever the host: 0x01020304 is stored as 01 02 03 04. p needs no alignment.
void put32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}
// The casts come before the shifts because a byte promotes to int, and a top byte of 0x80 or more
// shifted by 24 would reach the sign bit.
uint32_t get32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// Keyed BLAKE2s with a 16-byte result. The MAC algorithm is fetched once per thread.
int blake2s_mac(std::span<const uint8_t> key, std::span<const uint8_t> a, std::span<const uint8_t> b, uint8_t* out) {
    // One context per thread, its result size set once; each call sets the key.
    static thread_local EVP_MAC_CTX* ctx = [] {
        EVP_MAC* mac = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
        EVP_MAC_CTX* c = mac != nullptr ? EVP_MAC_CTX_new(mac) : nullptr;
        // The context holds its own reference to the algorithm, so this one can go; freeing null
        // does nothing.
        EVP_MAC_free(mac);
        size_t size = HS_MAC_SIZE;
        // The size has to be set, since BLAKE2s would otherwise give 32 bytes. The length is also
        // an input to the hash, so a 16-byte result is not the first half of a 32-byte one.
        const OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size), OSSL_PARAM_construct_end()};
        if (c != nullptr && EVP_MAC_CTX_set_params(c, params) != 1) {
            EVP_MAC_CTX_free(c);
            c = nullptr;
        }
        return c;
    }();
    size_t len = 0;
    // EVP_MAC_init starts over with the new key, so nothing of the previous message carries into
    // this one, even if that call stopped halfway.
    const bool ok = ctx != nullptr && EVP_MAC_init(ctx, key.data(), key.size(), nullptr) == 1 &&
                    EVP_MAC_update(ctx, a.data(), a.size()) == 1 && (b.empty() || EVP_MAC_update(ctx, b.data(), b.size()) == 1) &&
                    EVP_MAC_final(ctx, out, &len, HS_MAC_SIZE) == 1 && len == HS_MAC_SIZE;
    return ok ? 0 : -1;
}

// BLAKE2s-256(label || key): the keys of mac1 and of the cookie reply.
void derive_key(const char* label, const cert_key_t& key, std::array<uint8_t, 32>& out) {
    uint8_t buf[8 + CERT_KEY_SIZE];
    memcpy(buf, label, 8);
    memcpy(buf + 8, key.data(), key.size());
    EVP_Digest(buf, sizeof buf, out.data(), nullptr, EVP_blake2s256(), nullptr);
}

// A birth time of 0 means no secret has been drawn yet. One drawn at 1000 is kept up to 1119 and
// replaced at 1120, and cookies made from it then stop matching. If the clock steps back, the
// unsigned difference wraps to a huge value and the secret is replaced as well.
void rotate_cookie_secret(identity_t& id, uint64_t now) {
    if (id.cookie_secret_born != 0 && now - id.cookie_secret_born < HS_COOKIE_SECRET_LIFE) return;
    if (getrandom(id.cookie_secret.data(), id.cookie_secret.size(), 0) != 32) return;   // keep the old one
    id.cookie_secret_born = now;
}

// Anything but an initiation is treated as a response, so hs_check_macs rules out other types
// first.
size_t header_of(uint8_t type) { return type == HS_MSG_INITIATION ? HS_INIT_HEADER : HS_RESP_HEADER; }

// Seals mac1 and mac2 into the last 32 bytes of msg.
int put_macs_impl(const identity_t& id, uint8_t* msg, size_t len, const hs_mac_t* cookie) {
    if (blake2s_mac(id.mac1_key, {msg, len - 2 * HS_MAC_SIZE}, {}, msg + len - 2 * HS_MAC_SIZE) != 0) return -1;
    if (cookie == nullptr) {
        memset(msg + len - HS_MAC_SIZE, 0, HS_MAC_SIZE);
        return 0;
    }
    return blake2s_mac(*cookie, {msg, len - HS_MAC_SIZE}, {}, msg + len - HS_MAC_SIZE);
}

// The cookie is a MAC of the source address under the secret, so it can be recomputed when it
// comes back and nothing has to be stored per sender.
int cookie_for(identity_t& id, std::span<const uint8_t> src, uint64_t now, hs_mac_t& cookie) {
    rotate_cookie_secret(id, now);
    return blake2s_mac(id.cookie_secret, src, {}, cookie.data());
}

// Shared by both sides, and to be called after noise_read_message, which supplies hs.rs and the
// certificate bytes. res.cert is filled during the check, so res counts for nothing unless the
// verdict is ok. While the blocklist still has serial 0, a null pointer is passed and no
// revocation test is made.
cert_verdict check_peer(const identity_t& id, const noise_hs_t& hs, std::span<const uint8_t> der, uint64_t now,
                        hs_result_t& res) {
    const cert_verdict v = cert_check_cached(der, id.ca, id.ca_fp, CERT_KIND_EDGE, now,
                                             id.blocklist.serial != 0 ? &id.blocklist : nullptr, &res.cert,
                                             &id.sig_cache);
    if (v != cert_verdict::ok) return v;
    // The certificate must name the static key the handshake proved; anything else is a
    // certificate copied from another member.
    if (CRYPTO_memcmp(res.cert.key.data(), hs.rs.data(), 32) != 0) return cert_verdict::bad_signature;
    cert_fingerprint(der, res.fp);
    return cert_verdict::ok;
}

}  // namespace

identity_t::~identity_t() {
    noise_key_free(s_key);
    // explicit_bzero is used because a plain memset just before the object dies may be optimised
    // away.
    explicit_bzero(cookie_secret.data(), cookie_secret.size());
}

// The order matters: the CA is checked first and fills id.ca and id.ca_fp, against which the
// member certificate is then checked, and the private key is compared with that certificate last.
// s_key is released before it is set, so a new identity_t has to be value-initialised, as its
// defaulted constructor alone leaves the pointer indeterminate.
int identity_setup(identity_t& id, noise_aead_t aead, std::span<const uint8_t, 32> s_priv,
                   std::span<const uint8_t> cert_der, std::span<const uint8_t> ca_der, uint64_t now, const char** why) {
    *why = nullptr;
    // The comma expression sets the reason and then returns -1.
    if (cert_check_ca(ca_der, id.ca, id.ca_fp) != cert_verdict::ok) return *why = "the CA certificate is not valid", -1;
    const cert_verdict v = cert_check(cert_der, id.ca, id.ca_fp, CERT_KIND_EDGE, now, nullptr, &id.cert);
    if (v != cert_verdict::ok) return *why = cert_verdict_str(v), -1;
    noise_key_free(id.s_key);
    id.s_key = noise_key_from_private(s_priv);
    // The public key is computed from the private one and compared with the certificate. Without
    // this a mismatched pair would load, and peers would refuse it later in check_peer.
    if (id.s_key == nullptr || identity_x25519_public(s_priv, id.s_pub) != 0 || id.s_pub != id.cert.key)
        return *why = "the private key is not the one the certificate names", -1;
    id.aead = aead;
    id.cert_der.assign(cert_der.begin(), cert_der.end());
    cert_fingerprint(cert_der, id.own_fp);
    // Serial 0 makes check_peer go without a blocklist. Setting up the same identity again also
    // drops a list that was loaded before, so it has to be loaded anew.
    id.blocklist = blocklist_t{id.ca_fp, 0, 0, {}};
    // Both keys come from the CA's public key, so members under one CA compute the same values
    // with nothing exchanged beforehand.
    derive_key("mac1----", id.ca.key, id.mac1_key);
    derive_key("cookie--", id.ca.key, id.cookie_key);
    // Makes the next cookie_for draw a new secret.
    id.cookie_secret_born = 0;
    return 0;
}

// Starts hs afresh and leaves it waiting for the response, so the caller must keep this same hs
// for hs_complete, and keep the sent bytes for hs_read_cookie. Returns the message length or -1.
int hs_write_initiation(const identity_t& id, noise_hs_t& hs, uint32_t local_index, const hs_mac_t* cookie,
                        uint8_t* out, size_t cap) {
    noise_ix_init(hs, id.aead, true, id.s_key, id.s_pub,
                  {reinterpret_cast<const uint8_t*>(HS_PROLOGUE), PROLOGUE_SIZE});
    // In the first message of Noise IX the two 32-byte public keys travel in the clear, hence 64
    // beside the certificate.
    if (cap < HS_INIT_HEADER + 64 + id.cert_der.size() + 2 * HS_MAC_SIZE) return -1;
    out[0] = HS_MSG_INITIATION;                    // 0: type
    out[1] = uint8_t(id.aead);                     // 1: AEAD
    out[2] = out[3] = 0;                           // 2: reserved
    put32(out + 4, local_index);                   // 4: sender index
    const int n = noise_write_message(hs, id.cert_der, out + HS_INIT_HEADER, cap - HS_INIT_HEADER);   // 8: Noise
    if (n < 0) return -1;
    // With a 500-byte certificate n is 564, and the message is 8 + 564 + 32 = 604 bytes. The MACs
    // come last because they cover the finished Noise part.
    const size_t len = HS_INIT_HEADER + size_t(n) + 2 * HS_MAC_SIZE;   // then mac1, mac2
    return hs_seal_macs(id, out, len, cookie) == 0 ? int(len) : -1;
}

// Runs from cheapest to dearest: type, size and header bytes, then one MAC, and under load two
// more. need_cookie tells the caller to answer with hs_write_cookie; drop means no answer at all.
hs_macs_t hs_check_macs(identity_t& id, std::span<const uint8_t> msg, std::span<const uint8_t> src, bool under_load,
                        uint64_t now) {
    if (msg.empty() || (msg[0] != HS_MSG_INITIATION && msg[0] != HS_MSG_RESPONSE)) return hs_macs_t::drop;
    // The smallest message that could hold a certificate. Passing it also guarantees that the
    // offsets below stay inside msg.
    const size_t min = header_of(msg[0]) + noise_message_overhead(msg[0] == HS_MSG_INITIATION ? 0 : 1) +
                       CERT_FIXED_SIZE + CERT_SIG_SIZE + 2 * HS_MAC_SIZE;
    if (msg.size() < min || msg.size() > HS_MSG_MAX || msg[1] != uint8_t(id.aead) || msg[2] != 0 || msg[3] != 0)
        return hs_macs_t::drop;
    const size_t m1 = msg.size() - 2 * HS_MAC_SIZE;
    hs_mac_t want;
    // CRYPTO_memcmp takes the same time wherever the bytes differ, so timing does not tell how
    // much of a guess was right.
    if (blake2s_mac(id.mac1_key, msg.first(m1), {}, want.data()) != 0 ||
        CRYPTO_memcmp(want.data(), msg.data() + m1, HS_MAC_SIZE) != 0)
        return hs_macs_t::drop;
    // Without load mac2 is not looked at, and a sender with no cookie, whose mac2 is zero, gets
    // through.
    if (!under_load) return hs_macs_t::ok;
    hs_mac_t cookie;
    // mac2 covers mac1 too, hence the 16 bytes added. A failure to compute is a drop, since asking
    // for a cookie would not help.
    if (cookie_for(id, src, now, cookie) != 0 || blake2s_mac(cookie, msg.first(m1 + HS_MAC_SIZE), {}, want.data()) != 0)
        return hs_macs_t::drop;
    return CRYPTO_memcmp(want.data(), msg.data() + m1 + HS_MAC_SIZE, HS_MAC_SIZE) == 0 ? hs_macs_t::ok
                                                                                      : hs_macs_t::need_cookie;
}

// out must have room for 52 bytes, as no capacity is passed. Call it after hs_check_macs has said
// need_cookie, so that a reply goes out just for messages with a good mac1.
int hs_write_cookie(identity_t& id, std::span<const uint8_t> msg, std::span<const uint8_t> src, uint64_t now,
                    uint8_t* out) {
    // 8 + 32 = 40 bytes ensure that the index at 4 and the mac1 near the end both exist.
    if (msg.size() < HS_INIT_HEADER + 2 * HS_MAC_SIZE) return -1;
    hs_mac_t cookie;
    if (cookie_for(id, src, now, cookie) != 0) return -1;
    out[0] = HS_MSG_COOKIE;                                           // 0: type
    out[1] = out[2] = out[3] = 0;                                     // 1: reserved
    // Copied as raw bytes, so no byte order conversion is needed. The sender index is at offset 4
    // in an initiation and in a response.
    memcpy(out + 4, msg.data() + 4, 4);                               // 4: receiver index (its sender index)
    if (getrandom(out + 8, 12, 0) != 12) return -1;                   // 8: nonce
    noise_cipher_t k{};
    k.key = id.cookie_key;
    k.has_key = true;
    k.aead = noise_aead_t::chachapoly;
    // The nonce is random, so it is passed as bytes: the counter form does not apply here.
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0, fin = 0;
    const uint8_t* mac1 = msg.data() + msg.size() - 2 * HS_MAC_SIZE;
    // A null output pointer marks the input as associated data. Binding mac1 this way ties the
    // reply to that one message: the cookie opens just for whoever has the same mac1 at hand.
    const bool ok = ctx != nullptr && EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, k.key.data(), out + 8) == 1 &&
                    EVP_EncryptUpdate(ctx, nullptr, &len, mac1, HS_MAC_SIZE) == 1 &&                 // AD: its mac1
                    EVP_EncryptUpdate(ctx, out + 20, &len, cookie.data(), HS_MAC_SIZE) == 1 &&       // 20: cookie
                    EVP_EncryptFinal_ex(ctx, out + 20 + len, &fin) == 1 &&
                    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, NOISE_TAG_SIZE, out + 36) == 1;  // 36: tag
    EVP_CIPHER_CTX_free(ctx);
    return ok ? int(HS_COOKIE_SIZE) : -1;
}

// init_msg must be the exact bytes last sent, because its index is compared and its mac1 is the
// associated data. Use cookie only after a return of 0: the decryption writes into it before the
// tag is checked.
int hs_read_cookie(const identity_t& id, std::span<const uint8_t> reply, std::span<const uint8_t> init_msg,
                   hs_mac_t& cookie) {
    if (reply.size() != HS_COOKIE_SIZE || reply[0] != HS_MSG_COOKIE || reply[1] != 0 || reply[2] != 0 || reply[3] != 0 ||
        init_msg.size() < HS_INIT_HEADER + 2 * HS_MAC_SIZE ||
        memcmp(reply.data() + 4, init_msg.data() + 4, 4) != 0)
        return -1;
    const uint8_t* mac1 = init_msg.data() + init_msg.size() - 2 * HS_MAC_SIZE;
    uint8_t tag[NOISE_TAG_SIZE];
    // The ctrl call takes a non-const pointer, so the tag is copied out of the read-only reply.
    memcpy(tag, reply.data() + 36, sizeof tag);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0, fin = 0;
    // The tag has to be set before the final call, which is the step that verifies it.
    const bool ok = ctx != nullptr &&
                    EVP_DecryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, id.cookie_key.data(), reply.data() + 8) == 1 &&
                    EVP_DecryptUpdate(ctx, nullptr, &len, mac1, HS_MAC_SIZE) == 1 &&
                    EVP_DecryptUpdate(ctx, cookie.data(), &len, reply.data() + 20, HS_MAC_SIZE) == 1 &&
                    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, NOISE_TAG_SIZE, tag) == 1 &&
                    EVP_DecryptFinal_ex(ctx, cookie.data() + len, &fin) == 1;
    EVP_CIPHER_CTX_free(ctx);
    return ok ? 0 : -1;
}

// One call does the responder's whole handshake, so hs can be a local. *why starts as malformed
// and is replaced once the certificate has been judged. After that it may read ok while the call
// still returns -1, for example when cap is too small, so success is told by the return value.
int hs_respond(const identity_t& id, std::span<const uint8_t> msg, uint32_t local_index, uint64_t now,
               uint8_t* out, size_t cap, hs_result_t& res, cert_verdict* why) {
    *why = cert_verdict::malformed;
    if (msg.size() < HS_INIT_HEADER + 64 + 2 * HS_MAC_SIZE || msg[0] != HS_MSG_INITIATION) return -1;
    noise_hs_t hs{};
    noise_ix_init(hs, id.aead, false, id.s_key, id.s_pub, {reinterpret_cast<const uint8_t*>(HS_PROLOGUE), PROLOGUE_SIZE});
    std::array<uint8_t, CERT_MAX_SIZE> payload;
    // Cuts off header and MACs: a 604-byte initiation leaves 564 bytes from offset 8.
    const auto noise_msg = msg.subspan(HS_INIT_HEADER, msg.size() - HS_INIT_HEADER - 2 * HS_MAC_SIZE);
    const int plen = noise_read_message(hs, noise_msg, payload.data(), payload.size());
    if (plen < 0) return -1;
    *why = check_peer(id, hs, {payload.data(), size_t(plen)}, now, res);
    if (*why != cert_verdict::ok) return -1;
    res.remote_index = get32(msg.data() + 4);
    // The response needs 96 beside the certificate: two 32-byte public keys, and a 16-byte tag
    // each for the sealed static key and the sealed payload.
    if (cap < HS_RESP_HEADER + 96 + id.cert_der.size() + 2 * HS_MAC_SIZE) return -1;
    out[0] = HS_MSG_RESPONSE;                      // 0: type
    out[1] = uint8_t(id.aead);                     // 1: AEAD
    out[2] = out[3] = 0;                           // 2: reserved
    put32(out + 4, local_index);                   // 4: sender index
    put32(out + 8, res.remote_index);              // 8: receiver index
    const int n = noise_write_message(hs, id.cert_der, out + HS_RESP_HEADER, cap - HS_RESP_HEADER);   // 12: Noise
    // The split has to follow the write, because the transport keys come from the state after
    // message two.
    if (n < 0 || noise_split(hs, res.send, res.recv) != 0) return -1;
    const size_t len = HS_RESP_HEADER + size_t(n) + 2 * HS_MAC_SIZE;
    return hs_seal_macs(id, out, len, nullptr) == 0 ? int(len) : -1;
}

// hs must be the state hs_write_initiation left. The receiver index in msg is not compared here;
// the caller uses hs_receiver_index to find the right hs. As in hs_respond, res is complete only
// on a return of 0.
int hs_complete(const identity_t& id, noise_hs_t& hs, std::span<const uint8_t> msg, uint64_t now, hs_result_t& res,
                cert_verdict* why) {
    *why = cert_verdict::malformed;
    if (msg.size() < HS_RESP_HEADER + 96 + 2 * HS_MAC_SIZE || msg[0] != HS_MSG_RESPONSE) return -1;
    std::array<uint8_t, CERT_MAX_SIZE> payload;
    const auto noise_msg = msg.subspan(HS_RESP_HEADER, msg.size() - HS_RESP_HEADER - 2 * HS_MAC_SIZE);
    const int plen = noise_read_message(hs, noise_msg, payload.data(), payload.size());
    if (plen < 0) return -1;
    *why = check_peer(id, hs, {payload.data(), size_t(plen)}, now, res);
    if (*why != cert_verdict::ok) return -1;
    res.remote_index = get32(msg.data() + 4);
    return noise_split(hs, res.send, res.recv);
}

int hs_seal_macs(const identity_t& id, uint8_t* msg, size_t len, const hs_mac_t* cookie) {
    // Below 32 bytes, len - 32 would wrap around and the MACs would land outside the message.
    return len < 2 * HS_MAC_SIZE ? -1 : put_macs_impl(id, msg, len, cookie);
}

uint32_t hs_receiver_index(std::span<const uint8_t> msg) {
    if (msg.size() < 8) return 0;
    // A response carries its sender's index at 4 and the receiver's at 8; cookie replies and data
    // messages have just the receiver's, at 4.
    if (msg[0] == HS_MSG_RESPONSE) return msg.size() >= 12 ? get32(msg.data() + 8) : 0;
    return get32(msg.data() + 4);
}

// k is not changed, so the caller owns the counter and must not use one value twice under the same
// key. The highest value, NOISE_NONCE_MAX, is refused. A 100-byte frame gives 132 bytes.
int hs_seal_data(const noise_cipher_t& k, uint32_t remote_index, uint64_t counter, std::span<const uint8_t> ad,
                 std::span<const uint8_t> frame, uint8_t* out, size_t cap) {
    if (cap < HS_DATA_OVERHEAD + frame.size() || counter == NOISE_NONCE_MAX) return -1;
    out[0] = HS_MSG_DATA;                                   // 0: type
    out[1] = out[2] = out[3] = 0;                           // 1: reserved
    put32(out + 4, remote_index);                           // 4: receiver index
    // Big-endian: b = 0 takes the top byte with a shift of 56, b = 7 the lowest with 0. Counter
    // 258 ends in 01 02.
    for (int b = 0; b < 8; ++b) out[8 + b] = uint8_t(counter >> (56 - 8 * b));   // 8: counter
    // Associated data: the 16 header bytes, then the caller's.
    uint8_t adbuf[HS_DATA_HEADER + 64];
    // Checked before the copy, as adbuf has room for just 64 bytes after the header.
    if (ad.size() > 64) return -1;
    memcpy(adbuf, out, HS_DATA_HEADER);
    if (!ad.empty()) memcpy(adbuf + HS_DATA_HEADER, ad.data(), ad.size());
    // With the header as associated data, a message whose index or counter was altered on the way
    // does not open.
    if (noise_encrypt(k, counter, {adbuf, HS_DATA_HEADER + ad.size()}, frame, out + HS_DATA_HEADER) != 0) return -1;   // 16: sealed
    return int(HS_DATA_OVERHEAD + frame.size());
}

// Replays are not detected here: the same message opens each time. *counter is written only on
// success, so the caller can test it against the counters already seen, knowing that it was
// authenticated.
int hs_open_data(const noise_cipher_t& k, std::span<const uint8_t> msg, std::span<const uint8_t> ad, uint8_t* out,
                 size_t cap, uint64_t* counter) {
    // The size comparison comes first, so the header bytes exist and the subtraction in the
    // capacity test cannot wrap.
    if (msg.size() < HS_DATA_OVERHEAD || msg[0] != HS_MSG_DATA || msg[1] != 0 || msg[2] != 0 || msg[3] != 0 ||
        ad.size() > 64 || cap < msg.size() - HS_DATA_OVERHEAD)
        return -1;
    uint64_t c = 0;
    for (int b = 0; b < 8; ++b) c = (c << 8) | msg[size_t(8 + b)];
    if (c == NOISE_NONCE_MAX) return -1;
    uint8_t adbuf[HS_DATA_HEADER + 64];
    // The header is taken as received, so both sides authenticate the same 16 bytes without
    // rebuilding them.
    memcpy(adbuf, msg.data(), HS_DATA_HEADER);
    if (!ad.empty()) memcpy(adbuf + HS_DATA_HEADER, ad.data(), ad.size());
    if (noise_decrypt(k, c, {adbuf, HS_DATA_HEADER + ad.size()}, msg.subspan(HS_DATA_HEADER), out) != 0) return -1;
    *counter = c;
    return int(msg.size() - HS_DATA_OVERHEAD);
}
