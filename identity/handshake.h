// The handshake messages members exchange: Noise IX with the certificate as payload, wrapped
// with the session indexes and two MACs (mac1 keyed from the CA's public key, so junk is dropped
// before any Diffie-Hellman; mac2 keyed by a cookie bound to the source address, asked for under
// load), and the cookie reply. Layouts are in ryx-identity(5). Nothing here logs or keeps
// sessions; the caller owns the indexes, the clock and the decision that it is under load.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "identity/cert.h"
#include "identity/noise.h"

constexpr uint8_t HS_MSG_INITIATION = 1;
constexpr uint8_t HS_MSG_RESPONSE = 2;
constexpr uint8_t HS_MSG_COOKIE = 3;
constexpr uint8_t HS_MSG_DATA = 4;

constexpr size_t HS_MAC_SIZE = 16;
constexpr size_t HS_INIT_HEADER = 8;        // type, AEAD, reserved, sender index
constexpr size_t HS_RESP_HEADER = 12;       // ... and the receiver index
constexpr size_t HS_COOKIE_SIZE = 52;
constexpr size_t HS_DATA_HEADER = 16;       // type, reserved, receiver index, counter
constexpr size_t HS_DATA_OVERHEAD = HS_DATA_HEADER + NOISE_TAG_SIZE;
constexpr size_t HS_MSG_MAX = HS_RESP_HEADER + 96 + CERT_MAX_SIZE + 2 * HS_MAC_SIZE;
constexpr char HS_PROLOGUE[] = "ryx identity v1";   // its 15 bytes, no NUL
constexpr uint64_t HS_COOKIE_SECRET_LIFE = 120;     // seconds a cookie secret is used

using hs_mac_t = std::array<uint8_t, HS_MAC_SIZE>;

// What a member loads once: its key pair and certificate, the CA, the blocklist, the keys of
// mac1 and of the cookie reply, and the responder's cookie secret.
struct identity_t {
    noise_aead_t aead;
    EVP_PKEY* s_key;                  // owned; the private key lives only in it, never formatted
    std::array<uint8_t, 32> s_pub;
    std::vector<uint8_t> cert_der;
    cert_fp_t own_fp;
    cert_t cert;
    cert_t ca;
    cert_fp_t ca_fp;
    blocklist_t blocklist;            // serial 0 and empty until one is loaded
    std::array<uint8_t, 32> mac1_key;
    std::array<uint8_t, 32> cookie_key;
    std::array<uint8_t, 32> cookie_secret;
    uint64_t cookie_secret_born;
    mutable cert_sig_cache_t sig_cache;   // the handshakes' thread alone
    identity_t() = default;
    identity_t(const identity_t&) = delete;
    identity_t& operator=(const identity_t&) = delete;
    ~identity_t();
};

// Checks that cert_der is a CA-signed certificate of the CA's community naming the public key of
// s_priv, then fills id. -1 with a reason in *why.
[[nodiscard]] int identity_setup(identity_t& id, noise_aead_t aead, std::span<const uint8_t, 32> s_priv,
                                 std::span<const uint8_t> cert_der, std::span<const uint8_t> ca_der, uint64_t now,
                                 const char** why);

// The peer a complete handshake names, and the pair of transport keys for it.
struct hs_result_t {
    cert_t cert;
    cert_fp_t fp;
    uint32_t remote_index;
    noise_cipher_t send, recv;
};

// Initiator: message one into out (cookie: the last cookie the responder sent, or null).
int hs_write_initiation(const identity_t& id, noise_hs_t& hs, uint32_t local_index, const hs_mac_t* cookie,
                        uint8_t* out, size_t cap);

enum class hs_macs_t { ok, drop, need_cookie };
// The cheap checks of an initiation or response, before any Diffie-Hellman: its size and type,
// mac1 and, under load, mac2 for the cookie of src (the sender's address, as the caller encodes it).
hs_macs_t hs_check_macs(identity_t& id, std::span<const uint8_t> msg, std::span<const uint8_t> src, bool under_load,
                        uint64_t now);
// The cookie reply to msg from src; always HS_COOKIE_SIZE bytes.
int hs_write_cookie(identity_t& id, std::span<const uint8_t> msg, std::span<const uint8_t> src, uint64_t now,
                    uint8_t* out);
// Initiator: takes the cookie from a reply to the initiation it sent last (init_msg). -1 when
// it does not open.
int hs_read_cookie(const identity_t& id, std::span<const uint8_t> reply, std::span<const uint8_t> init_msg,
                   hs_mac_t& cookie);

// Responder: reads message one (its MACs already checked), checks the certificate it carries,
// writes message two into out and fills res. The verdict of a refused certificate goes to *why.
int hs_respond(const identity_t& id, std::span<const uint8_t> msg, uint32_t local_index, uint64_t now,
               uint8_t* out, size_t cap, hs_result_t& res, cert_verdict* why);
// Initiator: reads message two for the handshake hs and fills res.
int hs_complete(const identity_t& id, noise_hs_t& hs, std::span<const uint8_t> msg, uint64_t now, hs_result_t& res,
                cert_verdict* why);

// Seals mac1 and mac2 (zero without a cookie) into the last 32 bytes of a message of len bytes.
int hs_seal_macs(const identity_t& id, uint8_t* msg, size_t len, const hs_mac_t* cookie);

// The receiver index of any message but an initiation; 0 when too short.
uint32_t hs_receiver_index(std::span<const uint8_t> msg);

// A data message: receiver index, counter, the frame sealed under the session's key with ad.
int hs_seal_data(const noise_cipher_t& k, uint32_t remote_index, uint64_t counter, std::span<const uint8_t> ad,
                 std::span<const uint8_t> frame, uint8_t* out, size_t cap);
// Opens a data message; the counter it carries goes to *counter. No state changes.
int hs_open_data(const noise_cipher_t& k, std::span<const uint8_t> msg, std::span<const uint8_t> ad, uint8_t* out,
                 size_t cap, uint64_t* counter);
