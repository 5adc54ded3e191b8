// The admission messages' codec and the proof's tag: exact lengths, every prefix refused, every
// byte of a proof covered by its tag, and the tag bound to both keys. Then the edge's side, through
// its registration: a challenge is answered with a proof the supernode side verifies, and only a
// challenge that answers one of its own REGISTER_SUPERs is answered.
#include "identity/admission.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <vector>

#include "host/sockets.h"
#include "identity/identity_test_util.h"
#include "identity/noise.h"
#include "peers/registration.h"
#include "tests/support/test_support.h"
#include "transforms/transform_identity.h"

using namespace identity_test;

namespace {

// Builds messages with the real encoders, hands them to the decoders, the assembly or the edge's
// handlers, and checks both what is accepted and what must be turned down. The codec tests bend,
// cut or reorder bytes from make_proof and parts_of; the edge tests pass datagrams straight to the
// handlers and look at the replies on UDP sockets or at the blocklist the identity then holds.
// Keys, certificates and lists come from a CA made for the test, and the edge tests also write an
// identity to a temporary directory. The edge tests' tables run in order against one edge, so
// their rows can't be shuffled.
struct proof_case_t {
    const char* what;
    uint16_t flags;
    ryx_sock_t local;
};

// Holds both ends of one exchange: a member's identity as the edge, and a separate X25519 pair as
// the supernode. Members are initialised in declaration order, so ca has to precede m, and m has
// to precede id.
class Admission : public ::testing::Test {
protected:
    ca_t ca = make_ca("adm");
    member_t m = make_member(ca, 0x21);
    std::unique_ptr<identity_t> id = make_identity(ca, m);
    std::array<uint8_t, 32> sn_priv{}, sn_pub{};
    EVP_PKEY* sn_key = nullptr;

    void SetUp() override {
        ASSERT_EQ(identity_keygen_x25519(sn_priv, sn_pub), 0);
        sn_key = noise_key_from_private(sn_priv);
        ASSERT_NE(sn_key, nullptr);
    }
    void TearDown() override { noise_key_free(sn_key); }

    // Plays the edge: encodes a complete, tagged proof from fixed field values that the round-trip
    // test then looks for. An encoder failure is reported by EXPECT_GT and gives an empty vector,
    // so the callers' own asserts stop the test instead of reading leftover bytes.
    std::vector<uint8_t> make_proof(const proof_case_t& c) {
        ryx_common_t cmn{};
        cmn.ttl = 2;
        cmn.msg_type = MSG_TYPE_REGISTER_PROOF;
        memcpy(cmn.community, "adm", 3);
        adm_proof_t p{};
        p.flags = c.flags;
        p.reg_interval = 20;
        memcpy(p.cookie, "\x01\x02\x03\x04", 4);
        memcpy(p.edgeMac, m.cert.macs[0].data(), 6);
        p.stamp = 0x0102030405060708ULL;
        p.challenge.fill(0x5c);
        p.blocklist_serial = 9;
        p.cert = m.der;
        p.local_sock = c.local;
        std::vector<uint8_t> out(2048);
        const int n = adm_encode_proof(out.data(), out.size(), &cmn, &p, id->s_key, id->s_pub, sn_pub);
        EXPECT_GT(n, 0);
        out.resize(n > 0 ? size_t(n) : 0);
        return out;
    }
};

// One case for each socket length the layout allows: 0, 8 and 20 bytes. The tag test picks the
// IPv4 case by its index, 1, so the order matters.
const std::vector<proof_case_t> PROOF_CASES = {
    {"no local socket", 0, {}},
    {"an IPv4 local socket", RYX_BODY_FLAG_LOCAL_SOCK, {AF_RYX_INET, 4000, {192, 168, 1, 5}}},
    {"an IPv6 local socket", RYX_BODY_FLAG_LOCAL_SOCK, {AF_RYX_INET6, 4001, {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7}}},
};

TEST_F(Admission, ProofLayoutRoundTripsAndEveryPrefixIsRefused) {
    for (const proof_case_t& c : PROOF_CASES) {
        SCOPED_TRACE(c.what);
        const std::vector<uint8_t> full = make_proof(c);
        // Worked out here from the flags and family instead of asked of the codec, so a mistake in
        // the codec's own sizes would show.
        const size_t sock_len = c.flags == 0 ? 0 : c.local.family == AF_RYX_INET6 ? 20 : 8;
        ASSERT_EQ(full.size(), ADM_PROOF_FIXED + m.der.size() + sock_len + ADM_TAG_SIZE);
        EXPECT_EQ(full[3] & RYX_FLAGS_TYPE_MASK, MSG_TYPE_REGISTER_PROOF);
        EXPECT_EQ(full[66] << 8 | full[67], int(m.der.size()));   // 66: cert_len
        adm_proof_t p;
        ASSERT_EQ(adm_decode_proof(&p, full.data(), full.size()), 0);
        EXPECT_EQ(p.stamp, 0x0102030405060708ULL);
        EXPECT_EQ(p.blocklist_serial, 9u);
        EXPECT_EQ(std::vector<uint8_t>(p.cert.begin(), p.cert.end()), m.der);
        // Without the flag the decoder leaves local_sock as it was zeroed, hence port 0.
        EXPECT_EQ(p.local_sock.port, c.flags ? c.local.port : 0);
        EXPECT_TRUE(adm_proof_tag_ok(&p, sn_key, sn_pub, m.cert.key));
        for (size_t len = 0; len < full.size(); ++len) {
            // Copied into a vector of its own size, so that a read beyond len would leave the
            // buffer and not quietly find the rest of full.
            std::vector<uint8_t> cut(full.begin(), full.begin() + static_cast<long>(len));
            adm_proof_t q;
            EXPECT_NE(adm_decode_proof(&q, cut.data(), cut.size()), 0) << len;
        }
        std::vector<uint8_t> longer = full;
        longer.push_back(0);
        EXPECT_NE(adm_decode_proof(&p, longer.data(), longer.size()), 0);
    }
}

TEST_F(Admission, TheTagCoversEveryByteAndBothKeys) {
    const std::vector<uint8_t> full = make_proof(PROOF_CASES[1]);
    for (size_t i = 0; i < full.size(); ++i) {
        std::vector<uint8_t> bent = full;
        bent[i] ^= 0x01;
        adm_proof_t p;
        // Some flips break the layout before the tag is looked at. In byte 67 the flip changes
        // cert_len by one, so the socket and tag no longer fill what is left. Those count as
        // refused too.
        if (adm_decode_proof(&p, bent.data(), bent.size()) != 0) continue;   // a length or flag byte
        EXPECT_FALSE(adm_proof_tag_ok(&p, sn_key, sn_pub, m.cert.key)) << "byte " << i;
    }
    adm_proof_t p;
    ASSERT_EQ(adm_decode_proof(&p, full.data(), full.size()), 0);
    // Another member's key, or another supernode key, does not verify it.
    const member_t other = make_member(ca, 0x22);
    EXPECT_FALSE(adm_proof_tag_ok(&p, sn_key, sn_pub, other.cert.key));
    std::array<uint8_t, 32> priv2{}, pub2{};
    ASSERT_EQ(identity_keygen_x25519(priv2, pub2), 0);
    EVP_PKEY* key2 = noise_key_from_private(priv2);
    // The matching pair priv2 and pub2 is passed, so this is a consistent supernode that simply
    // isn't the one the edge made its proof for.
    EXPECT_FALSE(adm_proof_tag_ok(&p, key2, pub2, m.cert.key));
    noise_key_free(key2);
}

TEST_F(Admission, FixedSizeMessagesTakeExactlyTheirLength) {
    std::vector<uint8_t> ch(ADM_CHALLENGE_MSG_SIZE);
    ryx_common_t cmn{};
    cmn.msg_type = MSG_TYPE_REGISTER_CHALLENGE;
    adm_challenge_t c{};
    memcpy(c.cookie, "\x09\x08\x07\x06", 4);
    c.stamp = 77;
    c.sn_key = sn_pub;
    size_t idx = 0;
    adm_encode_challenge(ch.data(), idx, &cmn, &c);
    ASSERT_EQ(idx, ADM_CHALLENGE_MSG_SIZE);
    std::vector<uint8_t> pc(ADM_PEER_CERT_MSG_SIZE);
    idx = 0;
    adm_encode_peer_cert(pc.data(), idx, &cmn, m.cert.macs[0].data(), m.fp);
    ASSERT_EQ(idx, ADM_PEER_CERT_MSG_SIZE);
    // Starts at the 20-byte common header because a shorter len would wrap the unsigned len -
    // RYX_COMMON_SIZE. The range up to 87 also crosses 58, so the one loop tests both messages at,
    // below and above their sizes.
    for (size_t len = RYX_COMMON_SIZE; len <= ADM_CHALLENGE_MSG_SIZE + 1; ++len) {
        std::vector<uint8_t> buf(len, 0);
        std::copy_n(ch.begin(), std::min(len, ch.size()), buf.begin());
        adm_challenge_t back;
        const bool whole = len == ADM_CHALLENGE_MSG_SIZE;
        EXPECT_EQ(adm_decode_challenge(&back, buf.data(), len - RYX_COMMON_SIZE, RYX_COMMON_SIZE) == 0, whole) << len;
        if (whole) {
            EXPECT_EQ(back.stamp, 77u);
            EXPECT_EQ(back.sn_key, sn_pub);
            EXPECT_EQ(memcmp(back.cookie, c.cookie, 4), 0);
        }
        uint8_t mac[6];
        cert_fp_t fp;
        std::vector<uint8_t> pbuf(len, 0);
        std::copy_n(pc.begin(), std::min(len, pc.size()), pbuf.begin());
        EXPECT_EQ(adm_decode_peer_cert(mac, fp, pbuf.data(), len - RYX_COMMON_SIZE, RYX_COMMON_SIZE) == 0,
                  len == ADM_PEER_CERT_MSG_SIZE) << len;
    }
}

// A list of n fingerprints (any bytes: only the cut and the signature matter here), signed.
std::vector<uint8_t> big_list(const ca_t& ca, uint64_t serial, size_t n) {
    blocklist_t bl{};
    bl.issuer = ca.fp;
    bl.serial = serial;
    for (size_t i = 0; i < n; ++i) {
        cert_fp_t fp{};
        // The entry's number goes big-endian into the first four bytes, so no two fingerprints in
        // a list are the same.
        for (size_t j = 0; j < 4; ++j) fp[j] = static_cast<uint8_t>(i >> (24 - 8 * j));
        fp[31] = static_cast<uint8_t>(serial);
        bl.revoked.push_back(fp);
    }
    std::vector<uint8_t> der;
    EXPECT_EQ(blocklist_sign(bl, ca.seed, der), 0);
    return der;
}

// Every part of the list as a supernode cuts it.
std::vector<std::vector<uint8_t>> parts_of(const std::vector<uint8_t>& list, uint64_t serial) {
    ryx_common_t cmn{};
    cmn.ttl = 2;
    cmn.msg_type = MSG_TYPE_BLOCKLIST_PART;
    // Counts parts of up to 1,024 bytes, but the encoder then cuts evenly: 32,124 bytes give 32
    // parts of 1,004, the last 1,000, not 31 full ones and a stub.
    const uint16_t count = adm_blocklist_parts(list.size());
    std::vector<std::vector<uint8_t>> out;
    for (uint16_t i = 0; i < count; ++i) {
        std::vector<uint8_t> d(2048);
        const int n = adm_encode_blocklist_part(d.data(), d.size(), &cmn, list, serial, i, count);
        EXPECT_GT(n, 0);
        d.resize(n > 0 ? size_t(n) : 0);
        out.push_back(std::move(d));
    }
    return out;
}

TEST(BlocklistParts, AListIsWholeOnlyOnceEveryPartOfOneSerialIsIn) {
    const ca_t ca = make_ca("adm");
    const std::vector<uint8_t> five = big_list(ca, 5, 1000), six = big_list(ca, 6, 1000);
    const auto p5 = parts_of(five, 5), p6 = parts_of(six, 6);
    ASSERT_EQ(p5.size(), 32u);   // 32,124 bytes in parts of at most 1024
    for (const auto& d : p5) EXPECT_LE(d.size(), ADM_PART_HEAD + ADM_PART_MAX);
    blocklist_t bl;
    ASSERT_EQ(blocklist_decode_verified(five, ca.cert, ca.fp, bl), 0);

    using V = adm_part_verdict;
    struct step_t {
        const std::vector<uint8_t>* part;
        V want;
    };
    auto in_order = [](const std::vector<std::vector<uint8_t>>& ps, std::vector<size_t> order, V last = V::complete) {
        std::vector<step_t> steps;
        for (size_t k = 0; k < order.size(); ++k) steps.push_back({&ps[order[k]], k + 1 == order.size() ? last : V::taken});
        return steps;
    };
    std::vector<size_t> forward(p5.size()), backward(p5.size());
    for (size_t i = 0; i < p5.size(); ++i) forward[i] = i, backward[i] = p5.size() - 1 - i;
    // Builds 0 to 30 without part 7, then 31. The list's final part thus arrives last while a hole
    // remains, which shows that completion goes by the number of parts held and not by the highest
    // index.
    std::vector<size_t> but_one(forward.begin(), forward.end() - 1);
    but_one.erase(but_one.begin() + 7);
    but_one.push_back(31);

    struct case_t {
        const char* what;
        std::vector<step_t> steps;
        const std::vector<uint8_t>* whole;   // what the last step completes, or null
        uint64_t held = 0;
    };
    std::vector<case_t> cases = {
        {"in order", in_order(p5, forward), &five},
        {"in reverse", in_order(p5, backward), &five},
        {"one part missing", in_order(p5, but_one, V::taken), nullptr},
        {"the list held is as new", in_order(p5, {0}, V::stale), nullptr, 5},
    };
    {   // Every part twice, the copy at once: the copy is ignored.
        case_t c{"each part twice", {}, &five};
        for (size_t i = 0; i < p5.size(); ++i) {
            c.steps.push_back({&p5[i], i + 1 == p5.size() ? V::complete : V::taken});
            // The final part gets no copy: completion has emptied the assembly, so a repeat would
            // be taken as the start of a new list.
            if (i + 1 < p5.size()) c.steps.push_back({&p5[i], V::duplicate});
        }
        cases.push_back(std::move(c));
    }
    {   // A newer serial starts afresh; the older one's parts are then ignored.
        case_t c{"serial 6 overtakes serial 5", {}, &six};
        // Ten of the 32 parts of serial 5 are in when serial 6 begins. Its first part discards
        // them, and parts 10 to 19 of serial 5, sent in between, have to be stale without harming
        // the newer list.
        for (size_t i = 0; i < 10; ++i) c.steps.push_back({&p5[i], V::taken});
        for (size_t i = 0; i < p6.size(); ++i) {
            c.steps.push_back({&p6[i], i + 1 == p6.size() ? V::complete : V::taken});
            if (i < 10) c.steps.push_back({&p5[i + 10], V::stale});
        }
        cases.push_back(std::move(c));
    }
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.what);
        // Fresh for each case, as leftover parts would change the verdicts. The assert below stops
        // at the first wrong step, since later verdicts depend on it.
        adm_assembly_t a;
        std::vector<uint8_t> whole;
        for (size_t k = 0; k < c.steps.size(); ++k)
            ASSERT_EQ(int(adm_assembly_take(a, c.steps[k].part->data(), c.steps[k].part->size(), c.held, whole)),
                      int(c.steps[k].want)) << "step " << k;
        if (c.whole != nullptr) EXPECT_EQ(whole, *c.whole);
        else EXPECT_TRUE(whole.empty());
    }
}

TEST(BlocklistParts, PartsOfAnotherCutOrOutOfTheirPlaceAreRefused) {
    const ca_t ca = make_ca("adm");
    const std::vector<uint8_t> list = big_list(ca, 5, 100);   // 3,324 bytes: 4 parts of 831
    const auto parts = parts_of(list, 5);
    ASSERT_EQ(parts.size(), 4u);
    // Copies a good part and overwrites one header byte at its datagram offset: 33 lies in the
    // reserved word, 37 and 39 are the low bytes of index and count.
    auto with = [&](size_t part, size_t at, uint8_t v) {
        std::vector<uint8_t> d = parts[part];
        d[at] = v;
        return d;
    };
    std::vector<uint8_t> longer = parts[1], shorter = parts[3];
    longer.push_back(0);
    shorter.pop_back();
    // Each row has to fail on its header or length alone. A count of 5 is a valid cut in itself,
    // but then a part would be 665 bytes, not 831. Index 4 is one past the last of 4 parts.
    const std::vector<std::pair<const char*, std::vector<uint8_t>>> bad = {
        {"one byte more", longer},
        {"one byte less", shorter},
        {"index past count", with(0, 37, 4)},
        {"count 0", with(0, 39, 0)},
        {"another cut of the same list", with(0, 39, 5)},
        {"reserved bytes set", with(0, 33, 1)},
        {"a total below any list", with(0, 30, 0)},
        {"a total past the largest", with(0, 28, 0x7f)},
        {"header only", std::vector<uint8_t>(parts[0].begin(), parts[0].begin() + ADM_PART_HEAD)},
    };
    for (const auto& [what, d] : bad) {
        SCOPED_TRACE(what);
        adm_assembly_t a;
        std::vector<uint8_t> whole;
        EXPECT_EQ(adm_assembly_take(a, d.data(), d.size(), 0, whole), adm_part_verdict::refused);
        EXPECT_EQ(a.have, 0u);
    }
    // Parts that say serial 7 around a list of serial 5: whole, but not the list they claim.
    std::vector<std::vector<uint8_t>> relabelled = parts;
    // Byte 27 is the low byte of the eight-byte serial at 20. The headers still agree with one
    // another, so nothing looks wrong until the whole list can be read.
    for (auto& d : relabelled) d[27] = 7;
    adm_assembly_t a;
    std::vector<uint8_t> whole;
    for (size_t i = 0; i + 1 < relabelled.size(); ++i)
        EXPECT_EQ(adm_assembly_take(a, relabelled[i].data(), relabelled[i].size(), 0, whole), adm_part_verdict::taken);
    // The last part completes the list, and only now is the 7 in the headers compared with the 5
    // inside the signed bytes. The list is dropped instead of handed over.
    EXPECT_EQ(adm_assembly_take(a, relabelled[3].data(), relabelled[3].size(), 0, whole), adm_part_verdict::refused);
    EXPECT_TRUE(whole.empty());
    // The encoder makes no cut a receiver would refuse.
    ryx_common_t cmn{};
    std::vector<uint8_t> d(2048);
    EXPECT_EQ(adm_encode_blocklist_part(d.data(), d.size(), &cmn, list, 5, 4, 4), -1);
    EXPECT_EQ(adm_encode_blocklist_part(d.data(), d.size(), &cmn, list, 5, 0, 1000), -1);   // the last part empty
    EXPECT_EQ(adm_encode_blocklist_part(d.data(), 100, &cmn, list, 5, 0, 4), -1);
}

}  // namespace

namespace {

void write_file(const std::string& path, const std::string& text) {
    std::ofstream f(path);
    f << text;
}

// Puts an edge context between two UDP endpoints: sn plays its supernode, other a stranger. SetUp
// writes an identity to disk but doesn't load it, so a test can also run the edge without one;
// load_identity does the rest when called.
class EdgeAdmission : public ::testing::Test {
protected:
    ca_t ca = make_ca("admtest");
    member_t m = make_member(ca, 0x31);
    std::array<uint8_t, 32> sn_priv{}, sn_pub{};
    EVP_PKEY* sn_key = nullptr;
    std::unique_ptr<edge_context_t> eee;
    udp_endpoint sn, other;
    std::string dir;

    void SetUp() override {
        ASSERT_EQ(identity_keygen_x25519(sn_priv, sn_pub), 0);
        sn_key = noise_key_from_private(sn_priv);
        // mkdtemp replaces the X's in place, so the template has to be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/ryx-admission-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        write_file(dir + "/m.key", armour_encode(ARMOUR_X25519_KEY, m.priv));
        write_file(dir + "/m.crt", armour_encode(ARMOUR_CERT, m.der));
        write_file(dir + "/ca.crt", armour_encode(ARMOUR_CERT, ca.der));
        write_file(dir + "/m.identity", "key " + dir + "/m.key\ncert " + dir + "/m.crt\nca " + dir + "/ca.crt\n");
        eee = std::make_unique<edge_context_t>();
        eee->main_sock = open_socket(0, 0);
        ASSERT_GE(eee->main_sock, 0);
        std::snprintf(reinterpret_cast<char*>(eee->community), sizeof(eee->community), "admtest");
        std::memcpy(eee->device.mac_addr, m.cert.macs[0].data(), 6);
        eee->holepunch_interval = 25;
        // From here the edge regards sn as its supernode; the cookie bytes and the pending flag
        // below make it look as if a REGISTER_SUPER had just been sent.
        eee->supernode_sock = sn.sock;
        for (auto& b : eee->super_cookie) b = 0x11;
        eee->register_super_pending = 1;
    }
    void TearDown() override {
        transop_t* op = &eee->transops[TRANSOP_SLOT_IDENTITY];
        if (op->deinit != nullptr) op->deinit(op);
        ::close(eee->main_sock);
        noise_key_free(sn_key);
        // rmdir removes only an empty directory, so the files go first.
        for (const char* f : {"/m.key", "/m.crt", "/ca.crt", "/m.identity"}) ::unlink((dir + f).c_str());
        ::rmdir(dir.c_str());
    }
    void load_identity() {
        transop_t* op = &eee->transops[TRANSOP_SLOT_IDENTITY];
        ASSERT_EQ(transop_identity_init(op), 0);
        ASSERT_EQ(transop_identity_configure(op, (dir + "/m.identity").c_str(), 1000), 0);
    }
    // A challenge as the supernode sends it, for cookie, handed to the edge as if from `from`.
    void challenge(const uint8_t* cookie, const ryx_sock_t& from) {
        ryx_common_t cmn{};
        cmn.ttl = 2;
        cmn.msg_type = MSG_TYPE_REGISTER_CHALLENGE;
        std::memcpy(cmn.community, eee->community, 16);
        adm_challenge_t c{};
        std::memcpy(c.cookie, cookie, 4);
        std::memcpy(c.edgeMac, eee->device.mac_addr, 6);
        c.stamp = 0xabcdef;
        c.sn_key = sn_pub;
        c.challenge.fill(0x77);
        std::vector<uint8_t> buf(ADM_CHALLENGE_MSG_SIZE);
        size_t len = 0;
        adm_encode_challenge(buf.data(), len, &cmn, &c);
        handle_REGISTER_CHALLENGE(eee.get(), &cmn, buf.data(), len, len - RYX_COMMON_SIZE, RYX_COMMON_SIZE, &from, 1000);
    }
};

TEST_F(EdgeAdmission, OnlyItsOwnChallengesAreAnsweredAndTheProofVerifies) {
    const uint8_t stale[4] = {0x11, 0x11, 0x11, 0x12};
    struct row_t {
        const char* what;
        bool identity;
        const uint8_t* cookie;
        bool from_supernode;
    };
    // The row without an identity must come first: once loaded, the identity stays for the rows
    // after it. The other two rows each get one thing wrong, so a reply would point at the check
    // that failed.
    const row_t ignored[] = {
        {"an edge without an identity", false, eee->super_cookie, true},
        {"another cookie", true, stale, true},
        {"from another socket", true, eee->super_cookie, false},
    };
    for (const row_t& r : ignored) {
        SCOPED_TRACE(r.what);
        if (r.identity && !transop_identity_ready(&eee->transops[TRANSOP_SLOT_IDENTITY])) load_identity();
        challenge(r.cookie, r.from_supernode ? sn.sock : other.sock);
    }
    // Sends are synchronous: had any of the above been answered, its proof would come first.
    challenge(eee->super_cookie, sn.sock);
    const auto got = collect_datagrams(sn.fd, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(collect_datagrams(other.fd, 0, 1).empty());
    adm_proof_t p;
    ASSERT_EQ(adm_decode_proof(&p, got[0].data(), got[0].size()), 0);
    EXPECT_EQ(got[0][3] & RYX_FLAGS_TYPE_MASK, MSG_TYPE_REGISTER_PROOF);
    EXPECT_EQ(std::memcmp(p.cookie, eee->super_cookie, 4), 0);
    EXPECT_EQ(std::memcmp(p.edgeMac, eee->device.mac_addr, 6), 0);
    EXPECT_EQ(p.stamp, 0xabcdefu);
    EXPECT_EQ(p.challenge[0], 0x77);
    // 25 is the holepunch_interval set in SetUp, carried in the proof's reg_interval.
    EXPECT_EQ(p.reg_interval, 25);
    EXPECT_EQ(std::vector<uint8_t>(p.cert.begin(), p.cert.end()), m.der);
    EXPECT_TRUE(adm_proof_tag_ok(&p, sn_key, sn_pub, m.cert.key));
}

TEST_F(EdgeAdmission, ABlocklistFromTheSupernodeIsTakenOnlyWhenSignedAndNewer) {
    load_identity();
    const identity_t* id = transop_identity_self(&eee->transops[TRANSOP_SLOT_IDENTITY]);
    ASSERT_NE(id, nullptr);
    const ca_t other_ca = make_ca("admtest");
    struct row_t {
        const char* what;
        const ca_t* signer;
        uint64_t serial;
        uint64_t held_after;
    };
    // Runs in order on one edge, with held_after as the serial expected after that row. The first
    // and second rows share serial 5, so the refused list must not have moved the edge's serial,
    // or the good one would look no newer.
    const row_t rows[] = {
        {"signed by another CA", &other_ca, 5, 0},
        {"newer", &ca, 5, 5},
        {"the same again", &ca, 5, 5},
        {"older", &ca, 4, 5},
    };
    for (const row_t& r : rows) {
        SCOPED_TRACE(r.what);
        blocklist_t bl{};
        bl.issuer = r.signer->fp;
        bl.serial = r.serial;
        bl.revoked = {m.fp};
        std::vector<uint8_t> der;
        ASSERT_EQ(blocklist_sign(bl, r.signer->seed, der), 0);
        std::vector<uint8_t> msg(RYX_COMMON_SIZE + der.size());
        ryx_common_t cmn{};
        cmn.msg_type = MSG_TYPE_BLOCKLIST;
        size_t idx = 0;
        ASSERT_EQ(adm_encode_blocklist(msg.data(), msg.size(), idx, &cmn, der), int(msg.size()));
        handle_BLOCKLIST(eee.get(), &cmn, msg.data(), msg.size(), msg.size() - RYX_COMMON_SIZE, RYX_COMMON_SIZE,
                         &sn.sock, 1000);
        EXPECT_EQ(id->blocklist.serial, r.held_after);
    }
}

TEST_F(EdgeAdmission, AListInPartsIsTakenWholeOnceSignedAndNewer) {
    load_identity();
    const identity_t* id = transop_identity_self(&eee->transops[TRANSOP_SLOT_IDENTITY]);
    ASSERT_NE(id, nullptr);
    auto hand = [&](const std::vector<uint8_t>& d, const ryx_sock_t& from) {
        ryx_common_t cmn{};
        cmn.msg_type = MSG_TYPE_BLOCKLIST_PART;
        handle_BLOCKLIST(eee.get(), &cmn, d.data(), d.size(), d.size() - RYX_COMMON_SIZE, RYX_COMMON_SIZE, &from, 1000);
    };
    const std::vector<uint8_t> list = big_list(ca, 5, 1000);
    auto parts = parts_of(list, 5);
    // One byte of one part changed: put together, but the signature fails, and nothing is taken.
    std::vector<std::vector<uint8_t>> forged = parts;
    // Byte 100 of part 17 is byte 17 * 1,004 + 100 = 17,168 of the list, far beyond the serial at
    // byte 40, so the parts still assemble and only the signature can catch the change.
    forged[17][ADM_PART_HEAD + 100] ^= 1;
    for (const auto& d : forged) hand(d, sn.sock);
    EXPECT_EQ(id->blocklist.serial, 0u);
    // From another socket than the supernode's: ignored.
    for (const auto& d : parts) hand(d, other.sock);
    EXPECT_EQ(id->blocklist.serial, 0u);
    // Shuffled, with copies: taken once the last part is in.
    std::vector<size_t> order(parts.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = (i * 7) % order.size();   // 7 is prime to 32
    // Leaves out the last of the order, so 31 of 32 parts are in, twice over, when the serial is
    // checked. Had copies been counted, the list would have looked complete halfway.
    for (size_t k = 0; k + 1 < order.size(); ++k) {
        hand(parts[order[k]], sn.sock);
        hand(parts[order[k]], sn.sock);
    }
    EXPECT_EQ(id->blocklist.serial, 0u);
    // The forged list had the same serial and cut, so this also shows that a failed one leaves
    // nothing behind to block the good one.
    hand(parts[order.back()], sn.sock);
    EXPECT_EQ(id->blocklist.serial, 5u);
    EXPECT_EQ(id->blocklist.revoked.size(), 1000u);
}

}  // namespace
