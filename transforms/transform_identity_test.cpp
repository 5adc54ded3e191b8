// The identity transform through the record's entry points, as the frame paths call them: two
// records configured from identity files, linked back to back; frames, replays, the identity
// file's refusals, and a blocklist reload that ends a session.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <atomic>
#include <chrono>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "identity/identity_test_util.h"
#include "tests/support/test_support.h"
#include "transforms/transform_identity.h"
#include "identity/session.h"
#include "transforms/transop_select.h"

namespace {

using namespace identity_test;

struct sent_t {
    int from;
    std::array<uint8_t, 14> eth;
    std::vector<uint8_t> msg;
};
std::deque<sent_t>* g_sent = nullptr;

void link_send(void* owner, const uint8_t*, const uint8_t* eth, const uint8_t* msg, size_t len) {
    sent_t s;
    s.from = int(reinterpret_cast<intptr_t>(owner));
    memcpy(s.eth.data(), eth, 14);
    s.msg.assign(msg, msg + len);
    g_sent->push_back(s);
}

const uint8_t COMMUNITY[16] = {'l', 'a', 'b'};

class IdentityTransform : public testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = testing::TempDir() + "ryx_identity_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        g_sent = &sent_;
        for (int i = 0; i < 2; ++i) members_.push_back(make_member(ca_, uint8_t(i + 1)));
        write("ca.crt", armour_encode(ARMOUR_CERT, ca_.der));
        for (int i = 0; i < 2; ++i) {
            const std::string n = std::to_string(i);
            write("m" + n + ".key", armour_encode(ARMOUR_X25519_KEY, members_[size_t(i)].priv));
            write("m" + n + ".crt", armour_encode(ARMOUR_CERT, members_[size_t(i)].der));
            write("m" + n + ".identity", "# member " + n + "\nkey " + dir_ + "/m" + n + ".key\ncert " + dir_ + "/m" + n +
                                             ".crt\nca " + dir_ + "/ca.crt\nblocklist " + dir_ + "/bl\naead aesgcm\n");
        }
        write_blocklist(1, {});
        for (int i = 0; i < 2; ++i) {
            ASSERT_EQ(transop_identity_init(&ops_[i]), 0);
            ASSERT_EQ(transop_identity_configure(&ops_[i], path("m" + std::to_string(i) + ".identity").c_str(), time(nullptr)), 0);
            const uint8_t mac[6] = {2, 0, 0, 0, 0, uint8_t(i + 1)};
            transop_identity_set_link(&ops_[i], mac, COMMUNITY, 3, reinterpret_cast<void*>(intptr_t(i)), link_send);
        }
    }
    void TearDown() override {
        for (auto& op : ops_)
            if (op.deinit != nullptr) op.deinit(&op);
        for (const auto& f : files_) unlink(f.c_str());
        rmdir(dir_.c_str());
    }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    void write(const std::string& name, const std::string& text) {
        FILE* f = fopen(path(name).c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs(text.c_str(), f);
        fclose(f);
        files_.push_back(path(name));
    }
    void write_blocklist(uint64_t serial, std::vector<cert_fp_t> fps) {
        blocklist_t bl{ca_.fp, serial, 1000, std::move(fps)};
        std::vector<uint8_t> der;
        ASSERT_EQ(blocklist_sign(bl, ca_.seed, der), 0);
        unlink(path("bl").c_str());
        write("bl", armour_encode(ARMOUR_BLOCKLIST, der));
    }
    // A frame from member i to member j through encode; a datagram (if any) joins the wire.
    int encode(int i, int j, const std::vector<uint8_t>& payload) {
        std::array<uint8_t, 14> eth = {2, 0, 0, 0, 0, uint8_t(j + 1), 2, 0, 0, 0, 0, uint8_t(i + 1), 0x08, 0x00};
        const transop_ad_t ad{.community = COMMUNITY, .msg_type = 3, .transform_id = TRANSFORM_ID_IDENTITY, .eth_hdr = eth.data()};
        std::vector<uint8_t> out(2048);
        const int n = transop_encode(&ops_[i], &ad, out.data(), uint32_t(out.size()), payload.data(), uint32_t(payload.size()));
        if (n > 0) sent_.push_back(sent_t{i, eth, std::vector<uint8_t>(out.begin(), out.begin() + n)});
        return n;
    }
    int decode(int to, const sent_t& s, std::vector<uint8_t>* frame = nullptr) {
        const transop_ad_t ad{.community = COMMUNITY, .msg_type = 3, .transform_id = TRANSFORM_ID_IDENTITY, .eth_hdr = s.eth.data()};
        std::vector<uint8_t> out(2048);
        const int n = transop_decode(&ops_[to], &ad, out.data(), uint32_t(out.size()), s.msg.data(), uint32_t(s.msg.size()));
        if (n > 0 && frame != nullptr) frame->assign(out.begin(), out.begin() + n);
        return n;
    }
    void pump() {
        for (int guard = 0; !sent_.empty() && guard < 100; ++guard) {
            const sent_t s = sent_.front();
            sent_.pop_front();
            std::vector<uint8_t> frame;
            if (decode(1 - s.from, s, &frame) > 0) delivered_.push_back(frame);
        }
    }

    ca_t ca_ = make_ca("lab");
    std::vector<member_t> members_;
    std::string dir_;
    std::vector<std::string> files_;
    std::deque<sent_t> sent_;
    std::vector<std::vector<uint8_t>> delivered_;   // frames pump decoded
    transop_t ops_[2]{};
};

TEST_F(IdentityTransform, FramesFlowThroughTheRecordAndAreTakenOnce) {
    EXPECT_TRUE(transop_identity_ready(&ops_[0]));
    EXPECT_NE(ops_[0].tick(&ops_[0], time(nullptr)).can_tx, 0);
    const std::vector<uint8_t> frame(100, 0x42);
    EXPECT_EQ(encode(0, 1, frame), 0);   // the first frame starts the handshake and waits for it
    pump();
    ASSERT_EQ(delivered_.size(), 1u);
    EXPECT_EQ(delivered_[0], frame);
    ASSERT_GT(encode(0, 1, frame), 0);
    const sent_t d = sent_.back();
    sent_.clear();
    std::vector<uint8_t> got;
    EXPECT_EQ(decode(1, d, &got), int(frame.size()));
    EXPECT_EQ(got, frame);
    EXPECT_EQ(decode(1, d), -1);                        // a replay
    ASSERT_GT(encode(1, 0, frame), 0);                  // and the other way
    EXPECT_EQ(decode(0, sent_.back()), int(frame.size()));
    // Relabelled to another pair of MACs, the same bytes do not authenticate.
    sent_t moved = d;
    moved.eth[11] = 9;
    EXPECT_EQ(decode(1, moved), -1);
}

// A newer blocklist ends the revoked member's sessions at once, whether it is handed over by a
// reload or noticed in the file by the once-a-second periodic run.
TEST_F(IdentityTransform, BlocklistEndsTheSessionOfARevokedMember) {
    const struct {
        const char* how;
        bool periodic;
    } ways[] = {{"reload", false}, {"file noticed by the periodic run", true}};
    uint64_t serial = 1;
    for (const auto& w : ways) {
        SCOPED_TRACE(w.how);
        TearDown();
        files_.clear();
        sent_.clear();
        delivered_.clear();
        members_.clear();
        for (auto& op : ops_) op = transop_t{};
        SetUp();
        const std::vector<uint8_t> frame(60, 1);
        encode(0, 1, frame);
        pump();
        ASSERT_GT(encode(0, 1, frame), 0);
        const sent_t d = sent_.back();
        sent_.clear();
        const time_t now = time(nullptr);
        if (w.periodic) {
            transop_identity_periodic(&ops_[1], now);   // the file as it is: nothing ends
            ASSERT_GT(encode(0, 1, frame), 0);
            EXPECT_GT(decode(1, sent_.back()), 0);
            sent_.clear();
            write_blocklist(++serial, {members_[0].fp});
            transop_identity_periodic(&ops_[1], now + 1);
        } else {
            EXPECT_EQ(transop_identity_reload_blocklist(&ops_[1]), 0);   // same serial: nothing new
            write_blocklist(++serial, {members_[0].fp});
            EXPECT_EQ(transop_identity_reload_blocklist(&ops_[1]), 1);
        }
        EXPECT_EQ(decode(1, d), -1);
        // A frame for the revoked member waits for a handshake that cannot complete.
        delivered_.clear();
        EXPECT_EQ(encode(1, 0, frame), 0);
        pump();
        EXPECT_TRUE(delivered_.empty());
    }
}

// The data path's halves on worker threads while the control thread rekeys the very sessions they
// use (handshakes run through decode_accept, sessions replaced and retired): every seal and every
// open either gives the right bytes or refuses cleanly, and the table is sound afterwards. Under
// the sanitizer trees this is where a session freed too early or a torn look-up shows.
TEST_F(IdentityTransform, HalvesOnWorkersWhileTheControlThreadRekeys) {
    ASSERT_EQ(ops_[0].any_thread & (TRANSOP_ANY_THREAD_ENCODE | TRANSOP_ANY_THREAD_DECODE),
              TRANSOP_ANY_THREAD_ENCODE | TRANSOP_ANY_THREAD_DECODE);
    const std::vector<uint8_t> frame(200, 0x5a);
    encode(0, 1, frame);
    pump();
    delivered_.clear();
    std::array<uint8_t, 14> eth = {2, 0, 0, 0, 0, 2, 2, 0, 0, 0, 0, 1, 0x08, 0x00};
    const transop_ad_t ad{.community = COMMUNITY, .msg_type = 3, .transform_id = TRANSFORM_ID_IDENTITY, .eth_hdr = eth.data()};
    constexpr size_t N = 300;
    // Datagrams to open, and reservations to seal, all under the first session.
    std::vector<sent_t> wire;
    for (size_t i = 0; i < N; ++i) {
        ASSERT_GT(encode(0, 1, frame), 0);
        wire.push_back(sent_.back());
    }
    sent_.clear();
    std::vector<transop_tx_note_t> notes(N);
    for (auto& n : notes) ASSERT_EQ(ops_[0].encode_reserve_ad(&ops_[0], &ad, 2048, frame.data(), uint32_t(frame.size()), &n), 1);

    std::atomic<bool> stop{false};
    std::atomic<size_t> bad{0}, opened{0}, sealed{0};
    std::atomic<int> first_rounds{0};   // workers that went once through every datagram
    std::vector<std::thread> workers;
    for (int w = 0; w < 3; ++w)
        workers.emplace_back([&, w] {
            std::vector<uint8_t> out(2048);
            for (size_t round = 0; !stop.load() || round < 2; ++round) {
                for (size_t i = size_t(w); i < N; i += 3) {
                    transop_rx_note_t rn{};
                    const transop_ad_t rad{.community = COMMUNITY, .msg_type = 3, .transform_id = TRANSFORM_ID_IDENTITY,
                                           .eth_hdr = wire[i].eth.data()};
                    const int n = ops_[1].decode_open(&ops_[1], &rad, out.data(), uint32_t(out.size()),
                                                      wire[i].msg.data(), uint32_t(wire[i].msg.size()), &rn);
                    if (n == int(frame.size()) && std::equal(frame.begin(), frame.end(), out.begin())) ++opened;
                    else if (n != -1) ++bad;
                    const int m = ops_[0].encode_reserved(&ops_[0], &ad, &notes[i], out.data(), uint32_t(out.size()),
                                                          frame.data(), uint32_t(frame.size()));
                    if (m == int(frame.size() + HS_DATA_OVERHEAD)) ++sealed;
                    else if (m != -1) ++bad;
                }
                if (round == 0) ++first_rounds;
            }
        });
    // The rekeys start once every worker has been through its datagrams under the first session,
    // however fast the handshakes are against the workers' start, and however late a busy machine
    // runs the threads (bounded like any wait for a thread to start); the workers keep going meanwhile.
    const auto started = std::chrono::steady_clock::now();
    while (first_rounds.load() < 3 && std::chrono::steady_clock::now() - started < std::chrono::milliseconds(ready_ms()))
        std::this_thread::yield();
    // The control thread: rekeys, each a whole handshake through the records' own entry points.
    id_table_t* t0 = transop_identity_table(&ops_[0]);
    const uint64_t before = t0->stats.handshakes_done;
    constexpr int REKEYS = 6;
    std::vector<uint8_t> scratch(2048);
    std::array<uint8_t, ID_AD_SIZE> trigger_ad{};
    for (int k = 0; k < REKEYS; ++k) {
        // Past the rekey time as the sender's clock sees it: the frame still goes (sealed here, or
        // relayed, since nothing came back), the initiation beside it.
        EXPECT_GE(id_seal(*t0, std::span<const uint8_t, 6>(eth.data(), 6), trigger_ad, frame, scratch.data(),
                          scratch.size(), time(nullptr) + ID_REKEY_AFTER_TIME),
                  0);
        pump();
    }
    stop = true;
    for (auto& w : workers) w.join();
    EXPECT_EQ(t0->stats.handshakes_done, before + REKEYS);
    EXPECT_EQ(bad.load(), 0u);
    EXPECT_GT(opened.load(), 0u);
    EXPECT_GT(sealed.load(), 0u);
    // The first session was retired two rekeys ago: its datagrams no longer open, and new frames flow.
    std::vector<uint8_t> out(2048);
    transop_rx_note_t rn{};
    EXPECT_EQ(ops_[1].decode_open(&ops_[1], &ad, out.data(), 2048, wire[0].msg.data(), uint32_t(wire[0].msg.size()), &rn), -1);
    transop_identity_periodic(&ops_[0], time(nullptr));
    transop_identity_periodic(&ops_[1], time(nullptr));
    delivered_.clear();
    EXPECT_GE(encode(0, 1, frame), 0);   // sealed here, or relayed while nothing came back
    pump();
    ASSERT_EQ(delivered_.size(), 1u);
    EXPECT_EQ(delivered_[0], frame);
}

TEST_F(IdentityTransform, IdentityFileRefusals) {
    write("k_other", armour_encode(ARMOUR_X25519_KEY, members_[1].priv));
    const std::string base = "cert " + path("m0.crt") + "\nca " + path("ca.crt") + "\n";
    const struct {
        const char* what;
        std::string text;
    } cases[] = {
        {"no key line", base},
        {"unknown setting", "key " + path("m0.key") + "\n" + base + "colour blue\n"},
        {"unknown AEAD", "key " + path("m0.key") + "\n" + base + "aead rot13\n"},
        {"missing key file", "key " + path("absent") + "\n" + base},
        {"key of another member", "key " + path("k_other") + "\n" + base},
        {"CA file is a member certificate", "key " + path("m0.key") + "\ncert " + path("m0.crt") + "\nca " + path("m1.crt") + "\n"},
        {"blocklist file missing", "key " + path("m0.key") + "\n" + base + "blocklist " + path("absent") + "\n"},
    };
    int k = 0;
    for (const auto& c : cases) {
        const std::string name = "bad" + std::to_string(k++);
        write(name, c.text);
        transop_t op{};
        ASSERT_EQ(transop_identity_init(&op), 0);
        EXPECT_EQ(transop_identity_configure(&op, path(name).c_str(), time(nullptr)), -1) << c.what;
        EXPECT_FALSE(transop_identity_ready(&op)) << c.what;
        EXPECT_EQ(op.tick(&op, time(nullptr)).can_tx, 0) << c.what;
        op.deinit(&op);
    }
}

// An edge holding an identity: it sends with transform 5 and takes nothing else, except inside
// the identity file's migration window, where the community key's rules still hold.
TEST_F(IdentityTransform, EdgeSendsAndTakesOnlyTheIdentityOutsideTheMigrationWindow) {
    const time_t now = time(nullptr);
    const std::string migrating = "key " + path("m0.key") + "\ncert " + path("m0.crt") + "\nca " + path("ca.crt") +
                                  "\nmigration-until " + std::to_string(now + 3600) + "\n";
    write("migrating.identity", migrating);
    struct row_t {
        const char* what;
        std::string file;
        uint32_t tx_slot;
        rx_policy_t gcm, identity, twofish;
    };
    const row_t rows[] = {
        {"no identity", "", TRANSOP_SLOT_NULL, RX_LEARN_FIRST, RX_LEARN_FIRST, RX_LEARN_FIRST},
        {"identity", path("m0.identity"), TRANSOP_SLOT_IDENTITY, RX_REFUSE, RX_LEARN_VERIFIED, RX_REFUSE},
        {"in the migration window", path("migrating.identity"), TRANSOP_SLOT_NULL, RX_LEARN_FIRST, RX_LEARN_VERIFIED,
         RX_LEARN_FIRST},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        test_edge e;
        if (!r.file.empty()) {
            ASSERT_EQ(transop_identity_init(&e->transops[TRANSOP_SLOT_IDENTITY]), 0);
            ASSERT_EQ(transop_identity_configure(&e->transops[TRANSOP_SLOT_IDENTITY], r.file.c_str(), now), 0);
        }
        pick_tx_transop(e.get(), now);
        EXPECT_EQ(e->tx_transop_idx, r.tx_slot);
        EXPECT_EQ(transop_accepts(e.get(), TRANSFORM_ID_GCM, now), r.gcm);
        EXPECT_EQ(transop_accepts(e.get(), TRANSFORM_ID_IDENTITY, now), r.identity);
        EXPECT_EQ(transop_accepts(e.get(), TRANSFORM_ID_TWOFISH, now), r.twofish);
    }
}

// A key-schedule entry of transform 5 names the identity file; the loader makes the record.
TEST_F(IdentityTransform, KeyScheduleEntryNamesTheIdentityFile) {
    const time_t now = time(nullptr);
    write("keys", std::to_string(now - 10) + " " + std::to_string(now + 1000) + " 5 " + path("m0.identity") + "\n");
    test_edge e;
    snprintf(e->keyfile, sizeof(e->keyfile), "%s", path("keys").c_str());
    ASSERT_EQ(load_keyschedule(e.get()), 0);
    EXPECT_TRUE(transop_identity_ready(&e->transops[TRANSOP_SLOT_IDENTITY]));
    EXPECT_EQ(e->tx_transop_idx, TRANSOP_SLOT_IDENTITY);
    // A second load (the console's reload) takes it again in place.
    ASSERT_EQ(load_keyschedule(e.get()), 0);
    EXPECT_TRUE(transop_identity_ready(&e->transops[TRANSOP_SLOT_IDENTITY]));
    // A bad file is refused with the line named.
    write("badkeys", std::to_string(now - 10) + " " + std::to_string(now + 1000) + " 5 " + path("absent") + "\n");
    test_edge f;
    snprintf(f->keyfile, sizeof(f->keyfile), "%s", path("badkeys").c_str());
    EXPECT_NE(load_keyschedule(f.get()), 0);
    EXPECT_FALSE(transop_identity_ready(&f->transops[TRANSOP_SLOT_IDENTITY]));
}

}  // namespace
