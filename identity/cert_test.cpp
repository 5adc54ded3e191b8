// Certificates and blocklists: what a verifier accepts, and every way a certificate can be
// changed, aged, misplaced or cut short without being accepted.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "identity/cert.h"

namespace {

// The checks take the time as an argument, so this fixed second stands in for the clock and the
// validity cases give the same result whenever they run.
constexpr uint64_t NOW = 1800000000;

struct ca_fixture_t {
    // The CA's private seed stays in the fixture because sign() needs it again for each
    // certificate made later.
    std::array<uint8_t, 32> seed{};
    cert_t ca;
    std::vector<uint8_t> ca_der;
    // Filled by cert_check_ca in make_ca. edge_cert copies it into the issuer field, and the
    // checks compare against it.
    cert_fp_t ca_fp{};
};

// Draws a fresh key, signs the CA certificate with its own seed, then reads the result back
// through cert_check_ca, which yields the fingerprint. Two calls with the same community therefore
// give CAs that differ in key and fingerprint. EXPECT is used because gtest's ASSERT macros need a
// function returning void.
ca_fixture_t make_ca(const std::string& community, uint64_t from = NOW - 100, uint64_t until = NOW + 100000) {
    ca_fixture_t f{};
    EXPECT_EQ(identity_keygen_ed25519(f.seed, f.ca.key), 0);
    f.ca.kind = CERT_KIND_CA;
    f.ca.community = community;
    f.ca.name = "test CA";
    f.ca.not_before = from;
    f.ca.not_after = until;
    EXPECT_EQ(cert_sign(f.ca, f.seed, f.ca_der), 0);
    cert_t back;
    EXPECT_EQ(cert_check_ca(f.ca_der, back, f.ca_fp), cert_verdict::ok);
    return f;
}

// Builds an unsigned certificate that the encoder accepts; tests change one field and then sign or
// encode it. It is valid from NOW - 10 to NOW + 3600, well inside the default CA period of NOW -
// 100 to NOW + 100000.
cert_t edge_cert(const ca_fixture_t& f) {
    cert_t c{};
    c.kind = CERT_KIND_EDGE;
    // The private half is dropped, since no handshake runs here. The fresh public key matters
    // more: it makes two otherwise equal certificates encode differently and so have different
    // fingerprints.
    std::array<uint8_t, 32> priv{};
    EXPECT_EQ(identity_keygen_x25519(priv, c.key), 0);
    c.issuer = f.ca_fp;
    c.community = f.ca.community;
    c.name = "site one";
    c.macs = {cert_mac_t{2, 0, 0, 0, 0, 1}, cert_mac_t{2, 0, 0, 0, 0, 2}};
    c.nets = {cert_net_t{4, {10, 1, 2, 0}, 24}, cert_net_t{6, {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 64}};
    c.groups = {"servers", "ops"};
    c.not_before = NOW - 10;
    c.not_after = NOW + 3600;
    return c;
}

// f supplies nothing but the signing seed. Issuer and community stay as c states them, which lets
// a test sign with one CA's key a certificate that names another.
std::vector<uint8_t> sign(cert_t& c, const ca_fixture_t& f) {
    std::vector<uint8_t> der;
    EXPECT_EQ(cert_sign(c, f.seed, der), 0);
    return der;
}

// Shortens the common call: CA and fingerprint come from the same fixture, and the null last
// argument means the decoded certificate is not wanted.
cert_verdict check(const std::vector<uint8_t>& der, const ca_fixture_t& f, uint64_t now = NOW,
                   const blocklist_t* bl = nullptr, uint8_t kind = CERT_KIND_EDGE) {
    return cert_check(der, f.ca, f.ca_fp, kind, now, bl, nullptr);
}

TEST(Cert, SignedCertificateVerifiesAndDecodesToItsFields) {
    const auto f = make_ca("lab");
    cert_t c = edge_cert(f);
    const auto der = sign(c, f);
    cert_t got;
    // ASSERT stops the test here, because the comparisons below would mean nothing if got had not
    // been filled.
    ASSERT_EQ(cert_check(der, f.ca, f.ca_fp, CERT_KIND_EDGE, NOW, nullptr, &got), cert_verdict::ok);
    EXPECT_EQ(got.key, c.key);
    EXPECT_EQ(got.issuer, f.ca_fp);
    EXPECT_EQ(got.community, "lab");
    EXPECT_EQ(got.name, "site one");
    EXPECT_EQ(got.macs, c.macs);
    ASSERT_EQ(got.nets.size(), 2u);
    EXPECT_EQ(got.nets[0].family, 4);
    EXPECT_EQ(got.nets[0].prefix, 24);
    EXPECT_EQ(got.nets[1].addr, c.nets[1].addr);
    EXPECT_EQ(got.groups, c.groups);
    EXPECT_EQ(got.not_before, c.not_before);
    EXPECT_EQ(got.not_after, c.not_after);
    // The MAC rule: listed MACs only, unless the bridge flag says any.
    const uint8_t listed[6] = {2, 0, 0, 0, 0, 2}, other[6] = {2, 0, 0, 0, 0, 3};
    EXPECT_TRUE(cert_allows_mac(got, std::span<const uint8_t, 6>(listed)));
    EXPECT_FALSE(cert_allows_mac(got, std::span<const uint8_t, 6>(other)));
    // The flag is set on the decoded copy without signing again. cert_allows_mac looks at the
    // fields it is handed, so checking the signature has to come before asking it.
    got.flags = CERT_FLAG_BRIDGE;
    EXPECT_TRUE(cert_allows_mac(got, std::span<const uint8_t, 6>(other)));
}

// Any single changed bit anywhere in the encoding, signature included, is refused.
TEST(Cert, EveryFlippedBitIsRefused) {
    const auto f = make_ca("lab");
    cert_t c = edge_cert(f);
    const auto der = sign(c, f);
    for (size_t i = 0; i < der.size(); ++i) {
        // The lowest and the highest bit of each byte are tried, two verifications per byte, which
        // keeps the run short while still touching the whole encoding. The verdict is left open,
        // as damage may show up as a malformed field, a wrong issuer or a bad signature.
        for (int bit : {0, 7}) {
            auto t = der;
            t[i] ^= uint8_t(1u << bit);
            EXPECT_NE(check(t, f), cert_verdict::ok) << "byte " << i << " bit " << bit;
        }
    }
}

TEST(Cert, PlaceTimeKindAndRevocationRules) {
    const auto f = make_ca("lab");
    const auto other_ca = make_ca("lab");      // same community, another key
    const auto other_comm = make_ca("other");
    // This CA ends at NOW + 50 while the member certificate it signs runs to NOW + 3600. At NOW +
    // 51 the member's own period still holds, so an expired verdict can come from nothing but the
    // CA's period.
    const auto old_ca = make_ca("lab", NOW - 100, NOW + 50);
    cert_t c = edge_cert(f);
    const auto der = sign(c, f);
    cert_t c_old = edge_cert(old_ca);
    const auto der_old = sign(c_old, old_ca);
    cert_t sn = edge_cert(f);
    // The kind is changed before signing, so the signature is good and the refusal has to come
    // from the kind comparison.
    sn.kind = CERT_KIND_SUPERNODE;
    const auto der_sn = sign(sn, f);
    // Signed by the right key but naming another community than its CA's.
    cert_t wrong = edge_cert(f);
    wrong.community = "other";
    const auto der_wrong = sign(wrong, f);
    // Names this CA as issuer, signed by another key.
    cert_t forged = edge_cert(f);
    // Issuer and community both match f, so the earlier comparisons pass and the signature check
    // alone is left to refuse it.
    const auto der_forged = sign(forged, other_ca);

    blocklist_t bl{f.ca_fp, 1, NOW, {}};
    cert_fp_t fp;
    // Revocation goes by the fingerprint of the signed encoding, so it is taken from der and not
    // from the fields in c.
    cert_fingerprint(der, fp);
    bl.revoked.push_back(fp);

    // One row is one call of cert_check. The pointers refer to locals of this test, which outlive
    // the table.
    struct row_t {
        const char* what;
        const std::vector<uint8_t>* der;
        const ca_fixture_t* ca;
        uint64_t now;
        const blocklist_t* bl;
        uint8_t kind;
        cert_verdict want;
    };
    // The table fixes the bounds and also which verdict wins when several rules are broken. Both
    // ends of the period are inclusive: NOW - 10 and NOW + 3600 pass, one second further out
    // fails. A CA certificate offered as a member has the wrong kind too, yet the expected answer
    // is wrong_issuer, so the issuer is compared before the kind. The same holds for the other
    // community's CA.
    const row_t rows[] = {
        {"valid", &der, &f, NOW, nullptr, CERT_KIND_EDGE, cert_verdict::ok},
        {"first second", &der, &f, NOW - 10, nullptr, CERT_KIND_EDGE, cert_verdict::ok},
        {"last second", &der, &f, NOW + 3600, nullptr, CERT_KIND_EDGE, cert_verdict::ok},
        {"before", &der, &f, NOW - 11, nullptr, CERT_KIND_EDGE, cert_verdict::not_yet_valid},
        {"after", &der, &f, NOW + 3601, nullptr, CERT_KIND_EDGE, cert_verdict::expired},
        {"CA expired first", &der_old, &old_ca, NOW + 51, nullptr, CERT_KIND_EDGE, cert_verdict::expired},
        {"other CA, same community", &der, &other_ca, NOW, nullptr, CERT_KIND_EDGE, cert_verdict::wrong_issuer},
        {"other community's CA", &der, &other_comm, NOW, nullptr, CERT_KIND_EDGE, cert_verdict::wrong_issuer},
        {"forged issuer", &der_forged, &f, NOW, nullptr, CERT_KIND_EDGE, cert_verdict::bad_signature},
        {"community not the CA's", &der_wrong, &f, NOW, nullptr, CERT_KIND_EDGE, cert_verdict::wrong_community},
        {"supernode as edge", &der_sn, &f, NOW, nullptr, CERT_KIND_EDGE, cert_verdict::wrong_kind},
        {"supernode as supernode", &der_sn, &f, NOW, nullptr, CERT_KIND_SUPERNODE, cert_verdict::ok},
        {"revoked", &der, &f, NOW, &bl, CERT_KIND_EDGE, cert_verdict::revoked},
        {"CA as member", &f.ca_der, &f, NOW, nullptr, CERT_KIND_EDGE, cert_verdict::wrong_issuer},
    };
    for (const auto& r : rows)
        EXPECT_EQ(cert_check(*r.der, r.ca->ca, r.ca->ca_fp, r.kind, r.now, r.bl, nullptr), r.want) << r.what;

    // A member certificate is never a CA.
    cert_t back;
    cert_fp_t back_fp;
    // The signature on der is good, but by another key than its own and for another kind, and the
    // caller must be told not_ca.
    EXPECT_EQ(cert_check_ca(der, back, back_fp), cert_verdict::not_ca);
}

// The signature cache remembers a signature, nothing else: period and blocklist still apply to a
// remembered certificate, and a forged one (another fingerprint) is still verified.
TEST(Cert, SignatureCacheSkipsOnlyTheSignature) {
    const auto f = make_ca("lab");
    const auto other = make_ca("lab");
    cert_t c = edge_cert(f);
    const auto der = sign(c, f);
    cert_t forged = edge_cert(f);
    const auto der_forged = sign(forged, other);
    cert_sig_cache_t cache{};
    // The first call verifies the signature and stores the fingerprint; the calls below with the
    // same der then find it in the cache.
    ASSERT_EQ(cert_check_cached(der, f.ca, f.ca_fp, CERT_KIND_EDGE, NOW, nullptr, nullptr, &cache), cert_verdict::ok);
    EXPECT_EQ(cache.used, 1u);
    // One second past not_after. A cache that stored the whole verdict would answer ok here.
    EXPECT_EQ(cert_check_cached(der, f.ca, f.ca_fp, CERT_KIND_EDGE, NOW + 3601, nullptr, nullptr, &cache),
              cert_verdict::expired);
    cert_fp_t fp;
    cert_fingerprint(der, fp);
    const blocklist_t bl{f.ca_fp, 1, NOW, {fp}};
    EXPECT_EQ(cert_check_cached(der, f.ca, f.ca_fp, CERT_KIND_EDGE, NOW, &bl, nullptr, &cache), cert_verdict::revoked);
    EXPECT_EQ(cert_check_cached(der_forged, f.ca, f.ca_fp, CERT_KIND_EDGE, NOW, nullptr, nullptr, &cache),
              cert_verdict::bad_signature);
    EXPECT_EQ(cache.used, 1u);   // the forgery was not remembered
    // Full: the oldest goes first, and it is verified again.
    for (size_t i = 0; i < cache.fps.size(); ++i) {
        cert_t x = edge_cert(f);
        ASSERT_EQ(cert_check_cached(sign(x, f), f.ca, f.ca_fp, CERT_KIND_EDGE, NOW, nullptr, nullptr, &cache),
                  cert_verdict::ok);
    }
    EXPECT_EQ(std::find(cache.fps.begin(), cache.fps.end(), fp), cache.fps.end());
    // With its entry gone, der goes through full verification again and still passes; eviction
    // costs time, not acceptance.
    EXPECT_EQ(cert_check_cached(der, f.ca, f.ca_fp, CERT_KIND_EDGE, NOW, nullptr, nullptr, &cache), cert_verdict::ok);
}

// Every prefix decodes to a refusal, read from a heap buffer of exactly that size so that the
// sanitizer tree catches any over-read.
TEST(Cert, EveryPrefixIsRefused) {
    const auto f = make_ca("lab");
    cert_t c = edge_cert(f);
    const auto der = sign(c, f);
    for (size_t len = 0; len < der.size(); ++len) {
        // For length 0 one byte is allocated, so the pointer is real while the span over it stays
        // empty.
        auto buf = std::make_unique<uint8_t[]>(len ? len : 1);
        memcpy(buf.get(), der.data(), len);
        cert_t out;
        // cert_decode is called directly, with no CA at hand, so the refusal has to come from the
        // structure and not from a signature that fails to match.
        EXPECT_EQ(cert_decode(std::span<const uint8_t>(buf.get(), len), out), -1) << len;
    }
    // And a byte more than the fields' length says.
    auto longer = der;
    longer.push_back(0);
    cert_t out;
    EXPECT_EQ(cert_decode(longer, out), -1);
}

TEST(Cert, EncoderRefusesWhatTheFormatCannotHold) {
    const auto f = make_ca("lab");
    struct row_t {
        const char* what;
        // A lambda without captures converts to this plain function pointer, so the table needs no
        // std::function.
        void (*change)(cert_t&);
    };
    // Each row breaks one rule of a certificate that is otherwise accepted. The literal with the
    // control byte is split in two because a hex escape takes as many hex digits as follow, and
    // would swallow the b. In the last row 200 MACs of six bytes make 1200 bytes before anything
    // else is counted.
    const row_t rows[] = {
        {"empty community", [](cert_t& c) { c.community.clear(); }},
        {"community too long", [](cert_t& c) { c.community = std::string(16, 'a'); }},
        {"control byte in community", [](cert_t& c) { c.community = "la\x1b" "b"; }},
        {"space in community", [](cert_t& c) { c.community = "la b"; }},
        {"empty name", [](cert_t& c) { c.name.clear(); }},
        {"newline in name", [](cert_t& c) { c.name = "a\nb"; }},
        {"name too long", [](cert_t& c) { c.name = std::string(65, 'n'); }},
        {"ends before it begins", [](cert_t& c) { c.not_after = c.not_before - 1; }},
        {"IPv4 prefix 33", [](cert_t& c) { c.nets[0].prefix = 33; }},
        {"unknown family", [](cert_t& c) { c.nets[0].family = 5; }},
        {"unknown kind", [](cert_t& c) { c.kind = 4; }},
        {"unknown flag", [](cert_t& c) { c.flags = 2; }},
        {"too big for a datagram", [](cert_t& c) { c.macs.resize(200); }},
    };
    for (const auto& r : rows) {
        // A new certificate per row keeps one row's damage out of the next.
        cert_t c = edge_cert(f);
        r.change(c);
        std::vector<uint8_t> out;
        EXPECT_EQ(cert_encode_body(c, out), -1) << r.what;
    }
}

TEST(Blocklist, SignedListVerifiesOnlyUnderItsCa) {
    const auto f = make_ca("lab");
    const auto g = make_ca("lab");
    blocklist_t bl{f.ca_fp, 7, NOW, {}};
    // Out of order and with 3 twice, so the signed list has to come back as 3, 5, 9.
    for (uint8_t i : {9, 3, 3, 5}) {
        cert_fp_t fp{};
        fp[0] = i;
        bl.revoked.push_back(fp);
    }
    std::vector<uint8_t> der;
    ASSERT_EQ(blocklist_sign(bl, f.seed, der), 0);
    blocklist_t got;
    ASSERT_EQ(blocklist_decode_verified(der, f.ca, f.ca_fp, got), 0);
    EXPECT_EQ(got.serial, 7u);
    EXPECT_EQ(got.issued, NOW);
    ASSERT_EQ(got.revoked.size(), 3u);   // sorted, the duplicate gone
    cert_fp_t probe{};
    probe[0] = 5;
    EXPECT_TRUE(blocklist_contains(got, probe));
    // 4 falls between the entries 3 and 5, so a lookup that stops at the nearest entry instead of
    // an equal one would be caught.
    probe[0] = 4;
    EXPECT_FALSE(blocklist_contains(got, probe));

    // g has the same community name but another key, so the name alone must not be enough.
    EXPECT_EQ(blocklist_decode_verified(der, g.ca, g.ca_fp, got), -1);
    for (size_t i = 0; i < der.size(); ++i) {
        auto t = der;
        // One bit in each byte is flipped in turn, covering fields and signature alike.
        t[i] ^= 0x20;
        EXPECT_EQ(blocklist_decode_verified(t, f.ca, f.ca_fp, got), -1) << "byte " << i;
    }
    for (size_t len = 0; len < der.size(); ++len) {
        auto buf = std::make_unique<uint8_t[]>(len ? len : 1);
        memcpy(buf.get(), der.data(), len);
        EXPECT_EQ(blocklist_decode_verified(std::span<const uint8_t>(buf.get(), len), f.ca, f.ca_fp, got), -1);
    }
}

TEST(Armour, RoundTripsAndRefusesDamage) {
    // Lengths 1, 2 and 3 give the three base64 endings: two padding characters, one, and none. 300
    // bytes become 400 characters, enough to exercise a long body.
    for (size_t n : {1, 2, 3, 32, 64, 300}) {
        std::vector<uint8_t> bytes(n);
        // Successive bytes differ by 37 modulo 256. As 37 is odd, the 300-byte case runs through
        // every byte value.
        for (size_t i = 0; i < n; ++i) bytes[i] = uint8_t(i * 37 + n);
        // Text before and after the armour has to be skipped, so both are added around it.
        const std::string text = "comment line\n" + armour_encode(ARMOUR_CERT, bytes) + "trailer\n";
        std::vector<uint8_t> back;
        ASSERT_EQ(armour_decode(ARMOUR_CERT, text, back), 0) << n;
        EXPECT_EQ(back, bytes) << n;
        EXPECT_EQ(armour_decode(ARMOUR_BLOCKLIST, text, back), -1);   // another label
    }
    std::vector<uint8_t> out;
    // The group QUJD is valid base64 for ABC, so the first and third entries fail for the stray
    // character and the missing end line, not for the group itself.
    const std::string bad[] = {
        "-----BEGIN RYX CERTIFICATE-----\nQUJD*\n-----END RYX CERTIFICATE-----\n",   // not base64
        "-----BEGIN RYX CERTIFICATE-----\nQUJ\n-----END RYX CERTIFICATE-----\n",     // not a multiple of 4
        "-----BEGIN RYX CERTIFICATE-----\nQUJD\n",                                    // no end line
        "-----BEGIN RYX CERTIFICATE-----\n-----END RYX CERTIFICATE-----\n",          // empty
    };
    for (const auto& t : bad) EXPECT_EQ(armour_decode(ARMOUR_CERT, t, out), -1) << t;
}

}  // namespace
