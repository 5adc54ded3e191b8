// Member identities: the certificates a community CA signs, the CA's signed blocklist of revoked
// certificates, and the text armour of certificates, blocklists and private keys. Byte work over
// the caller's buffers plus libcrypto's Ed25519 and SHA-256; it never logs and never reads files.
// The layouts are in ryx-identity(5); every multi-byte integer is big-endian.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

constexpr size_t CERT_KEY_SIZE = 32;    // Ed25519 (CA) or X25519 (member) public key
constexpr size_t CERT_SIG_SIZE = 64;    // Ed25519
constexpr size_t CERT_FP_SIZE = 32;     // SHA-256 of the whole encoding, signature included
constexpr size_t CERT_FIXED_SIZE = 90;  // everything before the fields, their length included
constexpr size_t CERT_MAX_SIZE = 1024;  // a certificate must fit one handshake datagram
constexpr size_t CERT_COMMUNITY_MAX = 15;   // the common header's 16 bytes hold it with a NUL
constexpr size_t CERT_NAME_MAX = 64;
constexpr size_t CERT_GROUP_MAX = 64;

constexpr uint8_t CERT_KIND_CA = 1;
constexpr uint8_t CERT_KIND_EDGE = 2;
constexpr uint8_t CERT_KIND_SUPERNODE = 3;
constexpr uint8_t CERT_FLAG_BRIDGE = 1;   // the member bridges a LAN: any source MAC is its own

using cert_key_t = std::array<uint8_t, CERT_KEY_SIZE>;
using cert_fp_t = std::array<uint8_t, CERT_FP_SIZE>;
using cert_mac_t = std::array<uint8_t, 6>;

struct cert_net_t {
    uint8_t family;   // 4 or 6
    std::array<uint8_t, 16> addr;   // IPv4 in the first four bytes
    uint8_t prefix;
};

struct cert_t {
    uint8_t kind;
    uint8_t flags;
    uint64_t not_before;   // seconds since the epoch, both ends included
    uint64_t not_after;
    cert_key_t key;
    cert_fp_t issuer;      // the CA certificate's fingerprint; zero in a CA certificate
    std::string community;
    std::string name;
    std::vector<cert_mac_t> macs;
    std::vector<cert_net_t> nets;
    std::vector<std::string> groups;
    std::array<uint8_t, CERT_SIG_SIZE> signature;
};

// The fields of a certificate, without its signature; -1 when c breaks a rule of the format
// (sizes, characters, validity order).
[[nodiscard]] int cert_encode_body(const cert_t& c, std::vector<uint8_t>& out);
// Signs c's body with the CA's Ed25519 private key (its 32-byte seed) and returns the full
// encoding. A CA certificate is signed by its own key.
[[nodiscard]] int cert_sign(cert_t& c, std::span<const uint8_t, 32> ca_seed, std::vector<uint8_t>& out);
// Parses an encoding; checks the layout only, not the signature. -1 on anything malformed.
[[nodiscard]] int cert_decode(std::span<const uint8_t> in, cert_t& c);
void cert_fingerprint(std::span<const uint8_t> encoding, cert_fp_t& fp);

enum class cert_verdict : int {
    ok = 0, malformed, not_ca, bad_signature, wrong_issuer, wrong_community, wrong_kind,
    not_yet_valid, expired, revoked,
};
const char* cert_verdict_str(cert_verdict v);

struct blocklist_t;
// Full check of a member (or supernode) certificate: layout, the CA's signature, the issuer
// fingerprint, the community, the kind, the validity period at now (of both certificates) and the
// blocklist (may be null). ca is a CA certificate already accepted by cert_check_ca.
cert_verdict cert_check(std::span<const uint8_t> encoding, const cert_t& ca, const cert_fp_t& ca_fp,
                        uint8_t kind, uint64_t now, const blocklist_t* bl, cert_t* out);
// Fingerprints of certificates whose signature verified, so that a member meeting the same peer
// again (every rekey) skips the Ed25519 verification. Only the signature is remembered: the period,
// community and blocklist are checked every time. Oldest replaced first.
struct cert_sig_cache_t {
    std::array<cert_fp_t, 64> fps;
    uint32_t used;
    uint32_t next;
};
cert_verdict cert_check_cached(std::span<const uint8_t> encoding, const cert_t& ca, const cert_fp_t& ca_fp,
                               uint8_t kind, uint64_t now, const blocklist_t* bl, cert_t* out,
                               cert_sig_cache_t* cache);
// A CA certificate: its layout, its kind and its signature by its own key.
cert_verdict cert_check_ca(std::span<const uint8_t> encoding, cert_t& ca, cert_fp_t& ca_fp);
// True when the certificate lets its holder send frames from mac.
bool cert_allows_mac(const cert_t& c, std::span<const uint8_t, 6> mac);

// The CA's blocklist: fingerprints of revoked certificates. A newer serial replaces an older list.
struct blocklist_t {
    cert_fp_t issuer;
    uint64_t serial;
    uint64_t issued;
    std::vector<cert_fp_t> revoked;   // sorted, no duplicates
};
[[nodiscard]] int blocklist_sign(blocklist_t& bl, std::span<const uint8_t, 32> ca_seed, std::vector<uint8_t>& out);
// Layout, issuer and the CA's signature; -1 on any failure.
[[nodiscard]] int blocklist_decode_verified(std::span<const uint8_t> in, const cert_t& ca, const cert_fp_t& ca_fp,
                                            blocklist_t& bl);
bool blocklist_contains(const blocklist_t& bl, const cert_fp_t& fp);

// Key pairs from the system's random source. X25519 for members, Ed25519 for a CA; pub is
// derived from the private key.
[[nodiscard]] int identity_keygen_x25519(std::span<uint8_t, 32> priv, std::span<uint8_t, 32> pub);
[[nodiscard]] int identity_keygen_ed25519(std::span<uint8_t, 32> seed, std::span<uint8_t, 32> pub);
[[nodiscard]] int identity_x25519_public(std::span<const uint8_t, 32> priv, std::span<uint8_t, 32> pub);
[[nodiscard]] int identity_ed25519_public(std::span<const uint8_t, 32> seed, std::span<uint8_t, 32> pub);

// Armour: "-----BEGIN RYX <LABEL>-----", base64 in lines of 64, "-----END RYX <LABEL>-----".
constexpr char ARMOUR_CERT[] = "CERTIFICATE";
constexpr char ARMOUR_BLOCKLIST[] = "BLOCKLIST";
constexpr char ARMOUR_X25519_KEY[] = "X25519 PRIVATE KEY";
constexpr char ARMOUR_ED25519_KEY[] = "ED25519 PRIVATE KEY";
std::string armour_encode(const char* label, std::span<const uint8_t> bytes);
// The first block of that label in text; text around it is ignored. -1 when none decodes.
[[nodiscard]] int armour_decode(const char* label, const std::string& text, std::vector<uint8_t>& out);
// The first block of that label in the file at path, read whole and its text wiped afterwards: 0;
// -1 when the file cannot be read (errno says why); -2 when it holds no such block. Never logs.
[[nodiscard]] int armour_read_file(const char* path, const char* label, std::vector<uint8_t>& out);
