// The AES-GCM transform: layout and sizes, tampering anywhere in what the tag covers, the replay
// window (against a plain model), restarted senders and nonce uniqueness, key entries, the sender
// table bound, and the receive policy of an edge that holds AES-GCM keys.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host/trace.h"
#include "tests/support/test_support.h"
#include "transforms/transform_gcm.h"
#include "transforms/transop_select.h"

namespace {

const std::string KEY_A = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
const std::string KEY_B = "f0e0d0c0b0a090807060504030201000f1e1d1c1b1a191817161514131211101";
constexpr int32_t FAR = 2'000'000'000;
constexpr time_t NOW = 1'700'000'000;

cipher_spec_t entry(uint16_t transform, int32_t from, int32_t until, const std::string& data) {
    cipher_spec_t s{};
    s.transform = transform;
    s.valid_from = from;
    s.valid_until = until;
    s.data_len = static_cast<uint16_t>(data.size());
    strncpy(s.data, data.c_str(), sizeof(s.data) - 1);
    return s;
}

// The clear parts of one PACKET and its payload, in the order a tamper sweep walks them.
struct wire_t {
    std::array<uint8_t, 16> community{'g', 'c', 'm', 'n', 'e', 't'};
    uint8_t msg_type = MSG_TYPE_PACKET;
    uint16_t transform = TRANSFORM_ID_GCM;
    std::array<uint8_t, 14> eth{2, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0, 2, 0x08, 0x00};
    bytes payload;

    transop_ad_t ad() const {
        return transop_ad_t{.community = community.data(), .msg_type = msg_type, .transform_id = transform,
                            .eth_hdr = eth.data()};
    }
    size_t size() const { return 16 + 1 + 2 + 14 + payload.size(); }
    // Flips bits of byte i of the sweep order: community, type, transform, Ethernet header, payload.
    void flip(size_t i, uint8_t mask) {
        if (i < 16) community[i] ^= mask;
        else if (i == 16) msg_type ^= mask;
        else if (i < 19) transform ^= static_cast<uint16_t>(mask << (i == 17 ? 8 : 0));
        else if (i < 33) eth[i - 19] ^= mask;
        else payload[i - 33] ^= mask;
    }
};

bytes pattern(size_t n, uint8_t seed) {
    bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 13);
    return b;
}

uint64_t be64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
    return v;
}

// Owns one AES-GCM record for a test.
struct gcm_record {
    transop_t op{};
    explicit gcm_record(const std::string& key = KEY_A, uint32_t sa = 1) {
        EXPECT_EQ(transop_gcm_init(&op), 0);
        if (!key.empty()) {
            const cipher_spec_t e = entry(TRANSFORM_ID_GCM, 0, FAR, std::to_string(sa) + "_" + key);
            EXPECT_EQ(op.addspec(&op, &e), 0);
            EXPECT_EQ(op.tick(&op, NOW).can_tx, 1);
        }
    }
    gcm_record(const gcm_record&) = delete;
    gcm_record& operator=(const gcm_record&) = delete;
    ~gcm_record() {
        if (op.deinit != nullptr) op.deinit(&op);
    }
    wire_t seal(const bytes& frame) {
        wire_t w;
        w.payload.assign(frame.size() + GCM_OVERHEAD + 8, 0xEE);
        const transop_ad_t ad = w.ad();
        const int n = transop_encode(&op, &ad, w.payload.data(), static_cast<uint32_t>(w.payload.size()),
                                     frame.data(), static_cast<uint32_t>(frame.size()));
        EXPECT_EQ(n, static_cast<int>(frame.size() + GCM_OVERHEAD));
        w.payload.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return w;
    }
    int open(const wire_t& w, bytes* out = nullptr, uint32_t room = 2034) {
        bytes buf(room + 1, 0xEE);
        const transop_ad_t ad = w.ad();
        const int n = transop_decode(&op, &ad, buf.data(), room, w.payload.data(),
                                     static_cast<uint32_t>(w.payload.size()));
        EXPECT_EQ(buf[room], 0xEE) << "wrote past the room";
        if (out != nullptr) out->assign(buf.begin(), buf.begin() + std::max(n, 0));
        return n;
    }
    gcm_stats_t stats() const { return transop_gcm_stats(&op); }
};

}  // namespace

TEST(GcmTransform, LayoutAndRoundTrip) {
    gcm_record tx, rx;
    ASSERT_NE(transop_gcm_sender_id(&tx.op), transop_gcm_sender_id(&rx.op));
    for (size_t len : {1u, 15u, 46u, 1400u, 1975u}) {
        SCOPED_TRACE(len);
        const bytes frame = pattern(len, static_cast<uint8_t>(len));
        const wire_t w = tx.seal(frame);
        ASSERT_EQ(w.payload.size(), len + 35);
        EXPECT_EQ(w.payload[0], 1);                                  // version
        EXPECT_EQ(be64(w.payload.data() + 1) >> 48, 1u);             // SA number
        EXPECT_EQ(be64(w.payload.data() + 3), transop_gcm_sender_id(&tx.op));
        EXPECT_NE(memcmp(w.payload.data() + 19, frame.data(), std::min<size_t>(len, 8)), 0);
        bytes back;
        ASSERT_EQ(rx.open(w, &back), static_cast<int>(len));
        EXPECT_EQ(back, frame);
    }
    // A frame of the default 1400-byte MTU, sealed, still fits a 1500-byte path in one IPv4
    // datagram (overlay header 22, Ethernet header 14, IPv4 and UDP 28): one byte more and every
    // full-size frame would travel as two fragments.
    EXPECT_LE(22 + 14 + tx.seal(pattern(1400, 1)).payload.size() + 28, 1500u);
    // The counters went 0, 1, 2, ... and nothing was refused.
    EXPECT_EQ(be64(tx.seal(pattern(10, 1)).payload.data() + 11), 6u);
    EXPECT_EQ(rx.stats().auth_failed + rx.stats().replayed, 0u);

    // Sizes: an empty body is not sent; one more byte than the room allows fails; so does a
    // decode into too little room, without writing past it.
    bytes out(64);
    wire_t w;
    const transop_ad_t ad = w.ad();
    const bytes in = pattern(27, 3);
    EXPECT_EQ(transop_encode(&tx.op, &ad, out.data(), 64, in.data(), 0), 0);
    EXPECT_EQ(transop_encode(&tx.op, &ad, out.data(), 64, in.data(), 29), 64);
    EXPECT_EQ(transop_encode(&tx.op, &ad, out.data(), 63, in.data(), 29), -1);
    const wire_t big = tx.seal(pattern(100, 9));
    EXPECT_EQ(rx.open(big, nullptr, 99), -1);
    EXPECT_EQ(rx.open(big, nullptr, 100), 100);
    // Without the associated data the transform refuses instead of sealing something unbound.
    EXPECT_EQ(tx.op.encode(&tx.op, out.data(), 64, in.data(), 10), -1);
    EXPECT_EQ(rx.op.decode(&rx.op, out.data(), 64, big.payload.data(), 64), -1);
}

TEST(GcmTransform, EveryTamperedByteIsDroppedAndCounted) {
    gcm_record tx, rx;
    const bytes frame = pattern(64, 5);
    const wire_t good = tx.seal(frame);
    uint64_t dropped = 0;
    for (size_t i = 0; i < good.size(); ++i) {
        for (const uint8_t mask : {uint8_t{0x01}, uint8_t{0x80}, uint8_t{0xff}}) {
            wire_t bad = good;
            bad.flip(i, mask);
            ASSERT_EQ(rx.open(bad), -1) << "byte " << i << " mask " << int{mask};
            ASSERT_EQ(rx.stats().auth_failed, ++dropped);
        }
    }
    // Cut short anywhere, it is refused too.
    for (size_t len = 0; len < good.payload.size(); ++len) {
        wire_t cut = good;
        cut.payload.resize(len);
        ASSERT_EQ(rx.open(cut), -1) << "length " << len;
    }
    // None of that moved the window: the untouched datagram still passes, once.
    bytes back;
    EXPECT_EQ(rx.open(good, &back), 64);
    EXPECT_EQ(back, frame);
    EXPECT_EQ(rx.stats().replayed, 0u);
    EXPECT_EQ(rx.open(good), -1);
    EXPECT_EQ(rx.stats().replayed, 1u);
}

TEST(GcmReplay, WindowAgainstAPlainModel) {
    // Boundary cases first, then a long random walk with jumps, each checked against a set of
    // seen counters and the highest one.
    struct step {
        uint64_t counter;
        int expected;
    };
    const std::vector<step> edges = {
        {0, 0}, {0, -1}, {5, 0}, {3, 0}, {4, 0}, {3, -1}, {2047, 0}, {0, -1},   // 0 is now 2047 back: too old
        {1, 0}, {1, -1}, {4096, 0}, {2049, 0}, {2048, -1}, {UINT64_MAX, -1}, {UINT64_MAX - 1, 0},
        {4096, -1},
    };
    auto w = std::make_unique<gcm_replay_t>();
    for (const step& s : edges) {
        EXPECT_EQ(gcm_replay_fresh(w.get(), s.counter), s.expected == 0) << s.counter;
        EXPECT_EQ(gcm_replay_update(w.get(), s.counter), s.expected) << s.counter;
    }

    std::mt19937_64 rng(16);
    w = std::make_unique<gcm_replay_t>();
    std::set<uint64_t> seen;
    uint64_t top = 0;
    for (int i = 0; i < 200000; ++i) {
        uint64_t c;
        switch (rng() % 8) {
            case 0: c = top + 1 + rng() % 5000; break;                    // a jump ahead
            case 1: c = top >= 2100 ? top - 2040 - rng() % 16 : top; break;   // around the window's edge
            default: c = top + 64 - std::min<uint64_t>(top + 64, rng() % 2200); break;   // near the top
        }
        const bool model = !seen.contains(c) && (seen.empty() || c > top || top - c < GCM_REPLAY_WINDOW);
        ASSERT_EQ(gcm_replay_fresh(w.get(), c), model) << "step " << i << " counter " << c << " top " << top;
        ASSERT_EQ(gcm_replay_update(w.get(), c) == 0, model) << "step " << i << " counter " << c;
        if (model) {
            seen.insert(c);
            top = std::max(top, c);
        }
    }
}

TEST(GcmReplay, ThroughTheDecoder) {
    gcm_record tx, rx;
    std::vector<wire_t> sent;
    for (int i = 0; i < 2100; ++i) sent.push_back(tx.seal(pattern(20, static_cast<uint8_t>(i))));
    struct {
        const char* what;
        size_t index;
        int expected;
    } const cases[] = {
        {"newest", 2099, 20},     {"exact replay", 2099, -1}, {"reordered", 2090, 20},
        {"reordered", 2095, 20},  {"oldest in window", 52, 20}, {"just too old", 51, -1},
        {"far too old", 0, -1},   {"reordered replay", 2095, -1},
    };
    uint64_t replays = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(rx.open(sent[c.index]), c.expected);
        if (c.expected < 0) ++replays;
        EXPECT_EQ(rx.stats().replayed, replays);
    }
    EXPECT_EQ(rx.stats().auth_failed, 0u);
}

// Runs work(i) for every i below n on four threads, in the order of a shuffled permutation.
template <typename F>
void on_threads_shuffled(size_t n, uint32_t seed, F work) {
    std::vector<size_t> order(n);
    for (size_t i = 0; i < n; ++i) order[i] = i;
    std::mt19937 rng(seed);
    std::shuffle(order.begin(), order.end(), rng);
    std::atomic<size_t> next{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (size_t k; (k = next.fetch_add(1)) < n;) work(order[k]);
        });
    for (std::thread& t : threads) t.join();
}

// The batched path's use of the two halves: encode_reserve in the frames' order, then the seals on
// any thread in any order, give the counters of one-by-one encoding; decode_open on any thread in
// any order, then decode_accept in arrival order, accepts each datagram's first arrival and
// refuses every copy that comes after it, whichever was opened first.
TEST(GcmThreads, HalvesOnWorkersKeepCounterOrderAndRefuseReplays) {
    gcm_record a, b, rx;
    ASSERT_EQ(rx.op.any_thread & (TRANSOP_ANY_THREAD_ENCODE | TRANSOP_ANY_THREAD_DECODE),
              TRANSOP_ANY_THREAD_ENCODE | TRANSOP_ANY_THREAD_DECODE);
    ASSERT_NE(rx.op.encode_reserve, nullptr);
    ASSERT_NE(rx.op.decode_open, nullptr);
    // Two senders' frames, interleaved.
    constexpr size_t FRAMES = 400;
    std::vector<bytes> frames;
    std::vector<wire_t> sealed(FRAMES);
    std::vector<transop_tx_note_t> tx_notes(FRAMES);
    std::vector<int> go(FRAMES);
    for (size_t i = 0; i < FRAMES; ++i) {
        frames.push_back(pattern(40 + i % 97, static_cast<uint8_t>(i)));
        transop_t* op = i % 3 == 0 ? &b.op : &a.op;
        sealed[i].payload.assign(frames[i].size() + GCM_OVERHEAD, 0);
        go[i] = op->encode_reserve(op, static_cast<uint32_t>(sealed[i].payload.size()),
                                   static_cast<uint32_t>(frames[i].size()), &tx_notes[i]);
        ASSERT_EQ(go[i], 1);
    }
    on_threads_shuffled(FRAMES, 7, [&](size_t i) {
        transop_t* op = i % 3 == 0 ? &b.op : &a.op;
        const transop_ad_t ad = sealed[i].ad();
        go[i] = op->encode_reserved(op, &ad, &tx_notes[i], sealed[i].payload.data(),
                                    static_cast<uint32_t>(sealed[i].payload.size()), frames[i].data(),
                                    static_cast<uint32_t>(frames[i].size()));
    });
    uint64_t next_a = 0, next_b = 0;
    for (size_t i = 0; i < FRAMES; ++i) {
        ASSERT_EQ(go[i], static_cast<int>(frames[i].size() + GCM_OVERHEAD)) << i;
        uint64_t& next = i % 3 == 0 ? next_b : next_a;
        EXPECT_EQ(be64(sealed[i].payload.data() + 11), next++) << "frame " << i << " sealed out of order";
    }

    // Arrivals: every datagram once, a copy of every fifth one somewhere later, and a forged one.
    std::mt19937 rng(11);
    std::vector<size_t> arrivals;
    for (size_t i = 0; i < FRAMES; ++i) arrivals.push_back(i);
    for (size_t i = 0; i < FRAMES; i += 5) {
        const size_t first = size_t(std::find(arrivals.begin(), arrivals.end(), i) - arrivals.begin());
        arrivals.insert(arrivals.begin() + long(first + 1 + rng() % (arrivals.size() - first)), i);
    }
    std::vector<wire_t> wire;
    for (size_t i : arrivals) wire.push_back(sealed[i]);
    wire.push_back(sealed[17]);
    wire.back().payload[30] ^= 1;   // a copy of a frame, forged: it never opens
    const size_t n = wire.size();
    std::vector<bytes> out(n, bytes(2034));
    std::vector<transop_rx_note_t> notes(n);
    std::vector<int> opened(n);
    on_threads_shuffled(n, 3, [&](size_t k) {
        const transop_ad_t ad = wire[k].ad();
        opened[k] = rx.op.decode_open(&rx.op, &ad, out[k].data(), 2034, wire[k].payload.data(),
                                      static_cast<uint32_t>(wire[k].payload.size()), &notes[k]);
    });
    std::vector<bool> seen(FRAMES, false);
    size_t copies = 0;
    for (size_t k = 0; k < n; ++k) {
        SCOPED_TRACE(k);
        if (k + 1 == n) {
            EXPECT_LT(opened[k], 0) << "the forged copy opened";
            continue;
        }
        const size_t i = arrivals[k];
        ASSERT_EQ(opened[k], static_cast<int>(frames[i].size())) << "a sound datagram did not open";
        const bool accepted = rx.op.decode_accept(&rx.op, &notes[k]) == 0;
        EXPECT_EQ(accepted, !seen[i]) << (seen[i] ? "a copy was accepted" : "a first arrival was refused");
        if (seen[i]) ++copies;
        seen[i] = true;
        EXPECT_EQ(bytes(out[k].begin(), out[k].begin() + opened[k]), frames[i]);
    }
    EXPECT_EQ(copies, FRAMES / 5);
    EXPECT_EQ(rx.stats().replayed, copies);
    EXPECT_EQ(rx.stats().auth_failed, 1u);
}

// Lanes reserve on one record at once: every counter is taken by exactly one reservation, none
// twice, and near the end the last counter stops every thread instead of letting one wrap to 0.
TEST(GcmThreads, ReservationsOnSeveralThreadsNeverShareACounter) {
    struct case_t {
        const char* name;
        uint64_t start;
        size_t per_thread;
    };
    constexpr int THREADS = 6;
    const case_t cases[] = {
        {"from the start", 0, 20000},
        {"at the end", UINT64_MAX - 500, 20000},   // 500 to hand out: nearly all refused
    };
    const int level = traceLevel;
    traceLevel = TRACE_ERROR - 1;   // every refusal logs an error line
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        gcm_record r;
        transop_gcm_set_tx_counter(&r.op, c.start);
        std::vector<std::vector<uint64_t>> took(THREADS);
        std::vector<size_t> refused(THREADS, 0);
        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < THREADS; ++t) {
            threads.emplace_back([&, t] {
                ready.fetch_add(1);
                while (ready.load() < THREADS) {
                }
                for (size_t i = 0; i < c.per_thread; ++i) {
                    transop_tx_note_t note{};
                    if (r.op.encode_reserve(&r.op, 200, 100, &note) == 1)
                        took[t].push_back(note.counter);
                    else
                        ++refused[t];
                }
            });
        }
        for (std::thread& t : threads) t.join();
        std::vector<uint64_t> all;
        size_t refusals = 0;
        for (int t = 0; t < THREADS; ++t) {
            EXPECT_TRUE(std::is_sorted(took[t].begin(), took[t].end())) << "thread " << t;
            all.insert(all.end(), took[t].begin(), took[t].end());
            refusals += refused[t];
        }
        std::sort(all.begin(), all.end());
        EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "a counter was taken twice";
        const uint64_t asked = THREADS * c.per_thread;
        const uint64_t room = UINT64_MAX - c.start;
        const uint64_t granted = asked < room ? asked : room;
        ASSERT_EQ(all.size(), granted);
        EXPECT_EQ(refusals, asked - granted);
        EXPECT_EQ(all.front(), c.start);
        EXPECT_EQ(all.back(), c.start + granted - 1) << "the counters taken are not one run";
    }
    traceLevel = level;
}

TEST(GcmTransform, RestartedSenderAndNonceUniqueness) {
    gcm_record rx;
    {
        gcm_record before;
        for (int i = 0; i < 100; ++i) ASSERT_GT(rx.open(before.seal(pattern(30, 1))), 0);
    }
    // The same host restarted: a new identifier, its counter from 0 again, and it is accepted.
    gcm_record after;
    const wire_t w = after.seal(pattern(30, 1));
    EXPECT_EQ(be64(w.payload.data() + 11), 0u);
    EXPECT_EQ(rx.open(w), 30);

    // Many edges with one key: identifiers differ, and the same frame under the same counter and
    // associated data seals differently for each (their keys differ), so no (key, nonce) repeats.
    std::set<uint64_t> ids;
    std::set<std::string> sealed;   // not set<vector>: GCC 12 at -O3 warns falsely on its memcmp
    for (int i = 0; i < 64; ++i) {
        gcm_record e;
        const wire_t s = e.seal(pattern(32, 7));
        ids.insert(transop_gcm_sender_id(&e.op));
        sealed.insert(std::string(s.payload.begin() + 19, s.payload.end()));
    }
    EXPECT_EQ(ids.size(), 64u);
    EXPECT_EQ(sealed.size(), 64u);
    // One edge never repeats a counter.
    std::set<uint64_t> counters;
    for (int i = 0; i < 1000; ++i) counters.insert(be64(after.seal(pattern(8, 1)).payload.data() + 11));
    EXPECT_EQ(counters.size(), 1000u);
}

// Every edge of a community holds the key that seals its own frames, so a datagram sent back to
// its sender verifies there. It is a replay of the sender's own frame and must not reach its TAP.
TEST(GcmTransform, OwnFrameSentBackIsDropped) {
    gcm_record a, b;
    for (int i = 0; i < 3; ++i) {
        const wire_t w = a.seal(pattern(48, static_cast<uint8_t>(i)));
        EXPECT_EQ(a.open(w), -1) << "frame " << i;
        EXPECT_EQ(b.open(w), 48) << "frame " << i;   // what the peer takes
    }
    EXPECT_EQ(a.stats().replayed, 3u);
    EXPECT_EQ(a.stats().auth_failed, 0u);
    // Its own frames did not take a place in the sender table either.
    EXPECT_EQ(a.stats().evicted, 0u);
}

TEST(GcmTransform, WrongKeyOrUnknownSaIsDropped) {
    gcm_record tx(KEY_A, 1), other_key(KEY_B, 1), other_sa(KEY_A, 2), no_key("");
    const wire_t w = tx.seal(pattern(40, 2));
    for (gcm_record* rx : {&other_key, &other_sa, &no_key}) {
        EXPECT_EQ(rx->open(w), -1);
        EXPECT_EQ(rx->stats().auth_failed, 1u);
    }
    // A receiver holding both SAs picks the one the payload names.
    const cipher_spec_t second = entry(TRANSFORM_ID_GCM, 0, FAR, "1_" + KEY_A);
    ASSERT_EQ(other_sa.op.addspec(&other_sa.op, &second), 0);
    EXPECT_EQ(other_sa.open(w), 40);
}

TEST(GcmTransform, KeyEntries) {
    struct {
        const char* what;
        std::string data;
        int expected;
    } const cases[] = {
        {"lower case", "7_" + KEY_A, 0},
        {"upper case", "8_" + std::string("000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F"), 0},
        {"reload of a held entry", "7_" + KEY_A, 0},
        {"same SA, other key", "7_" + KEY_B, 1},
        {"no separator", KEY_A, 1},
        {"no SA number", "_" + KEY_A, 1},
        {"SA not decimal", "x_" + KEY_A, 1},
        {"largest SA", "65535_" + KEY_A, 0},
        {"SA beyond 16 bits", "65536_" + KEY_A, 1},
        {"SA far beyond", "4294967296_" + KEY_A, 1},
        {"63 digits", "9_" + KEY_A.substr(1), 1},
        {"65 digits", "9_" + KEY_A + "0", 1},
        {"not hex", "9_" + KEY_A.substr(2) + "zz", 1},
    };
    gcm_record g("");
    EXPECT_FALSE(transop_gcm_keyed(&g.op));
    log_capture log(TRACE_DEBUG);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const cipher_spec_t e = entry(TRANSFORM_ID_GCM, 0, FAR, c.data);
        EXPECT_EQ(g.op.addspec(&g.op, &e), c.expected);
    }
    EXPECT_TRUE(transop_gcm_keyed(&g.op));
    // Encoding and decoding at the most verbose level: no key text, whole or in part, is logged.
    g.op.tick(&g.op, NOW);
    const wire_t w = g.seal(pattern(16, 1));
    gcm_record peer(KEY_A, 7);
    EXPECT_EQ(peer.open(w), 16);
    for (const std::string& l : log.lines()) {
        EXPECT_EQ(l.find(KEY_A.substr(0, 16)), std::string::npos) << l;
        EXPECT_EQ(l.find(KEY_B.substr(0, 16)), std::string::npos) << l;
    }

    // The window: nothing to send before the entry starts, and encode refuses until one did.
    gcm_record later("");
    const cipher_spec_t future = entry(TRANSFORM_ID_GCM, NOW + 100, FAR, "1_" + KEY_A);
    ASSERT_EQ(later.op.addspec(&later.op, &future), 0);
    EXPECT_EQ(later.op.tick(&later.op, NOW).can_tx, 0);
    wire_t probe;
    const transop_ad_t ad = probe.ad();
    bytes out(128);
    EXPECT_EQ(transop_encode(&later.op, &ad, out.data(), 128, out.data(), 10), -1);
    EXPECT_EQ(later.op.tick(&later.op, NOW + 100).can_tx, 1);
    EXPECT_EQ(transop_encode(&later.op, &ad, out.data(), 128, out.data() + 64, 10), 45);
}

TEST(GcmTransform, SenderTableIsBoundedAndEvictsTheLeastRecent) {
    gcm_record rx;
    constexpr int SENDERS = 400;   // beyond the 256 places
    wire_t last_of_newest;
    for (int i = 0; i < SENDERS; ++i) {
        gcm_record s;
        last_of_newest = s.seal(pattern(12, 3));
        ASSERT_EQ(rx.open(last_of_newest), 12) << i;
    }
    EXPECT_GE(rx.stats().evicted, uint64_t{SENDERS - GCM_SENDER_SETS * GCM_SENDER_WAYS});
    EXPECT_LT(rx.stats().evicted, uint64_t{SENDERS});
    // The newest sender is remembered: its frame does not pass twice.
    EXPECT_EQ(rx.open(last_of_newest), -1);
    EXPECT_EQ(rx.stats().replayed, 1u);
}

// A sender pushed out of the full table leaves its window's top behind: its old frames, replayed
// later (by someone who recorded them, after flooding the table with frames of other senders), are
// refused, while its new frames pass.
TEST(GcmTransform, AnEvictedSenderIsNotAdmittedAgainForOldFrames) {
    gcm_record rx, victim;
    std::vector<wire_t> recorded;
    for (int i = 0; i < 5; ++i) {
        recorded.push_back(victim.seal(pattern(20, static_cast<uint8_t>(i))));
        ASSERT_EQ(rx.open(recorded.back()), 20);
    }
    char id[17];
    snprintf(id, sizeof(id), "%016" PRIx64, transop_gcm_sender_id(&victim.op));
    const std::string forgotten = std::string("forgetting sender ") + id;
    bool gone = false;
    {
        log_capture log(TRACE_INFO);
        for (int i = 0; i < 5000 && !gone; ++i) {
            gcm_record other;
            ASSERT_EQ(rx.open(other.seal(pattern(12, 3))), 12);
            gone = log.count(forgotten) > 0;
        }
    }
    ASSERT_TRUE(gone) << "the victim was never pushed out";
    const gcm_stats_t before = rx.stats();
    for (size_t i = 0; i < recorded.size(); ++i) EXPECT_EQ(rx.open(recorded[i]), -1) << "recorded frame " << i;
    EXPECT_EQ(rx.stats().replayed, before.replayed + recorded.size());
    EXPECT_EQ(rx.stats().evicted, before.evicted) << "a refused replay took a place in the table";
    const wire_t next = victim.seal(pattern(20, 9));
    EXPECT_EQ(rx.open(next), 20);
    EXPECT_EQ(rx.open(next), -1);
}

// The choice of the transmit transform and the receive policy, on a context holding both keys.
class GcmPolicy : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(init_transops(e_.get()));
    }
    void TearDown() override { deinit_transops(e_.get()); }
    void add(uint16_t transform, int32_t from, int32_t until, const std::string& data) {
        const int slot = transop_enum_to_index(transform);
        ASSERT_GE(slot, 0);
        const cipher_spec_t s = entry(transform, from, until, data);
        ASSERT_EQ(e_->transops[slot].addspec(&e_->transops[slot], &s), 0);
    }
    std::unique_ptr<edge_context_t> e_ = std::make_unique<edge_context_t>();
    trace_state_guard trace_;
};

TEST_F(GcmPolicy, MigrationPrefersAesGcmInItsWindow) {
    traceLevel = TRACE_ERROR;
    add(TRANSFORM_ID_TWOFISH, 0, NOW + 600, "1_00112233445566778899aabbccddeeff");
    add(TRANSFORM_ID_GCM, NOW + 300, FAR, "2_" + KEY_A);
    struct {
        time_t now;
        uint32_t slot;
    } const steps[] = {{NOW, 1}, {NOW + 299, 1}, {NOW + 300, 3}, {NOW + 700, 3}};
    for (const auto& s : steps) {
        pick_tx_transop(e_.get(), s.now);
        EXPECT_EQ(e_->tx_transop_idx, s.slot) << s.now;
    }
}

TEST_F(GcmPolicy, WhatAnEdgeAccepts) {
    traceLevel = TRACE_ERROR;
    // Without AES-GCM keys everything is taken as before, Twofish key or not.
    for (uint16_t id : {0, 1, 2, 3, 4, 5}) EXPECT_EQ(transop_accepts(e_.get(), id, NOW), RX_LEARN_FIRST) << id;
    add(TRANSFORM_ID_TWOFISH, 0, NOW + 600, "1_00112233445566778899aabbccddeeff");
    for (uint16_t id : {0, 1, 2, 3, 4, 5}) EXPECT_EQ(transop_accepts(e_.get(), id, NOW), RX_LEARN_FIRST) << id;

    // A future AES-GCM key is already held: the policy applies from the moment it is loaded.
    add(TRANSFORM_ID_GCM, NOW + 300, FAR, "2_" + KEY_A);
    struct {
        uint16_t id;
        time_t now;
        rx_policy_t expected;
    } const cases[] = {
        {TRANSFORM_ID_GCM, NOW, RX_LEARN_VERIFIED},
        {TRANSFORM_ID_TWOFISH, NOW + 600, RX_NO_LEARN},   // its own Twofish entry is still in its window
        {TRANSFORM_ID_TWOFISH, NOW + 601, RX_REFUSE},     // and no longer
        {TRANSFORM_ID_NULL, NOW, RX_REFUSE},
        {TRANSFORM_ID_AESCBC, NOW, RX_REFUSE},
        {0, NOW, RX_REFUSE},
        {5, NOW, RX_REFUSE},
    };
    uint64_t refused = 0;
    for (const auto& c : cases) {
        EXPECT_EQ(transop_accepts(e_.get(), c.id, c.now), c.expected) << c.id << " at " << c.now;
        if (c.expected == RX_REFUSE) ++refused;
    }
    EXPECT_EQ(transop_gcm_stats(&e_->transops[TRANSOP_SLOT_GCM]).refused, refused);
}
