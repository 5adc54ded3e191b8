// Admission of certified edges through the supernode's whole receive path: challenges, proofs
// (the edge side's own encoder makes them), bindings, peer fingerprints and blocklists.
#include "supernode/sn_admission.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "host/sockets.h"
#include "identity/admission.h"
#include "identity/identity_test_util.h"
#include "supernode/sn_cluster.h"
#include "supernode/sn_test_util.h"

using namespace identity_test;

namespace {

constexpr char COMMUNITY[] = "certified";
constexpr time_t T0 = 1000000;

struct sent_view_t {
    uint8_t type;
    std::vector<uint8_t> bytes;
    ryx_sock_t dest;
};

class SnAdmission : public ::testing::Test {
public:   // the table rows below reach the fixture through a reference
    ca_t ca = make_ca(COMMUNITY);
    member_t a = make_member(ca, 0x0a);
    member_t b = make_member(ca, 0x0b);
    std::unique_ptr<identity_t> id_a = make_identity(ca, a);
    std::unique_ptr<identity_t> id_b = make_identity(ca, b);
    sn_admission_keys_t keys;
    sn_admission_t adm;
    sn_state_t sn{};
    sn_recorder_t rec;
    const ryx_sock_t at_a = v4_sock(198, 51, 100, 10, 4000);
    const ryx_sock_t at_b = v4_sock(198, 51, 100, 11, 4000);
    const ryx_sock_t at_x = v4_sock(203, 0, 113, 66, 5000);   // an outsider
    uint8_t cookie[4] = {1, 2, 3, 4};

    void SetUp() override {
        ASSERT_EQ(sn_admission_keys_init(&keys), 0);
        sn_init(&sn, T0, sn_record_send, &rec);
        adm.keys = &keys;
        adm.set = std::make_shared<const sn_ca_set_t>(set_with(nullptr));
        sn.admission = &adm;
    }
    void TearDown() override { sn_admission_keys_free(&keys); }

    sn_ca_set_t set_with(const blocklist_t* bl) {
        sn_ca_set_t set;
        sn_ca_entry_t e;
        e.community = COMMUNITY;
        e.ca = ca.cert;
        e.fp = ca.fp;
        if (bl != nullptr) {
            blocklist_t copy = *bl;
            EXPECT_EQ(blocklist_sign(copy, ca.seed, e.bl_der), 0);
            EXPECT_EQ(blocklist_decode_verified(e.bl_der, ca.cert, ca.fp, e.bl), 0);
        }
        set.cas.push_back(std::move(e));
        return set;
    }

    blocklist_t revoking(std::vector<cert_fp_t> fps, uint64_t serial) {
        blocklist_t bl;
        bl.issuer = ca.fp;
        bl.serial = serial;
        bl.issued = T0;
        bl.revoked = std::move(fps);
        std::sort(bl.revoked.begin(), bl.revoked.end());
        return bl;
    }

    static mac6 mac_of(uint8_t last) { return mac6{{2, 0, 0, 0, 0, last}}; }

    void rx(const std::vector<uint8_t>& d, const ryx_sock_t& from, time_t now) {
        sn_receive(&sn, d.data(), d.size(), &from, now);
    }

    std::optional<sent_view_t> last_to(const ryx_sock_t& to, uint8_t type) {
        for (auto it = rec.sent.rbegin(); it != rec.sent.rend(); ++it)
            if (sock_equal(&it->dest, &to) == 0 && it->bytes.size() >= RYX_COMMON_SIZE &&
                (it->bytes[3] & RYX_FLAGS_TYPE_MASK) == type)
                return sent_view_t{type, it->bytes, it->dest};
        return std::nullopt;
    }

    // The challenge the supernode answers a REGISTER_SUPER from `from` with.
    adm_challenge_t challenge(const mac6& mac, const ryx_sock_t& from, time_t now) {
        rec.sent.clear();
        rx(register_super(COMMUNITY, mac, 20, cookie), from, now);
        adm_challenge_t ch{};
        auto c = last_to(from, MSG_TYPE_REGISTER_CHALLENGE);
        EXPECT_TRUE(c.has_value());
        if (c) {
            EXPECT_EQ(adm_decode_challenge(&ch, c->bytes.data(), c->bytes.size() - RYX_COMMON_SIZE, RYX_COMMON_SIZE), 0);
        }
        return ch;
    }

    // A proof by the holder of id for mac, answering ch, showing cert_der.
    std::vector<uint8_t> proof(const identity_t& id, const std::vector<uint8_t>& cert_der, const mac6& mac,
                               const adm_challenge_t& ch, uint64_t serial = 0, uint16_t flags = 0) {
        const ryx_common_t cmn = common_header(COMMUNITY, MSG_TYPE_REGISTER_PROOF);
        adm_proof_t p{};
        p.flags = flags;
        p.reg_interval = 20;
        memcpy(p.cookie, cookie, 4);
        memcpy(p.edgeMac, mac.b, 6);
        p.stamp = ch.stamp;
        p.challenge = ch.challenge;
        p.blocklist_serial = serial;
        p.cert = cert_der;
        std::vector<uint8_t> out(2048);
        const int n = adm_encode_proof(out.data(), out.size(), &cmn, &p, id.s_key, id.s_pub, ch.sn_key);
        EXPECT_GT(n, 0);
        out.resize(n > 0 ? size_t(n) : 0);
        return out;
    }

    // Registers a at at_a by a full exchange; true when acknowledged.
    bool admit(const identity_t& id, const member_t& m, const mac6& mac, const ryx_sock_t& from, time_t now,
               uint64_t serial = 0, uint16_t flags = 0) {
        const adm_challenge_t ch = challenge(mac, from, now);
        rec.sent.clear();
        rx(proof(id, m.der, mac, ch, serial, flags), from, now);
        return last_to(from, MSG_TYPE_REGISTER_SUPER_ACK).has_value();
    }

    const sn_edge_t* entry(const mac6& mac, time_t now) { return sn_table_find(&sn.table, community16(COMMUNITY).b, mac.b, now); }
};

TEST_F(SnAdmission, PlainRegistrationEarnsOnlyAChallengeAndAProofRegisters) {
    const adm_challenge_t ch = challenge(mac_of(0x0a), at_a, T0);
    EXPECT_EQ(rec.sent.size(), 1u);   // the challenge, no acknowledgement
    EXPECT_EQ(memcmp(ch.cookie, cookie, 4), 0);
    EXPECT_EQ(ch.sn_key, keys.pub);
    EXPECT_EQ(entry(mac_of(0x0a), T0), nullptr);

    rec.sent.clear();
    rx(proof(*id_a, a.der, mac_of(0x0a), ch), at_a, T0 + 1);
    auto ack = last_to(at_a, MSG_TYPE_REGISTER_SUPER_ACK);
    ASSERT_TRUE(ack.has_value());
    EXPECT_EQ(memcmp(ack->bytes.data() + 20, cookie, 4), 0);
    const sn_edge_t* e = entry(mac_of(0x0a), T0 + 1);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(sock_equal(&e->sock, &at_a), 0);
    EXPECT_EQ(adm.admitted, 1u);
    std::array<sn_counter_row_t, SN_COUNTER_ROWS> rows{};
    const size_t n = sn_counter_rows(&sn, T0 + 1, rows.data(), rows.size());
    std::map<std::string, int64_t> got;
    for (size_t i = 0; i < n; ++i) got[rows[i].name] = rows[i].value;
    EXPECT_EQ(got["challenges"], 1);
    EXPECT_EQ(got["admitted"], 1);
    EXPECT_EQ(got["proofs_refused"], 0);

    // A community without a CA registers as it always did.
    rec.sent.clear();
    rx(register_super("open", mac_of(0x0c), 20, cookie), at_x, T0);
    EXPECT_TRUE(last_to(at_x, MSG_TYPE_REGISTER_SUPER_ACK).has_value());
    EXPECT_FALSE(last_to(at_x, MSG_TYPE_REGISTER_CHALLENGE).has_value());
}

TEST_F(SnAdmission, ProofsThatMustNotRegister) {
    const ca_t other_ca = make_ca(COMMUNITY);
    const member_t stranger = make_member(other_ca, 0x0a);   // another CA's certificate for the same MAC
    const std::unique_ptr<identity_t> id_stranger = make_identity(other_ca, stranger);
    const member_t expired = make_member(ca, 0x0a, 1, T0 - 1);
    const member_t a_again = make_member(ca, 0x0a, 1, 4000000000, &a);   // a's key, a second certificate
    struct row_t {
        const char* what;
        std::function<std::vector<uint8_t>(SnAdmission&)> make;
        ryx_sock_t from;
    };
    const std::vector<row_t> rows = {
        {"a's certificate shown by b's key",
         [](SnAdmission& t) { return t.proof(*t.id_b, t.a.der, mac_of(0x0a), t.challenge(mac_of(0x0a), t.at_b, T0)); }, at_b},
        {"a certificate of another CA",
         [&](SnAdmission& t) { return t.proof(*id_stranger, stranger.der, mac_of(0x0a), t.challenge(mac_of(0x0a), t.at_x, T0)); },
         at_x},
        {"an expired certificate",
         [&](SnAdmission& t) { return t.proof(*t.id_a, expired.der, mac_of(0x0a), t.challenge(mac_of(0x0a), t.at_a, T0)); }, at_a},
        {"a MAC the certificate does not name",
         [](SnAdmission& t) { return t.proof(*t.id_a, t.a.der, mac_of(0x0b), t.challenge(mac_of(0x0b), t.at_a, T0)); }, at_a},
        {"a challenge given to another socket",
         [](SnAdmission& t) { return t.proof(*t.id_a, t.a.der, mac_of(0x0a), t.challenge(mac_of(0x0a), t.at_x, T0)); }, at_a},
        {"a challenge for another MAC",
         [](SnAdmission& t) {
             adm_challenge_t ch = t.challenge(mac_of(0x0b), t.at_a, T0);
             return t.proof(*t.id_a, t.a.der, mac_of(0x0a), ch);
         }, at_a},
        {"a challenge too old",
         [](SnAdmission& t) { return t.proof(*t.id_a, t.a.der, mac_of(0x0a), t.challenge(mac_of(0x0a), t.at_a, T0 - SN_CHALLENGE_WINDOW - 1)); },
         at_a},
        {"a challenge from the future",
         [](SnAdmission& t) { return t.proof(*t.id_a, t.a.der, mac_of(0x0a), t.challenge(mac_of(0x0a), t.at_a, T0 + 5)); }, at_a},
        {"one bit of the signed part changed",
         [](SnAdmission& t) {
             auto p = t.proof(*t.id_a, t.a.der, mac_of(0x0a), t.challenge(mac_of(0x0a), t.at_a, T0));
             p[22] ^= 0x01;   // reg_interval
             return p;
         }, at_a},
        {"the tag cut by a byte",
         [](SnAdmission& t) {
             auto p = t.proof(*t.id_a, t.a.der, mac_of(0x0a), t.challenge(mac_of(0x0a), t.at_a, T0));
             p.pop_back();
             return p;
         }, at_a},
    };
    for (const row_t& r : rows) {
        SCOPED_TRACE(r.what);
        sn_table_init(&sn.table, SN_MAX_EDGES, 1);
        adm.bound.clear();
        const std::vector<uint8_t> p = r.make(*this);
        rec.sent.clear();
        const uint32_t refused = adm.refused;
        rx(p, r.from, T0);
        EXPECT_TRUE(rec.sent.empty());
        EXPECT_EQ(adm.refused, refused + 1);
        EXPECT_EQ(sn_table_size(&sn.table), 0u);
    }
    // The same key under a second certificate of the CA is a holder of that certificate: taken.
    sn_table_init(&sn.table, SN_MAX_EDGES, 1);
    adm.bound.clear();
    EXPECT_TRUE(admit(*id_a, a_again, mac_of(0x0a), at_a, T0));
}

TEST_F(SnAdmission, ARecordedProofIsNotTakenTwice) {
    const adm_challenge_t ch = challenge(mac_of(0x0a), at_a, T0);
    const std::vector<uint8_t> p = proof(*id_a, a.der, mac_of(0x0a), ch);
    rx(p, at_a, T0);
    ASSERT_NE(entry(mac_of(0x0a), T0), nullptr);
    for (const ryx_sock_t& from : {at_a, at_x}) {
        rec.sent.clear();
        rx(p, from, T0 + 2);
        EXPECT_TRUE(rec.sent.empty());
    }
    // Even once the registration has ended, within the challenge's window.
    sn_edge_t* e = sn_table_find(&sn.table, community16(COMMUNITY).b, mac_of(0x0a).b, T0);
    e->last_seen = T0 - e->lifetime - 1;
    rec.sent.clear();
    rx(p, at_a, T0 + 3);
    EXPECT_TRUE(rec.sent.empty());
    // A fresh challenge is answered again.
    EXPECT_TRUE(admit(*id_a, a, mac_of(0x0a), at_a, T0 + 4));
}

TEST_F(SnAdmission, ForgedRegistrationLeavesTheVictimWhereItIs) {
    ASSERT_TRUE(admit(*id_a, a, mac_of(0x0a), at_a, T0));
    // b holds a certificate of the community, but not the one that registered 02:..:0a.
    member_t b_claims_a = make_member(ca, 0x0a, 1, 4000000000, &b);
    std::unique_ptr<identity_t> id_b_claims_a = make_identity(ca, b_claims_a);
    EXPECT_FALSE(admit(*id_b_claims_a, b_claims_a, mac_of(0x0a), at_b, T0 + 1));
    // A plain REGISTER_SUPER from anywhere moves nothing either.
    rx(register_super(COMMUNITY, mac_of(0x0a), 20, cookie), at_x, T0 + 1);
    const sn_edge_t* e = entry(mac_of(0x0a), T0 + 2);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(sock_equal(&e->sock, &at_a), 0);
    // The holder itself may roam.
    EXPECT_TRUE(admit(*id_a, a, mac_of(0x0a), at_b, T0 + 3));
    EXPECT_EQ(sock_equal(&entry(mac_of(0x0a), T0 + 3)->sock, &at_b), 0);
}

TEST_F(SnAdmission, AdmittedEdgesLearnEachOthersFingerprintsAndOthersDoNot) {
    ASSERT_TRUE(admit(*id_a, a, mac_of(0x0a), at_a, T0));
    ASSERT_TRUE(admit(*id_b, b, mac_of(0x0b), at_b, T0));
    rec.sent.clear();
    rx(query_peer(COMMUNITY, mac_of(0x0a), mac_of(0x0b)), at_a, T0 + 1);
    ASSERT_TRUE(last_to(at_a, MSG_TYPE_PEER_INFO).has_value());
    auto pc = last_to(at_a, MSG_TYPE_PEER_CERT);
    ASSERT_TRUE(pc.has_value());
    uint8_t mac[6];
    cert_fp_t fp;
    ASSERT_EQ(adm_decode_peer_cert(mac, fp, pc->bytes.data(), pc->bytes.size() - RYX_COMMON_SIZE, RYX_COMMON_SIZE), 0);
    EXPECT_EQ(memcmp(mac, mac_of(0x0b).b, 6), 0);
    EXPECT_EQ(fp, b.fp);

    // A community without a CA: PEER_INFO as ever, nothing more.
    sn.admission = nullptr;
    rx(register_super("open", mac_of(0x0c), 20, cookie), at_x, T0);
    rx(register_super("open", mac_of(0x0d), 20, cookie), at_b, T0);
    sn.admission = &adm;
    rec.sent.clear();
    rx(query_peer("open", mac_of(0x0c), mac_of(0x0d)), at_x, T0 + 1);
    ASSERT_EQ(rec.sent.size(), 1u);
    EXPECT_EQ(rec.sent[0].bytes[3] & RYX_FLAGS_TYPE_MASK, MSG_TYPE_PEER_INFO);
}

TEST_F(SnAdmission, ANewerBlocklistEndsRevokedRegistrationsAndReachesAdmittedEdges) {
    ASSERT_TRUE(admit(*id_a, a, mac_of(0x0a), at_a, T0));
    ASSERT_TRUE(admit(*id_b, b, mac_of(0x0b), at_b, T0));
    rec.sent.clear();
    const blocklist_t bl = revoking({b.fp}, 7);
    EXPECT_EQ(sn_admission_install(&sn, std::make_shared<const sn_ca_set_t>(set_with(&bl)), T0 + 1), 1u);
    EXPECT_NE(entry(mac_of(0x0a), T0 + 1), nullptr);
    EXPECT_EQ(entry(mac_of(0x0b), T0 + 1), nullptr);
    auto handed = last_to(at_a, MSG_TYPE_BLOCKLIST);
    ASSERT_TRUE(handed.has_value());
    blocklist_t got;
    ASSERT_EQ(blocklist_decode_verified(std::span<const uint8_t>(handed->bytes).subspan(RYX_COMMON_SIZE), ca.cert, ca.fp, got), 0);
    EXPECT_EQ(got.serial, 7u);
    EXPECT_FALSE(last_to(at_b, MSG_TYPE_BLOCKLIST).has_value());   // its registration is over

    // The revoked edge cannot come back; the same list again hands nothing.
    EXPECT_FALSE(admit(*id_b, b, mac_of(0x0b), at_b, T0 + 2));
    rec.sent.clear();
    EXPECT_EQ(sn_admission_install(&sn, std::make_shared<const sn_ca_set_t>(set_with(&bl)), T0 + 2), 0u);
    EXPECT_TRUE(rec.sent.empty());

    // An edge registering with an older list than the supernode's is handed the newer one.
    const adm_challenge_t ch = challenge(mac_of(0x0a), at_a, T0 + 3);
    rec.sent.clear();
    rx(proof(*id_a, a.der, mac_of(0x0a), ch, 7), at_a, T0 + 3);
    EXPECT_FALSE(last_to(at_a, MSG_TYPE_BLOCKLIST).has_value());
    const adm_challenge_t ch2 = challenge(mac_of(0x0a), at_a, T0 + 4);
    rec.sent.clear();
    rx(proof(*id_a, a.der, mac_of(0x0a), ch2, 6), at_a, T0 + 4);
    EXPECT_TRUE(last_to(at_a, MSG_TYPE_BLOCKLIST).has_value());
}

// A list too large for one datagram goes in parts, and only to edges whose proof said they take
// them: an edge that does not is sent nothing it cannot use.
TEST_F(SnAdmission, AListTooLargeForOneDatagramGoesInPartsToEdgesThatTakeThem) {
    std::vector<cert_fp_t> many{b.fp};
    for (uint32_t i = 0; i < 999; ++i) many.push_back(cert_fp_t{{uint8_t(i >> 8), uint8_t(i), 0xee}});
    const blocklist_t bl = revoking(many, 9);
    const sn_ca_set_t set = set_with(&bl);
    const std::vector<uint8_t>& der = set.cas[0].bl_der;
    ASSERT_GT(der.size() + RYX_COMMON_SIZE, SN_PKT_BUF_SIZE);
    ASSERT_TRUE(admit(*id_a, a, mac_of(0x0a), at_a, T0, 0, ADM_PROOF_FLAG_PARTS));
    const member_t c = make_member(ca, 0x0c);
    const std::unique_ptr<identity_t> id_c = make_identity(ca, c);
    ASSERT_TRUE(admit(*id_c, c, mac_of(0x0c), at_x, T0));   // an edge that takes one datagram only
    // Put together what went to `to`: the list, once every part of it came.
    auto reassembled = [&](const ryx_sock_t& to) {
        adm_assembly_t asm_{};
        std::vector<uint8_t> whole;
        size_t parts = 0;
        for (const auto& d : rec.sent) {
            if (sock_equal(&d.dest, &to) != 0) continue;
            EXPECT_EQ(d.bytes[3] & RYX_FLAGS_TYPE_MASK, MSG_TYPE_BLOCKLIST_PART);
            EXPECT_LE(d.bytes.size(), SN_PKT_BUF_SIZE);
            ++parts;
            if (adm_assembly_take(asm_, d.bytes.data(), d.bytes.size(), 0, whole) == adm_part_verdict::complete) break;
        }
        EXPECT_EQ(parts, size_t(adm_blocklist_parts(der.size())));
        return whole;
    };
    rec.sent.clear();
    EXPECT_EQ(sn_admission_install(&sn, std::make_shared<const sn_ca_set_t>(set), T0 + 1), 0u);   // b never registered
    EXPECT_EQ(reassembled(at_a), der);
    for (const auto& d : rec.sent) EXPECT_NE(sock_equal(&d.dest, &at_x), 0) << "the one-datagram edge got a part";
    // An edge proving with an older list is handed the newer one the same way.
    rec.sent.clear();
    const adm_challenge_t ch = challenge(mac_of(0x0a), at_a, T0 + 2);
    rec.sent.clear();
    rx(proof(*id_a, a.der, mac_of(0x0a), ch, 8, ADM_PROOF_FLAG_PARTS), at_a, T0 + 2);
    ASSERT_TRUE(last_to(at_a, MSG_TYPE_REGISTER_SUPER_ACK).has_value());
    std::erase_if(rec.sent, [](const sn_sent_t& d) { return (d.bytes[3] & RYX_FLAGS_TYPE_MASK) != MSG_TYPE_BLOCKLIST_PART; });
    blocklist_t got;
    ASSERT_EQ(blocklist_decode_verified(reassembled(at_a), ca.cert, ca.fp, got), 0);
    EXPECT_EQ(got.serial, 9u);
    EXPECT_EQ(got.revoked.size(), 1000u);
}

TEST_F(SnAdmission, ChallengesToOneAddressAreCappedEachSecond) {
    // Forged REGISTER_SUPERs "from" one address: it gets no more challenges a second than the cap.
    rec.sent.clear();
    for (unsigned i = 0; i < SN_CHALLENGES_PER_SOURCE + 20; ++i)
        rx(register_super(COMMUNITY, mac_of(static_cast<uint8_t>(i)), 20, cookie), at_x, T0);
    EXPECT_EQ(rec.sent.size(), size_t(SN_CHALLENGES_PER_SOURCE));
    EXPECT_EQ(adm.held_back, 20u);
    // The next second it is answered again, and what was answered still admits.
    EXPECT_TRUE(admit(*id_a, a, mac_of(0x0a), at_x, T0 + 1));
}

TEST_F(SnAdmission, ProofsFromOneAddressAreCappedEachSecond) {
    // Proofs whose challenge was not given to their socket cost no Diffie-Hellman and spend no
    // address's share: b's junk does not keep b out.
    const adm_challenge_t for_x = challenge(mac_of(0x0b), at_x, T0);
    const std::vector<uint8_t> misdirected = proof(*id_b, b.der, mac_of(0x0b), for_x);
    for (unsigned i = 0; i < 2u * SN_PROOFS_PER_SOURCE; ++i) rx(misdirected, at_b, T0);
    EXPECT_EQ(adm.over_rate, 0u);
    // a's one proof sent again and again: taken once, then refused as replays, each checked.
    const std::vector<uint8_t> p = proof(*id_a, a.der, mac_of(0x0a), challenge(mac_of(0x0a), at_a, T0));
    for (unsigned i = 0; i < SN_PROOFS_PER_SOURCE; ++i) rx(p, at_a, T0);
    ASSERT_NE(entry(mac_of(0x0a), T0), nullptr);
    EXPECT_EQ(adm.admitted, 1u);
    // The address has had its share: a sound proof for a's other MAC is refused before any work,
    // and counted among the refusals.
    const member_t a2 = make_member(ca, 0x1a, 1, 4000000000, &a);
    const uint32_t refused = adm.refused;
    EXPECT_FALSE(admit(*id_a, a2, mac_of(0x1a), at_a, T0));
    EXPECT_EQ(adm.over_rate, 1u);
    EXPECT_EQ(adm.refused, refused + 1);
    EXPECT_EQ(entry(mac_of(0x1a), T0), nullptr);
    // Other addresses are not held back, and the next second a's is not either.
    EXPECT_TRUE(admit(*id_b, b, mac_of(0x0b), at_b, T0));
    EXPECT_TRUE(admit(*id_a, a2, mac_of(0x1a), at_a, T0 + 1));
}

// Two members of a cluster: a MAC bound to a certificate at one is not taken by another
// certificate at the other, and news of it registering elsewhere without that certificate does
// not make its member let it go.
TEST_F(SnAdmission, InAClusterABoundMacMovesOnlyWithItsOwnCertificate) {
    constexpr char SECRET[] = "a cluster secret of the admission test";
    const ryx_sock_t sn1_at = v4_sock(198, 51, 100, 1, 7654), sn2_at = v4_sock(198, 51, 100, 2, 7654);
    auto cl1 = std::make_unique<sn_cluster_t>(), cl2 = std::make_unique<sn_cluster_t>();
    ASSERT_EQ(sn_cluster_init(cl1.get(), "sn1", &sn1_at, reinterpret_cast<const uint8_t*>(SECRET), strlen(SECRET)), 0);
    ASSERT_EQ(sn_cluster_init(cl2.get(), "sn2", &sn2_at, reinterpret_cast<const uint8_t*>(SECRET), strlen(SECRET)), 0);
    for (sn_cluster_t* cl : {cl1.get(), cl2.get()}) {
        sn_cluster_learn_member(cl, "sn1", &sn1_at, T0 + 60);
        sn_cluster_learn_member(cl, "sn2", &sn2_at, T0 + 60);
    }
    sn.cluster = cl1.get();
    // sn2's news that mac registered there, bound to fp (or to nothing).
    auto news = [&](const mac6& mac, const cert_fp_t* fp, time_t now) {
        sn_edge_t e{};
        memcpy(e.community, community16(COMMUNITY).b, 16);
        memcpy(e.mac, mac.b, 6);
        e.sock = at_x;
        e.lifetime = 60;
        std::vector<uint8_t> p(e.community, e.community + 16);
        p.insert(p.end(), mac.b, mac.b + 6);
        char text[256];
        const size_t n = sn_cluster_format_entry(text, sizeof(text), "sn2", &e, fp);
        p.insert(p.end(), text, text + n);
        std::vector<uint8_t> out(SN_PKT_BUF_SIZE);
        out.resize(sn_cluster_wrap(cl2.get(), out.data(), out.size(), p.data(), p.size(), now, SN_CLUSTER_KIND_REGISTERED));
        return out;
    };
    ASSERT_TRUE(admit(*id_a, a, mac_of(0x0a), at_a, T0));
    ASSERT_NE(sn_admission_bound(&sn, community16(COMMUNITY).b, mac_of(0x0a).b, T0), nullptr);
    const member_t b_claims_a = make_member(ca, 0x0a, 1, 4000000000, &b);
    for (const cert_fp_t* fp : {static_cast<const cert_fp_t*>(nullptr), &b_claims_a.fp}) {
        SCOPED_TRACE(fp == nullptr ? "news without a certificate" : "news of another certificate");
        const uint32_t refused = cl1->stats.fwd_refused;
        rx(news(mac_of(0x0a), fp, T0 + 1), sn2_at, T0 + 1);
        EXPECT_EQ(cl1->stats.fwd_refused, refused + 1);
        ASSERT_NE(entry(mac_of(0x0a), T0 + 1), nullptr);
        EXPECT_EQ(sock_equal(&entry(mac_of(0x0a), T0 + 1)->sock, &at_a), 0);
    }
    // a itself proved at sn2: let go here.
    rx(news(mac_of(0x0a), &a.fp, T0 + 2), sn2_at, T0 + 2);
    EXPECT_EQ(entry(mac_of(0x0a), T0 + 2), nullptr);
    EXPECT_EQ(cl1->stats.moved_away, 1u);

    // What sn1 learnt of b's MAC from sn2 decides b's proof here.
    const std::unique_ptr<identity_t> id_b_claims_a = make_identity(ca, b_claims_a);
    const member_t a_claims_b = make_member(ca, 0x0b, 1, 4000000000, &a);
    struct row_t {
        const char* what;
        const cert_fp_t* bound_to;   // null: the entry there names no certificate
        bool admitted;
    };
    const row_t rows[] = {
        {"bound at sn2 to another certificate", &a_claims_b.fp, false},
        {"bound at sn2 to b's own certificate (b roams)", &b.fp, true},
        {"registered at sn2 without a proof", nullptr, true},
    };
    time_t now = T0 + 3;
    for (const row_t& r : rows) {
        SCOPED_TRACE(r.what);
        sn_table_init(&sn.table, SN_MAX_EDGES, 1);
        adm.bound.clear();
        rx(news(mac_of(0x0b), r.bound_to, now), sn2_at, now);
        EXPECT_EQ(admit(*id_b, b, mac_of(0x0b), at_b, now), r.admitted);
        now += 1;
    }
    sn.cluster = nullptr;
}

TEST_F(SnAdmission, TheRegistryKeepsTheNewestList) {
    const blocklist_t five = revoking({b.fp}, 5);
    const blocklist_t six = revoking({a.fp, b.fp}, 6);
    const sn_ca_set_t with_five = set_with(&five), with_six = set_with(&six);
    adm.set = std::make_shared<const sn_ca_set_t>(with_five);
    sn_blocklist_sync_t sync{&sn, ca.fp};
    // Nothing there, or an older list, or junk: ours goes there.
    EXPECT_EQ(sn_blocklist_exchange(&sync, {}), with_five.cas[0].bl_der);
    const std::vector<uint8_t> junk(200, 0x42);
    EXPECT_EQ(sn_blocklist_exchange(&sync, junk), with_five.cas[0].bl_der);
    // The same: left alone. A newer one: taken, and nothing written.
    EXPECT_TRUE(sn_blocklist_exchange(&sync, with_five.cas[0].bl_der).empty());
    EXPECT_TRUE(sn_blocklist_exchange(&sync, with_six.cas[0].bl_der).empty());
    EXPECT_EQ(adm.set->cas[0].bl.serial, 6u);
    EXPECT_EQ(sn_blocklist_exchange(&sync, with_five.cas[0].bl_der), with_six.cas[0].bl_der);
}

}  // namespace

namespace {

class SnCaSet : public ::testing::Test {
protected:
    std::string dir;
    void SetUp() override {
        char tmpl[] = "/tmp/ryx-sn-ca-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::string put(const std::string& name, const char* label, const std::vector<uint8_t>& der) {
        const std::string path = dir + "/" + name;
        std::ofstream(path) << armour_encode(label, der);
        return path;
    }
    std::string list(const std::string& name, const ca_t& ca, uint64_t serial) {
        blocklist_t bl{};
        bl.issuer = ca.fp;
        bl.serial = serial;
        std::vector<uint8_t> der;
        EXPECT_EQ(blocklist_sign(bl, ca.seed, der), 0);
        return put(name, ARMOUR_BLOCKLIST, der);
    }
};

TEST_F(SnCaSet, FilesThatStopTheStartAndListsMatchedToTheirCa) {
    const ca_t one = make_ca("one"), two = make_ca("two"), one_again = make_ca("one"), stranger = make_ca("three");
    const member_t m = make_member(one, 1);
    const std::string ca1 = put("one.crt", ARMOUR_CERT, one.der), ca2 = put("two.crt", ARMOUR_CERT, two.der);
    const std::string ca1b = put("one-b.crt", ARMOUR_CERT, one_again.der), member = put("m.crt", ARMOUR_CERT, m.der);
    const std::string bl1 = list("bl1", one, 3), bl2 = list("bl2", two, 8), bl1b = list("bl1b", one, 4);
    const std::string bl3 = list("bl3", stranger, 1);
    struct row_t {
        const char* what;
        std::vector<std::string> cas, lists;
        const char* reason;   // empty: loads
    };
    const std::vector<row_t> rows = {
        {"a member certificate as the CA", {member}, {}, "refused as a CA certificate"},
        {"a missing CA file", {dir + "/none"}, {}, "cannot read the CA certificate"},
        {"two CAs for one community", {ca1, ca1b}, {}, "two CAs for community 'one'"},
        {"a list no CA given signed", {ca1, ca2}, {bl3}, "not a blocklist signed by any CA given"},
        {"two lists for one CA", {ca1}, {bl1, bl1b}, "two blocklists for community 'one'"},
        {"a certificate file as a list", {ca1}, {ca2}, "no blocklist in it"},
        {"two communities, each its list", {ca1, ca2}, {bl2, bl1}, ""},
    };
    for (const row_t& r : rows) {
        SCOPED_TRACE(r.what);
        sn_ca_set_t set;
        char why[512] = "";
        const int rc = sn_ca_set_load(&set, r.cas, r.lists, why, sizeof(why));
        if (r.reason[0] == '\0') {
            ASSERT_EQ(rc, 0) << why;
            ASSERT_EQ(set.cas.size(), 2u);
            EXPECT_EQ(set.cas[0].community, "one");
            EXPECT_EQ(set.cas[0].bl.serial, 3u);
            EXPECT_EQ(set.cas[1].bl.serial, 8u);
        } else {
            EXPECT_EQ(rc, -1);
            EXPECT_NE(std::string(why).find(r.reason), std::string::npos) << why;
        }
    }
}

TEST_F(SnCaSet, AReloadReadsTheFilesAgainButKeepsANewerListFromTheRegistry) {
    const ca_t one = make_ca("one");
    const std::string ca1 = put("one.crt", ARMOUR_CERT, one.der);
    const std::string bl = list("bl", one, 3);
    sn_ca_set_t set;
    char why[512] = "";
    ASSERT_EQ(sn_ca_set_load(&set, {ca1}, {bl}, why, sizeof(why)), 0) << why;
    list("bl", one, 5);   // the file, newer
    sn_ca_set_t again;
    ASSERT_EQ(sn_ca_set_reload(set, &again, why, sizeof(why)), 0) << why;
    EXPECT_EQ(again.cas[0].bl.serial, 5u);
    // Serial 9 came through the registry; the file's 5 does not undo it.
    blocklist_t nine{};
    nine.issuer = one.fp;
    nine.serial = 9;
    std::vector<uint8_t> der;
    ASSERT_EQ(blocklist_sign(nine, one.seed, der), 0);
    sn_ca_set_t with_nine;
    ASSERT_EQ(sn_ca_set_with_list(again, der, &with_nine), 1);
    EXPECT_EQ(sn_ca_set_with_list(with_nine, der, &again), 0);
    sn_ca_set_t reloaded;
    ASSERT_EQ(sn_ca_set_reload(with_nine, &reloaded, why, sizeof(why)), 0) << why;
    EXPECT_EQ(reloaded.cas[0].bl.serial, 9u);
    // A file that no longer reads fails the reload and leaves the caller's set alone.
    std::ofstream(bl) << "nothing";
    EXPECT_EQ(sn_ca_set_reload(with_nine, &reloaded, why, sizeof(why)), -1);
}

}  // namespace
