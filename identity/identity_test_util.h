// Test fixtures for identities: a community CA and members it certifies, made fresh per test.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "identity/cert.h"
#include "identity/handshake.h"

namespace identity_test {

struct ca_t {
    std::array<uint8_t, 32> seed{};
    cert_t cert{};
    std::vector<uint8_t> der;
    cert_fp_t fp{};
};

inline ca_t make_ca(const std::string& community) {
    ca_t ca;
    EXPECT_EQ(identity_keygen_ed25519(ca.seed, ca.cert.key), 0);
    ca.cert.kind = CERT_KIND_CA;
    ca.cert.community = community;
    ca.cert.name = "CA";
    ca.cert.not_before = 1;
    ca.cert.not_after = 4000000000;
    EXPECT_EQ(cert_sign(ca.cert, ca.seed, ca.der), 0);
    cert_t back;
    EXPECT_EQ(cert_check_ca(ca.der, back, ca.fp), cert_verdict::ok);
    return ca;
}

struct member_t {
    std::array<uint8_t, 32> priv{};
    cert_t cert{};
    std::vector<uint8_t> der;
    cert_fp_t fp{};
};

// A member of ca's community with one MAC, valid for [from, until]; key: another member's key
// pair to certify instead of a fresh one.
inline member_t make_member(const ca_t& ca, uint8_t mac_last, uint64_t from = 1, uint64_t until = 4000000000,
                            const member_t* key = nullptr) {
    member_t m;
    if (key != nullptr) {
        m.priv = key->priv;
        m.cert.key = key->cert.key;
    } else {
        EXPECT_EQ(identity_keygen_x25519(m.priv, m.cert.key), 0);
    }
    m.cert.kind = CERT_KIND_EDGE;
    m.cert.issuer = ca.fp;
    m.cert.community = ca.cert.community;
    m.cert.name = "member " + std::to_string(mac_last);
    m.cert.macs = {cert_mac_t{2, 0, 0, 0, 0, mac_last}};
    m.cert.not_before = from;
    m.cert.not_after = until;
    EXPECT_EQ(cert_sign(m.cert, ca.seed, m.der), 0);
    cert_fingerprint(m.der, m.fp);
    return m;
}

inline std::unique_ptr<identity_t> make_identity(const ca_t& ca, const member_t& m,
                                                 noise_aead_t aead = noise_aead_t::chachapoly, uint64_t now = 1000) {
    auto id = std::make_unique<identity_t>();
    const char* why = nullptr;
    EXPECT_EQ(identity_setup(*id, aead, m.priv, m.der, ca.der, now, &why), 0) << (why ? why : "");
    return id;
}

}  // namespace identity_test
