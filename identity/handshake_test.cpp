// The handshake between two members: both AEADs, the certificate checks each side makes, the
// cheap MAC checks before any Diffie-Hellman, the cookie round under load, and data messages.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "identity/handshake.h"
#include "identity/identity_test_util.h"

namespace {

using namespace identity_test;

constexpr uint64_t NOW = 1000;
const std::vector<uint8_t> SRC_A = {4, 0x1f, 0x90, 127, 0, 0, 1};
const std::vector<uint8_t> SRC_B = {4, 0x1f, 0x91, 127, 0, 0, 1};

struct pair_run_t {
    int respond_rc = -1, complete_rc = -1;
    cert_verdict respond_why = cert_verdict::ok, complete_why = cert_verdict::ok;
    hs_result_t at_resp{}, at_init{};
};

// One handshake from a to b; mutate (may be null) changes the initiation before b reads it.
pair_run_t run_pair(identity_t& a, identity_t& b, void (*mutate)(std::vector<uint8_t>&, const identity_t&) = nullptr) {
    pair_run_t r;
    noise_hs_t hs{};
    std::vector<uint8_t> m1(HS_MSG_MAX), m2(HS_MSG_MAX);
    const int n1 = hs_write_initiation(a, hs, 0x11111111, nullptr, m1.data(), m1.size());
    EXPECT_GT(n1, 0);
    m1.resize(size_t(n1));
    if (mutate != nullptr) mutate(m1, a);
    if (hs_check_macs(b, m1, SRC_A, false, NOW) != hs_macs_t::ok) return r;
    const int n2 = hs_respond(b, m1, 0x22222222, NOW, m2.data(), m2.size(), r.at_resp, &r.respond_why);
    r.respond_rc = n2 < 0 ? -1 : 0;
    if (n2 < 0) return r;
    m2.resize(size_t(n2));
    if (hs_check_macs(a, m2, SRC_B, false, NOW) != hs_macs_t::ok) return r;
    EXPECT_EQ(hs_receiver_index(m2), 0x11111111u);
    r.complete_rc = hs_complete(a, hs, m2, NOW, r.at_init, &r.complete_why);
    return r;
}

TEST(Handshake, BothAeadsAgreeOnKeysAndNameEachOther) {
    for (noise_aead_t aead : {noise_aead_t::chachapoly, noise_aead_t::aesgcm}) {
        const auto ca = make_ca("lab");
        const auto ma = make_member(ca, 1), mb = make_member(ca, 2);
        auto a = make_identity(ca, ma, aead), b = make_identity(ca, mb, aead);
        const auto r = run_pair(*a, *b);
        ASSERT_EQ(r.respond_rc, 0);
        ASSERT_EQ(r.complete_rc, 0);
        EXPECT_EQ(r.at_resp.remote_index, 0x11111111u);
        EXPECT_EQ(r.at_init.remote_index, 0x22222222u);
        EXPECT_EQ(r.at_resp.fp, ma.fp);
        EXPECT_EQ(r.at_init.fp, mb.fp);
        EXPECT_EQ(r.at_init.cert.name, "member 2");
        EXPECT_EQ(r.at_init.send.key, r.at_resp.recv.key);
        EXPECT_EQ(r.at_init.recv.key, r.at_resp.send.key);
        EXPECT_NE(r.at_init.send.key, r.at_init.recv.key);

        // Data both ways, with the PACKET's clear parts as associated data.
        const std::vector<uint8_t> ad = {1, 2, 3}, frame = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0};
        std::vector<uint8_t> msg(frame.size() + HS_DATA_OVERHEAD), out(frame.size());
        ASSERT_EQ(hs_seal_data(r.at_init.send, r.at_init.remote_index, 42, ad, frame, msg.data(), msg.size()),
                  int(msg.size()));
        EXPECT_EQ(hs_receiver_index(msg), 0x22222222u);
        uint64_t counter = 0;
        ASSERT_EQ(hs_open_data(r.at_resp.recv, msg, ad, out.data(), out.size(), &counter), int(frame.size()));
        EXPECT_EQ(counter, 42u);
        EXPECT_EQ(out, frame);
        EXPECT_EQ(hs_open_data(r.at_resp.recv, msg, {ad.data(), 2}, out.data(), out.size(), &counter), -1);
        EXPECT_EQ(hs_open_data(r.at_init.recv, msg, ad, out.data(), out.size(), &counter), -1);   // wrong direction
        for (size_t i = 0; i < msg.size(); ++i) {
            auto t = msg;
            t[i] ^= 0x01;
            EXPECT_EQ(hs_open_data(r.at_resp.recv, t, ad, out.data(), out.size(), &counter), -1) << i;
        }
        for (size_t len = 0; len < msg.size(); ++len) {
            auto buf = std::make_unique<uint8_t[]>(len ? len : 1);
            memcpy(buf.get(), msg.data(), len);
            EXPECT_EQ(hs_open_data(r.at_resp.recv, {buf.get(), len}, ad, out.data(), out.size(), &counter), -1);
        }
    }
}

// What each side refuses, and which check refuses it.
TEST(Handshake, CertificateRulesOnBothSides) {
    const auto ca = make_ca("lab");
    const auto other_ca = make_ca("lab");
    const auto ma = make_member(ca, 1), mb = make_member(ca, 2);
    const auto m_expired = make_member(ca, 3, 1, NOW - 1);
    const auto m_later = make_member(ca, 4, NOW + 1);
    const auto m_foreign = make_member(other_ca, 5);
    auto b = make_identity(ca, mb);

    {   // Valid at set-up, expired by the handshake.
        auto x = make_identity(ca, m_expired, noise_aead_t::chachapoly, 100);
        const auto r = run_pair(*x, *b);
        EXPECT_EQ(r.respond_rc, -1);
        EXPECT_EQ(r.respond_why, cert_verdict::expired);
    }
    {
        auto x = make_identity(ca, m_later, noise_aead_t::chachapoly, NOW + 5);
        const auto r = run_pair(*x, *b);
        EXPECT_EQ(r.respond_why, cert_verdict::not_yet_valid);
    }
    {   // Another CA's member: its mac1 key is another, so it is dropped before any DH.
        auto x = make_identity(other_ca, m_foreign);
        const auto r = run_pair(*x, *b);
        EXPECT_EQ(r.respond_rc, -1);
        EXPECT_EQ(r.respond_why, cert_verdict::ok);   // hs_respond never ran
    }
    {   // AEAD mismatch: dropped by the cheap checks.
        auto x = make_identity(ca, ma, noise_aead_t::aesgcm);
        EXPECT_EQ(run_pair(*x, *b).respond_rc, -1);
    }
    {   // Revoked at the responder; and the initiator refuses a revoked responder.
        auto a = make_identity(ca, ma);
        auto b2 = make_identity(ca, mb);
        b2->blocklist = blocklist_t{ca.fp, 1, NOW, {ma.fp}};
        EXPECT_EQ(run_pair(*a, *b2).respond_why, cert_verdict::revoked);
        a->blocklist = blocklist_t{ca.fp, 1, NOW, {mb.fp}};
        const auto r = run_pair(*a, *b);
        EXPECT_EQ(r.respond_rc, 0);
        EXPECT_EQ(r.complete_rc, -1);
        EXPECT_EQ(r.complete_why, cert_verdict::revoked);
    }
    {   // A member presenting another member's certificate with its own key.
        auto thief = make_identity(ca, mb);   // mb's set-up, then the key swapped underneath
        thief->cert_der = ma.der;
        const auto r = run_pair(*thief, *b);
        EXPECT_EQ(r.respond_rc, -1);
        EXPECT_EQ(r.respond_why, cert_verdict::bad_signature);
    }
}

// A member who knows the mac1 key (every member does) changes a byte of the Noise part and
// re-seals the MACs: either the responder refuses it or the initiator cannot complete.
TEST(Handshake, ChangedInitiationNeverCompletes) {
    const auto ca = make_ca("lab");
    const auto ma = make_member(ca, 1), mb = make_member(ca, 2);
    auto a = make_identity(ca, ma), b = make_identity(ca, mb);
    noise_hs_t probe{};
    std::vector<uint8_t> m1(HS_MSG_MAX);
    const size_t n1 = size_t(hs_write_initiation(*a, probe, 1, nullptr, m1.data(), m1.size()));
    for (size_t i = HS_INIT_HEADER; i < n1 - 2 * HS_MAC_SIZE; i += 7) {
        static size_t at;
        at = i;
        const auto r = run_pair(*a, *b, [](std::vector<uint8_t>& m, const identity_t& id) {
            m[at] ^= 0x04;
            ASSERT_EQ(hs_seal_macs(id, m.data(), m.size(), nullptr), 0);
        });
        EXPECT_TRUE(r.respond_rc != 0 || r.complete_rc != 0) << "byte " << i;
    }
    // Without re-sealing, any changed byte up to mac1's end fails mac1 and costs no DH (mac2 counts
    // only under load).
    for (size_t i = 0; i < n1 - HS_MAC_SIZE; ++i) {
        auto t = std::vector<uint8_t>(m1.begin(), m1.begin() + long(n1));
        t[i] ^= 0x80;
        EXPECT_EQ(hs_check_macs(*b, t, SRC_A, false, NOW), hs_macs_t::drop) << i;
    }
    for (size_t len = 0; len < n1; ++len) {
        auto buf = std::make_unique<uint8_t[]>(len ? len : 1);
        memcpy(buf.get(), m1.data(), len);
        EXPECT_EQ(hs_check_macs(*b, {buf.get(), len}, SRC_A, false, NOW), hs_macs_t::drop) << len;
        hs_result_t res;
        cert_verdict why;
        std::vector<uint8_t> out(HS_MSG_MAX);
        EXPECT_EQ(hs_respond(*b, {buf.get(), len}, 2, NOW, out.data(), out.size(), res, &why), -1) << len;
    }
}

TEST(Handshake, UnderLoadOnlyARetryWithTheCookieOfItsAddressIsTaken) {
    const auto ca = make_ca("lab");
    const auto ma = make_member(ca, 1), mb = make_member(ca, 2);
    auto a = make_identity(ca, ma), b = make_identity(ca, mb);
    noise_hs_t hs{};
    std::vector<uint8_t> m1(HS_MSG_MAX);
    m1.resize(size_t(hs_write_initiation(*a, hs, 7, nullptr, m1.data(), m1.size())));
    EXPECT_EQ(hs_check_macs(*b, m1, SRC_A, false, NOW), hs_macs_t::ok);
    ASSERT_EQ(hs_check_macs(*b, m1, SRC_A, true, NOW), hs_macs_t::need_cookie);

    uint8_t reply[HS_COOKIE_SIZE];
    ASSERT_EQ(hs_write_cookie(*b, m1, SRC_A, NOW, reply), int(HS_COOKIE_SIZE));
    EXPECT_EQ(hs_receiver_index({reply, sizeof reply}), 7u);
    hs_mac_t cookie{};
    ASSERT_EQ(hs_read_cookie(*a, {reply, sizeof reply}, m1, cookie), 0);
    for (size_t i = 0; i < sizeof reply; ++i) {   // a changed reply gives no cookie
        uint8_t t[HS_COOKIE_SIZE];
        memcpy(t, reply, sizeof t);
        t[i] ^= 0x02;
        hs_mac_t c2{};
        EXPECT_EQ(hs_read_cookie(*a, {t, sizeof t}, m1, c2), -1) << i;
    }

    noise_hs_t hs2{};
    std::vector<uint8_t> retry(HS_MSG_MAX);
    retry.resize(size_t(hs_write_initiation(*a, hs2, 7, &cookie, retry.data(), retry.size())));
    EXPECT_EQ(hs_check_macs(*b, retry, SRC_A, true, NOW), hs_macs_t::ok);
    EXPECT_EQ(hs_check_macs(*b, retry, SRC_B, true, NOW), hs_macs_t::need_cookie);   // another address
    // The secret turns over: the old cookie is no longer good.
    EXPECT_EQ(hs_check_macs(*b, retry, SRC_A, true, NOW + HS_COOKIE_SECRET_LIFE), hs_macs_t::need_cookie);
}

}  // namespace
