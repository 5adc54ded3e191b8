// Admission messages: their codec and the proof's MAC. Every read is checked against the bytes
// given before it happens; decoders refuse a datagram whose length is not exactly its layout's.
#include "identity/admission.h"

#include <cstring>

#include <openssl/crypto.h>
#include <openssl/hmac.h>

#include "identity/noise.h"

namespace {

// Builds and parses admission datagrams at fixed offsets, and derives the key and MAC that tie a
// proof to two key pairs. On encoding, make_tag covers the bytes written so far; on receipt,
// decoding records those bytes as signed_part, and adm_proof_tag_ok then recomputes the tag over
// them with the other private key. A large blocklist takes another path: part_size fixes one cut
// for sender and receiver alike, and adm_assembly_take gathers the parts in an assembly that the
// caller owns and passes in again with the next datagram.
constexpr uint64_t u64_at(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
    return v;
}

void put_u64(uint8_t* base, size_t& idx, uint64_t v) {
    encode_uint32(base, idx, static_cast<uint32_t>(v >> 32));
    encode_uint32(base, idx, static_cast<uint32_t>(v));
}

// HKDF-SHA256 with one 32-byte output block: PRK = HMAC(salt, IKM); K = HMAC(PRK, info || 0x01).
bool derive_key(std::span<const uint8_t, 32> dh, std::span<const uint8_t, 32> sn_pub,
                std::span<const uint8_t, 32> edge_pub, uint8_t out[32]) {
    uint8_t prk[32];
    unsigned len = 0;
    if (HMAC(EVP_sha256(), ADM_LABEL, sizeof(ADM_LABEL) - 1, dh.data(), dh.size(), prk, &len) == nullptr) return false;
    uint8_t info[65];
    memcpy(info, sn_pub.data(), 32);
    memcpy(info + 32, edge_pub.data(), 32);
    info[64] = 0x01;
    const bool ok = HMAC(EVP_sha256(), prk, sizeof(prk), info, sizeof(info), out, &len) != nullptr;
    OPENSSL_cleanse(prk, sizeof(prk));
    return ok;
}

// Serves both ends of the exchange. The edge passes its own private key with the supernode's
// public key, the supernode its private key with the edge's public key, and X25519 gives both the
// same shared secret. sn_pub and edge_pub keep their roles whoever calls, so both ends derive the
// same k.
bool make_tag(EVP_PKEY* priv, std::span<const uint8_t, 32> other, std::span<const uint8_t, 32> sn_pub,
              std::span<const uint8_t, 32> edge_pub, std::span<const uint8_t> signed_part, uint8_t tag[ADM_TAG_SIZE]) {
    std::array<uint8_t, 32> dh{};
    uint8_t k[32];
    bool ok = noise_dh(priv, other, dh) == 0 && derive_key(dh, sn_pub, edge_pub, k);
    unsigned len = 0;
    if (ok) ok = HMAC(EVP_sha256(), k, sizeof(k), signed_part.data(), signed_part.size(), tag, &len) != nullptr;
    // Reached on failure as well as success, since ok is carried along instead of returning early:
    // the secret and the key are wiped either way.
    OPENSSL_cleanse(dh.data(), dh.size());
    OPENSSL_cleanse(k, sizeof(k));
    return ok;
}

// The top bit of the family word marks an IPv6 socket: 20 bytes on the wire against 8 for IPv4.
// Only the first byte is read, so the caller must have at least one byte left.
size_t sock_wire_size(const uint8_t* family_word) { return (family_word[0] & 0x80) ? 20 : 8; }

}  // namespace

int adm_encode_challenge(uint8_t* base, size_t& idx, const ryx_common_t* cmn, const adm_challenge_t* ch) {
    int n = encode_common(base, idx, cmn);
    n += encode_buf(base, idx, ch->cookie, 4);                                  // 20: cookie
    n += encode_mac(base, idx, ch->edgeMac);                                    // 24: edgeMac
    put_u64(base, idx, ch->stamp);                                              // 30: stamp
    n += 8;
    n += encode_buf(base, idx, ch->sn_key.data(), ch->sn_key.size());           // 38: sn_key
    n += encode_buf(base, idx, ch->challenge.data(), ch->challenge.size());     // 70: challenge
    return n;
}

int adm_decode_challenge(adm_challenge_t* ch, const uint8_t* base, size_t rem, size_t idx) {
    *ch = adm_challenge_t{};
    if (idx != RYX_COMMON_SIZE || rem != ADM_CHALLENGE_MSG_SIZE - RYX_COMMON_SIZE) return -1;
    const uint8_t* p = base + idx;
    memcpy(ch->cookie, p, 4);                                  // 20: cookie
    memcpy(ch->edgeMac, p + 4, 6);                             // 24: edgeMac
    ch->stamp = u64_at(p + 10);                                // 30: stamp
    memcpy(ch->sn_key.data(), p + 18, ADM_KEY_SIZE);           // 38: sn_key
    memcpy(ch->challenge.data(), p + 50, ADM_CHALLENGE_SIZE);  // 70: challenge
    return 0;
}

int adm_encode_proof(uint8_t* out, size_t cap, const ryx_common_t* cmn, const adm_proof_t* p, EVP_PKEY* s_key,
                     std::span<const uint8_t, 32> s_pub, std::span<const uint8_t, 32> sn_key) {
    const bool with_sock = (p->flags & RYX_BODY_FLAG_LOCAL_SOCK) != 0;
    const size_t sock_len = !with_sock ? 0 : p->local_sock.family == AF_RYX_INET6 ? 20 : 8;
    // Settles the whole length before the first write, since the encode calls below aren't given
    // cap. A 300-byte certificate with an IPv6 socket needs 68 + 300 + 20 + 32 = 420 bytes.
    if (p->cert.size() > CERT_MAX_SIZE || ADM_PROOF_FIXED + p->cert.size() + sock_len + ADM_TAG_SIZE > cap) return -1;
    if (with_sock && p->local_sock.family != AF_RYX_INET && p->local_sock.family != AF_RYX_INET6) return -1;
    size_t idx = 0;
    encode_common(out, idx, cmn);
    encode_uint16(out, idx, p->flags);                                          // 20: flags
    encode_uint16(out, idx, p->reg_interval);                                   // 22: reg_interval
    encode_buf(out, idx, p->cookie, 4);                                         // 24: cookie
    encode_mac(out, idx, p->edgeMac);                                           // 28: edgeMac
    put_u64(out, idx, p->stamp);                                                // 34: stamp
    encode_buf(out, idx, p->challenge.data(), p->challenge.size());             // 42: challenge
    put_u64(out, idx, p->blocklist_serial);                                     // 58: blocklist_serial
    encode_uint16(out, idx, static_cast<uint16_t>(p->cert.size()));             // 66: cert_len
    encode_buf(out, idx, p->cert.data(), p->cert.size());                       // 68: cert
    if (with_sock) encode_sock(out, idx, &p->local_sock);                       // 68+n: local_sock
    uint8_t tag[ADM_TAG_SIZE];
    // The tag covers out[0, idx), so it must be made after the last field is written and before
    // the tag itself is appended. On failure out holds an untagged proof, and only the -1 says so.
    if (!make_tag(s_key, sn_key, sn_key, s_pub, std::span<const uint8_t>(out, idx), tag)) return -1;
    encode_buf(out, idx, tag, sizeof(tag));                                     // end - 32: tag
    return static_cast<int>(idx);
}

int adm_decode_proof(adm_proof_t* p, const uint8_t* base, size_t len) {
    *p = adm_proof_t{};
    // 100 bytes is the least a proof can be: 68 fixed and 32 of tag. With that settled, the reads
    // up to the certificate stay inside the datagram, which is why their results go unchecked.
    if (len < ADM_PROOF_FIXED + ADM_TAG_SIZE) return -1;
    size_t rem = len - RYX_COMMON_SIZE, idx = RYX_COMMON_SIZE;
    decode_uint16(&p->flags, base, rem, idx);                                   // 20: flags
    decode_uint16(&p->reg_interval, base, rem, idx);                            // 22: reg_interval
    decode_buf(p->cookie, 4, base, rem, idx);                                   // 24: cookie
    decode_mac(p->edgeMac, base, rem, idx);                                     // 28: edgeMac
    p->stamp = u64_at(base + idx);                                              // 34: stamp
    idx += 8;
    rem -= 8;
    decode_buf(p->challenge.data(), p->challenge.size(), base, rem, idx);       // 42: challenge
    p->blocklist_serial = u64_at(base + idx);                                   // 58: blocklist_serial
    idx += 8;
    rem -= 8;
    uint16_t cert_len = 0;
    decode_uint16(&cert_len, base, rem, idx);                                   // 66: cert_len
    // What follows the certificate must be exactly the socket (when flagged) and the tag.
    if (cert_len > CERT_MAX_SIZE || rem < size_t(cert_len) + ADM_TAG_SIZE) return -1;
    p->cert = std::span<const uint8_t>(base + idx, cert_len);                   // 68: cert
    idx += cert_len;
    rem -= cert_len;
    if (p->flags & RYX_BODY_FLAG_LOCAL_SOCK) {
        // The family byte is looked at only once rem shows there is something there besides the
        // tag. rem must then be exactly 40 for IPv4 or 52 for IPv6, so the flag, the family and
        // the length have to agree.
        if (rem < ADM_TAG_SIZE + 2 || rem != ADM_TAG_SIZE + sock_wire_size(base + idx)) return -1;
        decode_sock(&p->local_sock, base, rem, idx);                            // 68+n: local_sock
    }
    if (rem != ADM_TAG_SIZE) return -1;
    // Set only after the layout has passed, so a refused proof keeps an empty signed_part, which
    // adm_proof_tag_ok turns down.
    p->signed_part = std::span<const uint8_t>(base, idx);
    memcpy(p->tag.data(), base + idx, ADM_TAG_SIZE);                            // end - 32: tag
    return 0;
}

bool adm_proof_tag_ok(const adm_proof_t* p, EVP_PKEY* sn_key, std::span<const uint8_t, 32> sn_pub,
                      std::span<const uint8_t, 32> edge_pub) {
    uint8_t want[ADM_TAG_SIZE];
    if (p->signed_part.empty() || !make_tag(sn_key, edge_pub, sn_pub, edge_pub, p->signed_part, want)) return false;
    // CRYPTO_memcmp takes the same time wherever the first difference lies, so timing doesn't tell
    // a sender how much of a guessed tag was right.
    return CRYPTO_memcmp(want, p->tag.data(), ADM_TAG_SIZE) == 0;
}

int adm_encode_peer_cert(uint8_t* base, size_t& idx, const ryx_common_t* cmn, const uint8_t* mac, const cert_fp_t& fp) {
    int n = encode_common(base, idx, cmn);
    n += encode_mac(base, idx, mac);                       // 20: mac
    n += encode_buf(base, idx, fp.data(), fp.size());      // 26: fingerprint
    return n;
}

int adm_decode_peer_cert(uint8_t* mac, cert_fp_t& fp, const uint8_t* base, size_t rem, size_t idx) {
    if (idx != RYX_COMMON_SIZE || rem != ADM_PEER_CERT_MSG_SIZE - RYX_COMMON_SIZE) return -1;
    memcpy(mac, base + idx, 6);                            // 20: mac
    memcpy(fp.data(), base + idx + 6, fp.size());          // 26: fingerprint
    return 0;
}

int adm_encode_blocklist(uint8_t* base, size_t cap, size_t& idx, const ryx_common_t* cmn,
                         std::span<const uint8_t> blocklist) {
    if (RYX_COMMON_SIZE + blocklist.size() > cap) return -1;
    encode_common(base, idx, cmn);
    encode_buf(base, idx, blocklist.data(), blocklist.size());   // 20: blocklist
    return static_cast<int>(idx);
}

namespace {

// The size of every part but the last, for a cut a receiver takes: 0 for any other.
size_t part_size(uint32_t total, uint16_t count) {
    if (count == 0 || total < ADM_BLOCKLIST_MIN || total > ADM_BLOCKLIST_WIRE_MAX) return 0;
    // Rounds up: 3,324 bytes in 4 parts gives 831, and 32,124 in 32 gives 1,004.
    const size_t size = (size_t(total) + count - 1) / count;
    // Rejects a cut whose last part would be empty. 3,324 bytes in 1,000 parts rounds up to 4
    // each, and 999 * 4 = 3,996 already passes the end.
    return (size_t(count) - 1) * size < total ? size : 0;
}

// Needs a size that part_size accepted, or the subtraction could wrap. With 32,124 bytes in 32
// parts the last holds 32,124 - 31 * 1,004 = 1,000.
size_t part_len(uint32_t total, uint16_t count, uint16_t index, size_t size) {
    return index + 1 < count ? size : total - (size_t(count) - 1) * size;
}

}  // namespace

int adm_encode_blocklist_part(uint8_t* out, size_t cap, const ryx_common_t* cmn, std::span<const uint8_t> list,
                              uint64_t serial, uint16_t index, uint16_t count) {
    const size_t size = list.size() <= UINT32_MAX ? part_size(static_cast<uint32_t>(list.size()), count) : 0;
    if (size == 0 || index >= count) return -1;
    const size_t n = part_len(static_cast<uint32_t>(list.size()), count, index, size);
    if (ADM_PART_HEAD + n > cap) return -1;
    size_t idx = 0;
    encode_common(out, idx, cmn);
    put_u64(out, idx, serial);                                              // 20: serial
    encode_uint32(out, idx, static_cast<uint32_t>(list.size()));            // 28: total
    encode_uint32(out, idx, 0);                                             // 32: reserved
    encode_uint16(out, idx, index);                                         // 36: index
    encode_uint16(out, idx, count);                                         // 38: count
    encode_buf(out, idx, list.data() + size_t(index) * size, n);            // 40: part
    return static_cast<int>(idx);
}

adm_part_verdict adm_assembly_take(adm_assembly_t& a, const uint8_t* msg, size_t len, uint64_t held_serial,
                                   std::vector<uint8_t>& whole) {
    if (len <= ADM_PART_HEAD) return adm_part_verdict::refused;
    const uint8_t* p = msg + RYX_COMMON_SIZE;
    const uint64_t serial = u64_at(p);
    const uint32_t total = uint32_t(p[8]) << 24 | uint32_t(p[9]) << 16 | uint32_t(p[10]) << 8 | p[11];
    const uint16_t index = static_cast<uint16_t>(p[16] << 8 | p[17]);
    const uint16_t count = static_cast<uint16_t>(p[18] << 8 | p[19]);
    const size_t size = part_size(total, count);
    // Ties the part's length to its own header. Once this passes, index * size plus the payload
    // can't run past total, which is what the memcpy below relies on.
    if (size == 0 || index >= count || p[12] != 0 || p[13] != 0 || p[14] != 0 || p[15] != 0 ||
        len - ADM_PART_HEAD != part_len(total, count, index, size))
        return adm_part_verdict::refused;
    // Comes after the layout checks and before any change to a, so an old part can't disturb the
    // list being gathered. An empty assembly has serial 0, leaving held_serial as the only bar.
    if (serial <= held_serial || serial < a.serial) return adm_part_verdict::stale;
    // Drops whatever was gathered under the previous serial or cut. part_size has already capped
    // total at 1 MiB, so the allocation is bounded.
    if (serial != a.serial || total != a.total || count != a.count) {
        a = adm_assembly_t{serial, total, count, 0, std::vector<uint8_t>(total), std::vector<bool>(count)};
    }
    // The first copy wins; without this test a repeat would raise have and finish the list with a
    // hole in it.
    if (a.got[index]) return adm_part_verdict::duplicate;
    memcpy(a.bytes.data() + size_t(index) * size, msg + ADM_PART_HEAD, len - ADM_PART_HEAD);
    a.got[index] = true;
    if (++a.have < a.count) return adm_part_verdict::taken;
    // The assembly is reset before the serial is compared, so it is empty again whether the list
    // is returned or refused, and its parts can be sent anew.
    whole = std::move(a.bytes);
    a = adm_assembly_t{};
    // The list names its own serial at byte 40: one that differs from the parts' is not this list.
    if (whole.size() < 48 || u64_at(whole.data() + 40) != serial) {
        whole.clear();
        return adm_part_verdict::refused;
    }
    return adm_part_verdict::complete;
}
