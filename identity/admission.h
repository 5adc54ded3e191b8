// Admission to a community with a CA: the supernode answers a REGISTER_SUPER with a challenge,
// and the edge proves it holds the X25519 key its certificate names by a MAC keyed from a
// Diffie-Hellman between that key and the supernode's. Also the two messages a supernode sends
// only to edges admitted that way: a peer's certificate fingerprint and the CA's blocklist.
// Byte work and libcrypto only: nothing here logs, keeps state or reads the clock. The layouts
// are in ryx-identity(5); integers are big-endian, offsets count from the start of the datagram.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <openssl/evp.h>

#include "identity/admission_wire.h"
#include "identity/cert.h"
#include "wire/codec.h"

constexpr size_t ADM_KEY_SIZE = 32;
constexpr size_t ADM_CHALLENGE_SIZE = 16;
constexpr size_t ADM_TAG_SIZE = 32;
constexpr char ADM_LABEL[] = "ryx admission v1";   // its 16 bytes, no NUL: the HKDF salt

// REGISTER_CHALLENGE (25), 86 bytes:
//   20 cookie(4)  24 edgeMac(6)  30 stamp(8)  38 sn_key(32)  70 challenge(16)
// The cookie and MAC are the REGISTER_SUPER's. Stamp and challenge are the supernode's own and
// opaque to the edge, which copies them into its proof.
constexpr size_t ADM_CHALLENGE_MSG_SIZE = 86;
struct adm_challenge_t {
    uint8_t cookie[4];
    macaddr_t edgeMac;
    uint64_t stamp;
    std::array<uint8_t, ADM_KEY_SIZE> sn_key;
    std::array<uint8_t, ADM_CHALLENGE_SIZE> challenge;
};

// REGISTER_PROOF (26):
//   20 flags(2)  22 reg_interval(2)  24 cookie(4)  28 edgeMac(6)  34 stamp(8)  42 challenge(16)
//   58 blocklist_serial(8)  66 cert_len(2)  68 cert(cert_len)  68+n local_sock (only with flags
//   bit 0: 8 or 20 bytes, as in REGISTER_SUPER)  then tag(32), the last 32 bytes.
// tag = HMAC-SHA256(K, every byte of the datagram before it), K = HKDF-SHA256(salt ADM_LABEL,
// IKM X25519(edge key, sn_key), info sn_key || edge public key), 32 bytes.
constexpr size_t ADM_PROOF_FIXED = 68;
struct adm_proof_t {
    uint16_t flags;
    uint16_t reg_interval;
    uint8_t cookie[4];
    macaddr_t edgeMac;
    uint64_t stamp;
    std::array<uint8_t, ADM_CHALLENGE_SIZE> challenge;
    uint64_t blocklist_serial;   // of the newest list the edge holds; 0 for none
    std::span<const uint8_t> cert;   // into the datagram decoded
    ryx_sock_t local_sock;
    std::span<const uint8_t> signed_part;   // every byte before the tag
    std::array<uint8_t, ADM_TAG_SIZE> tag;
};

// Flags bit 1 of a proof: the edge takes a blocklist in BLOCKLIST_PARTs. An edge without it is
// only ever sent a list that fits one BLOCKLIST.
constexpr uint16_t ADM_PROOF_FLAG_PARTS = 0x0002;

// PEER_CERT (27), 58 bytes:  20 mac(6)  26 fingerprint(32)
constexpr size_t ADM_PEER_CERT_MSG_SIZE = 58;
// BLOCKLIST (28):  20 the CA's signed blocklist, to the end of the datagram.
// BLOCKLIST_PART (29), for a list too large for that:
//   20 serial(8)  28 total(4)  32 reserved(4, zero)  36 index(2)  38 count(2)  40 part, to the end
//   of the datagram
// The list's total bytes are cut into count parts of size = ceil(total / count) bytes, the last
// taking what remains (at least one byte); part index holds bytes index * size onwards.
constexpr size_t ADM_PART_HEAD = 40;
constexpr size_t ADM_PART_MAX = 1024;                 // list bytes a supernode puts in one part
constexpr size_t ADM_BLOCKLIST_MIN = 124;             // an empty list: its fixed part and signature
constexpr size_t ADM_BLOCKLIST_WIRE_MAX = 1u << 20;   // the largest list sent, or taken, in parts

int adm_encode_challenge(uint8_t* base, size_t& idx, const ryx_common_t* cmn, const adm_challenge_t* ch);
// Body only, after decode_common. -1 unless exactly the 66 body bytes are there.
[[nodiscard]] int adm_decode_challenge(adm_challenge_t* ch, const uint8_t* base, size_t rem, size_t idx);

// The whole proof into out (cap bytes), tag included: its length, or -1 when it does not fit or
// the DH fails. s_key is the edge's key object, s_pub its public key.
[[nodiscard]] int adm_encode_proof(uint8_t* out, size_t cap, const ryx_common_t* cmn, const adm_proof_t* p,
                                   EVP_PKEY* s_key, std::span<const uint8_t, 32> s_pub,
                                   std::span<const uint8_t, 32> sn_key);
// Layout only (the tag is not checked): 0, or -1 on anything short, long or odd. p's spans point
// into base.
[[nodiscard]] int adm_decode_proof(adm_proof_t* p, const uint8_t* base, size_t len);
// Whether p's tag was made with the private key of edge_pub for the supernode key sn_key.
bool adm_proof_tag_ok(const adm_proof_t* p, EVP_PKEY* sn_key, std::span<const uint8_t, 32> sn_pub,
                      std::span<const uint8_t, 32> edge_pub);

int adm_encode_peer_cert(uint8_t* base, size_t& idx, const ryx_common_t* cmn, const uint8_t* mac,
                         const cert_fp_t& fp);
[[nodiscard]] int adm_decode_peer_cert(uint8_t* mac, cert_fp_t& fp, const uint8_t* base, size_t rem, size_t idx);
// -1 when the list does not fit in cap.
[[nodiscard]] int adm_encode_blocklist(uint8_t* base, size_t cap, size_t& idx, const ryx_common_t* cmn,
                                       std::span<const uint8_t> blocklist);

// How many parts a supernode cuts a list of total bytes into.
constexpr uint16_t adm_blocklist_parts(size_t total) { return static_cast<uint16_t>((total + ADM_PART_MAX - 1) / ADM_PART_MAX); }
// Part index of count of the list (signed bytes, serial its serial) into out: the datagram's
// length, or -1 when it does not fit in cap or the cut is not one a receiver would take.
[[nodiscard]] int adm_encode_blocklist_part(uint8_t* out, size_t cap, const ryx_common_t* cmn,
                                            std::span<const uint8_t> list, uint64_t serial, uint16_t index,
                                            uint16_t count);

// An edge's list in the making, from the parts of one serial and one cut. Parts come in any
// order; a copy of one already held is ignored; a part of a newer serial (or another cut of the
// same) starts the list afresh; a part of an older serial, or of a serial no newer than the list
// the edge holds, is ignored. The signature is the taker's to check, over the whole list.
struct adm_assembly_t {
    uint64_t serial = 0;
    uint32_t total = 0;
    uint16_t count = 0;
    uint16_t have = 0;
    std::vector<uint8_t> bytes;
    std::vector<bool> got;
};
enum class adm_part_verdict { refused, stale, duplicate, taken, complete };
// One BLOCKLIST_PART datagram (len bytes, common header included). complete: the list whole in
// `whole`, and the assembly empty again.
adm_part_verdict adm_assembly_take(adm_assembly_t& a, const uint8_t* msg, size_t len, uint64_t held_serial,
                                   std::vector<uint8_t>& whole);
