// The Twofish transform: payload layout and sizes, SA choice by window, SA lookup on receive, the
// refusals of addspec, and that key material never reaches the log.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "host/clock.h"
#include "host/trace.h"
#include "tests/support/test_support.h"
#include "transforms/transop.h"

namespace {

cipher_spec_t entry(int32_t from, int32_t until, const std::string& data) {
    cipher_spec_t s{};
    s.transform = TRANSFORM_ID_TWOFISH;
    s.valid_from = from;
    s.valid_until = until;
    s.data_len = static_cast<uint16_t>(data.size());
    strncpy(s.data, data.c_str(), sizeof(s.data) - 1);
    return s;
}

const std::string KEY16 = "00112233445566778899aabbccddeeff";
const std::string KEY32 = "0f1e2d3c4b5a69788796a5b4c3d2e1f00123456789abcdeffedcba9876543210";

// Owns one Twofish record for a test.
struct tf_record {
    transop_t op{};
    tf_record() { EXPECT_EQ(transop_twofish_init(&op), 0); }
    explicit tf_record(const std::string& key) {
        EXPECT_EQ(transop_twofish_setup(&op, 0, reinterpret_cast<const uint8_t*>(key.data()),
                                        static_cast<uint32_t>(key.size())),
                  0);
    }
    tf_record(const tf_record&) = delete;
    tf_record& operator=(const tf_record&) = delete;
    ~tf_record() {
        if (op.deinit != nullptr) op.deinit(&op);
    }
    int add(const cipher_spec_t& e) { return op.addspec(&op, &e); }
    int encode(std::vector<uint8_t>& out, const std::vector<uint8_t>& in, uint32_t room = 4096) {
        out.assign(std::max<size_t>(room, 1), 0xEE);
        const int n = op.encode(&op, out.data(), room, in.data(), static_cast<uint32_t>(in.size()));
        if (n > 0) out.resize(static_cast<size_t>(n));
        return n;
    }
    int decode(std::vector<uint8_t>& out, const std::vector<uint8_t>& in, uint32_t room = 4096) {
        out.assign(std::max<size_t>(room, 1), 0xEE);
        const int n = op.decode(&op, out.data(), room, in.data(), static_cast<uint32_t>(in.size()));
        if (n > 0) out.resize(static_cast<size_t>(n));
        return n;
    }
    // The SA count is private; the tick's debug line reports it.
    unsigned num_sa() {
        stdout_log_capture cap(TRACE_DEBUG);
        op.tick(&op, 0);
        const std::string out = cap.finish();
        unsigned n = 0;
        const size_t pos = out.find("num_sa=");
        EXPECT_NE(pos, std::string::npos);
        if (pos != std::string::npos) sscanf(out.c_str() + pos, "num_sa=%u", &n);
        return n;
    }
};

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 13);
    return v;
}

uint32_t sa_number_of(const std::vector<uint8_t>& payload) {
    return (uint32_t{payload[1]} << 24) | (uint32_t{payload[2]} << 16) | (uint32_t{payload[3]} << 8) | payload[4];
}

}  // namespace

TEST(TwofishHelpers, ValidCipherSpecIncludesBothEnds) {
    struct window_case {
        int32_t from, until;
        time_t now;
        int expected;
    };
    constexpr std::array<window_case, 7> cases = {{
        {100, 200, 99, -1}, {100, 200, 100, 0}, {100, 200, 150, 0}, {100, 200, 200, 0},
        {100, 200, 201, -1}, {200, 100, 150, -1}, {0, 2147483647, 2147483647, 0},
    }};
    for (const window_case& c : cases) {
        cipher_spec_t s{};
        s.valid_from = c.from;
        s.valid_until = c.until;
        EXPECT_EQ(validCipherSpec(&s, c.now), c.expected) << c.from << ".." << c.until << " at " << c.now;
    }
}

TEST(TwofishHelpers, ParseHex) {
    struct hex_case {
        const char* text;
        int capacity;
        int expected;
        std::vector<uint8_t> bytes;
    };
    const std::vector<hex_case> cases = {
        {"", 256, 0, {}},
        {"a", 256, 0, {}},                        // a trailing single character is ignored
        {"0a1B", 256, 2, {0x0a, 0x1b}},
        {"0a1Bc", 256, 2, {0x0a, 0x1b}},
        {"ff00ee11", 2, 2, {0xff, 0x00}},         // stops at the capacity
        {"zz", 256, -1, {}},
        {"00g1", 256, -1, {}},
    };
    for (const hex_case& c : cases) {
        std::array<uint8_t, 8> out;
        out.fill(0xEE);
        EXPECT_EQ(ryx_parse_hex(out.data(), c.capacity, c.text, static_cast<uint32_t>(strlen(c.text))), c.expected)
            << c.text;
        for (size_t i = 0; i < c.bytes.size(); ++i) EXPECT_EQ(out[i], c.bytes[i]) << c.text << " byte " << i;
        if (c.expected >= 0) {
            EXPECT_EQ(out[static_cast<size_t>(c.expected)], 0xEE) << c.text;
        }
    }
    // The given length bounds the scan even when the text goes on.
    std::array<uint8_t, 4> out{};
    EXPECT_EQ(ryx_parse_hex(out.data(), 4, "1234zz", 4), 2);
}

TEST(TwofishTransform, PayloadLayoutAndLengths) {
    tf_record sender("a key from -k");
    tf_record receiver("a key from -k");
    ASSERT_EQ(sender.op.transform_id, TRANSFORM_ID_TWOFISH);

    struct len_case {
        size_t p;
        int payload_len;
        size_t delivered;
    };
    constexpr std::array<len_case, 9> cases = {{
        {0, 21, 12}, {1, 21, 12}, {12, 21, 12},   // short frames: one padded block
        {13, 22, 13}, {28, 37, 28}, {46, 55, 46},   // 60-byte frame: 55-byte payload
        {100, 109, 100}, {1386, 1395, 1386}, {2044, 2053, 2044},
    }};
    for (const len_case& c : cases) {
        SCOPED_TRACE(testing::Message() << "p=" << c.p);
        const std::vector<uint8_t> frame = pattern(c.p, static_cast<uint8_t>(c.p));
        std::vector<uint8_t> payload, back;
        ASSERT_EQ(sender.encode(payload, frame), c.payload_len);
        const std::vector<uint8_t> head(payload.begin(), payload.begin() + 5);
        EXPECT_EQ(head, (std::vector<uint8_t>{0x01, 0x00, 0x00, 0x00, 0x00}));

        ASSERT_EQ(receiver.decode(back, payload), static_cast<int>(c.delivered));
        // Short frames come back followed by the zero bytes the cipher padded with.
        std::vector<uint8_t> expected = frame;
        expected.resize(c.delivered, 0);
        EXPECT_EQ(back, expected);
    }
}

TEST(TwofishTransform, SizeLimits) {
    tf_record t("k");
    std::vector<uint8_t> out;

    struct enc_case {
        size_t p;
        uint32_t room;
        int expected;
        const char* message;
    };
    const std::array<enc_case, 6> enc = {{
        {2045, 2048, -1, "encode_twofish inbuf too big to encrypt."},
        {100, 108, -1, "encode_twofish outbuf too small."},
        {100, 109, 109, nullptr},
        // The cipher always writes a full block: p + 9 is not enough room for a short frame.
        {0, 20, -1, "encode_twofish outbuf too small."},
        {0, 21, 21, nullptr},
        {2044, 2053, 2053, nullptr},
    }};
    for (const enc_case& c : enc) {
        SCOPED_TRACE(testing::Message() << "p=" << c.p << " room=" << c.room);
        stdout_log_capture cap(TRACE_ERROR);
        EXPECT_EQ(t.encode(out, pattern(c.p, 1), c.room), c.expected);
        const std::string log = cap.finish();
        if (c.message != nullptr) {
            EXPECT_TRUE(contains(log, c.message)) << log;
            for (const uint8_t b : out) ASSERT_EQ(b, 0xEE);   // nothing written
        } else {
            EXPECT_EQ(log, "");
        }
    }

    struct dec_case {
        size_t n;
        int expected;
    };
    constexpr std::array<dec_case, 4> dec = {{{8, 0}, {2054, 0}, {9, 12}, {20, 12}}};
    for (const dec_case& c : dec) {
        std::vector<uint8_t> payload(c.n, 0x5A);
        payload[0] = 1;
        memset(payload.data() + 1, 0, 4);   // SA 0
        stdout_log_capture cap(TRACE_ERROR);
        EXPECT_EQ(t.decode(out, payload), c.expected) << "n=" << c.n;
        const std::string log = cap.finish();
        if (c.expected == 0) {
            EXPECT_TRUE(contains(log, "decode_twofish inbuf wrong size (" + std::to_string(c.n) + "l) to decrypt."))
                << log;
        }
    }
}

TEST(TwofishTransform, DecodeRefusals) {
    tf_record t("k");
    std::vector<uint8_t> payload, out;
    ASSERT_EQ(t.encode(payload, pattern(100, 3)), 109);

    struct refusal {
        size_t offset;
        uint8_t value;
        const char* message;
    };
    const std::array<refusal, 3> cases = {{
        {0, 2, "decode_twofish unsupported twofish version 2."},
        {0, 0, "decode_twofish unsupported twofish version 0."},
        {4, 9, "decode_twofish SA number 9 not found."},
    }};
    for (const refusal& c : cases) {
        std::vector<uint8_t> bad = payload;
        bad[c.offset] = c.value;
        stdout_log_capture cap(TRACE_ERROR);
        EXPECT_EQ(t.decode(out, bad), 0);
        EXPECT_TRUE(contains(cap.finish(), c.message)) << c.message;
    }
}

TEST(TwofishTransform, DecodeNeverWritesPastItsRoom) {
    tf_record t("k");
    std::vector<uint8_t> payload, out;
    const std::vector<uint8_t> frame = pattern(100, 9);
    ASSERT_EQ(t.encode(payload, frame), 109);

    {
        stdout_log_capture cap(TRACE_ERROR);
        EXPECT_LE(t.decode(out, payload, 99), 0);
        EXPECT_TRUE(contains(cap.finish(), "ERROR: decode_twofish outbuf too small"));
    }
    ASSERT_EQ(out.size(), 99u);
    for (const uint8_t b : out) ASSERT_EQ(b, 0xEE);

    EXPECT_EQ(t.decode(out, payload, 100), 100);
    EXPECT_EQ(out, frame);
}

TEST(TwofishTransform, SaChoiceFollowsWindowsInTableOrder) {
    tf_record t;
    ASSERT_EQ(t.add(entry(100, 200, "1_" + KEY16)), 0);
    ASSERT_EQ(t.add(entry(150, 300, "2_" + KEY32)), 0);

    struct tick_case {
        time_t now;
        uint8_t can_tx;
        uint32_t sa_used;
        int32_t spec_from;
        int32_t spec_until;
    };
    constexpr std::array<tick_case, 5> cases = {{
        {50, 0, 1, 0, 0},       // nothing valid yet: encoding keeps SA index 0
        {160, 1, 1, 100, 200},  // both valid: the earlier place wins
        {250, 1, 2, 150, 300},
        {400, 0, 2, 0, 0},      // nothing valid: keep the last choice
        {120, 1, 1, 100, 200},
    }};
    for (const tick_case& c : cases) {
        SCOPED_TRACE(testing::Message() << "now=" << c.now);
        stdout_log_capture cap(TRACE_INFO);
        const transop_status_t st = t.op.tick(&t.op, c.now);
        const std::string log = cap.finish();
        EXPECT_EQ(st.can_tx, c.can_tx);
        EXPECT_EQ(st.tx_spec.valid_from, c.spec_from);
        EXPECT_EQ(st.tx_spec.valid_until, c.spec_until);
        if (c.can_tx == 0) {
            EXPECT_TRUE(contains(log, "transop_tf no keys are currently valid. Keeping tx_sa=")) << log;
        } else {
            EXPECT_TRUE(contains(log, "transop_tf choosing tx_sa=" + std::to_string(c.sa_used) + " (valid for " +
                                          std::to_string(c.spec_until - c.now) + " sec)"))
                << log;
        }
        std::vector<uint8_t> payload;
        ASSERT_EQ(t.encode(payload, pattern(40, 1)), 49);
        EXPECT_EQ(sa_number_of(payload), c.sa_used);
    }
}

TEST(TwofishTransform, KeyFileEntryRoundTripAndExpiredSaStillDecrypts) {
    tf_record sender;
    tf_record receiver;
    const cipher_spec_t e = entry(100, 200, "7_" + KEY16);
    ASSERT_EQ(sender.add(e), 0);
    ASSERT_EQ(receiver.add(e), 0);
    ASSERT_EQ(sender.op.tick(&sender.op, 150).can_tx, 1);

    ryx_clock_pin(400);   // long after the window, on the receiver's clock as well
    EXPECT_EQ(receiver.op.tick(&receiver.op, 400).can_tx, 0);
    std::mt19937 rng(12345);
    for (const size_t p : {size_t{13}, size_t{16}, size_t{17}, size_t{28}, size_t{29}, size_t{46}, size_t{1400}}) {
        const std::vector<uint8_t> frame = pattern(p, static_cast<uint8_t>(rng()));
        std::vector<uint8_t> payload, back;
        ASSERT_EQ(sender.encode(payload, frame), static_cast<int>(p + 9));
        EXPECT_EQ(std::vector<uint8_t>(payload.begin(), payload.begin() + 5),
                  (std::vector<uint8_t>{0x01, 0x00, 0x00, 0x00, 0x07}));
        ASSERT_EQ(receiver.decode(back, payload), static_cast<int>(p)) << "p=" << p;
        EXPECT_EQ(back, frame) << "p=" << p;
    }
    ryx_clock_pin(0);
}

TEST(TwofishTransform, DifferentKeysDoNotDecrypt) {
    tf_record a("key one");
    tf_record b("key two");
    const std::vector<uint8_t> frame = pattern(64, 2);
    std::vector<uint8_t> payload, back;
    ASSERT_EQ(a.encode(payload, frame), 73);
    ASSERT_EQ(b.decode(back, payload), 64);   // the cipher cannot tell; the bytes are wrong
    EXPECT_NE(back, frame);
}

TEST(TwofishTransform, AddspecRefusalsLeaveNoPlaceUsed) {
    tf_record t;
    struct bad_case {
        const char* data;
        const char* message;
    };
    constexpr char NO_HEX[] = "transop_addspec_twofish : bad key data - no hexadecimal key after '_'.";
    const std::array<bad_case, 6> cases = {{
        {"7", "transop_addspec_twofish : bad key data - missing '_'."},
        {"", "transop_addspec_twofish : bad key data - missing '_'."},
        {"7_zz112233", NO_HEX},
        {"7_0", NO_HEX},
        {"7_", NO_HEX},
        {"7_00g1", NO_HEX},
    }};
    for (const bad_case& c : cases) {
        SCOPED_TRACE(c.data);
        stdout_log_capture cap(TRACE_DEBUG);
        EXPECT_EQ(t.add(entry(0, 2000000000, c.data)), 1);
        const std::string log = cap.finish();
        EXPECT_TRUE(contains(log, std::string("ERROR: ") + c.message)) << log;
        EXPECT_EQ(t.num_sa(), 0u);
    }
}

TEST(TwofishTransform, TableHoldsAWholeScheduleAndIdenticalEntriesAreNotAddedTwice) {
    tf_record t;
    constexpr unsigned FULL = KEYSCHEDULE_MAX_SPECS;
    for (unsigned i = 0; i < FULL; ++i)
        ASSERT_EQ(t.add(entry(static_cast<int32_t>(i), 2000000000, std::to_string(i) + "_" + KEY16)), 0) << i;
    EXPECT_EQ(t.num_sa(), FULL);

    {
        stdout_log_capture cap(TRACE_ERROR);
        EXPECT_EQ(t.add(entry(100000, 2000000000, "100000_" + KEY16)), 1);
        EXPECT_TRUE(contains(cap.finish(), "ERROR: transop_addspec_twofish : full."));
    }
    // An entry already held is accepted again without taking a place, even with a full table.
    EXPECT_EQ(t.add(entry(5, 2000000000, "5_" + KEY16)), 0);
    EXPECT_EQ(t.num_sa(), FULL);
}

TEST(TwofishTransform, ChangedEntryIsAppendedAndTheOldKeyKeepsWinning) {
    tf_record t;
    tf_record old_sender;
    tf_record new_sender;
    const cipher_spec_t old_e = entry(0, 2000000000, "3_" + KEY16);
    const cipher_spec_t new_e = entry(0, 2000000000, "3_" + KEY32);
    ASSERT_EQ(t.add(old_e), 0);
    ASSERT_EQ(t.add(old_e), 0);
    EXPECT_EQ(t.num_sa(), 1u);

    cipher_spec_t moved = old_e;   // same data, other window: a different entry
    moved.valid_until = 1999999999;
    ASSERT_EQ(t.add(new_e), 0);
    ASSERT_EQ(t.add(moved), 0);
    EXPECT_EQ(t.num_sa(), 3u);

    ASSERT_EQ(old_sender.add(old_e), 0);
    ASSERT_EQ(new_sender.add(new_e), 0);
    const std::vector<uint8_t> frame = pattern(80, 4);
    std::vector<uint8_t> payload, back;
    ASSERT_EQ(old_sender.encode(payload, frame), 89);
    ASSERT_EQ(t.decode(back, payload), 80);
    EXPECT_EQ(back, frame);   // the first SA numbered 3 is the old key
    ASSERT_EQ(new_sender.encode(payload, frame), 89);
    ASSERT_EQ(t.decode(back, payload), 80);
    EXPECT_NE(back, frame);
}

TEST(TwofishTransform, ReinitAndDeinit) {
    tf_record t("first key");
    t.op.rx_cnt = 7;
    ASSERT_EQ(transop_twofish_init(&t.op), 0);   // replaces the keyed record, releasing its SA
    EXPECT_EQ(t.op.rx_cnt, 0u);
    EXPECT_EQ(t.op.tick(&t.op, 1700000000).can_tx, 0);
    std::vector<uint8_t> payload = {1, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    std::vector<uint8_t> out;
    {
        stdout_log_capture cap(TRACE_ERROR);
        EXPECT_EQ(t.decode(out, payload), 0);
        EXPECT_TRUE(contains(cap.finish(), "decode_twofish SA number 0 not found."));
    }

    const std::string key = "second";
    ASSERT_EQ(transop_twofish_setup(&t.op, 0, reinterpret_cast<const uint8_t*>(key.data()), 6), 0);
    const transop_status_t st = t.op.tick(&t.op, 2147483647);
    EXPECT_EQ(st.can_tx, 1);
    EXPECT_EQ(st.tx_spec.valid_from, 0);
    EXPECT_EQ(st.tx_spec.valid_until, 2147483647);
    EXPECT_EQ(st.tx_spec.transform, 0);

    EXPECT_EQ(t.op.deinit(&t.op), 0);
    EXPECT_EQ(t.op.priv, nullptr);
    EXPECT_EQ(t.op.deinit(&t.op), 0);   // a second release is harmless
}

TEST(TwofishTransform, NoKeyMaterialInTheLog) {
    const std::string setup_key = "Pass-Phrase-Sentinel";
    const std::string file_key = "c0ffee00" + KEY16.substr(8);
    std::string log;
    {
        stdout_log_capture cap(9);
        tf_record a(setup_key);
        tf_record b;
        EXPECT_EQ(b.add(entry(100, 200, "11_" + file_key)), 0);
        EXPECT_EQ(b.add(entry(100, 200, "11_" + file_key)), 0);
        EXPECT_EQ(b.add(entry(100, 200, "12_zz" + file_key)), 1);
        b.op.tick(&b.op, 150);
        b.op.tick(&b.op, 500);
        std::vector<uint8_t> payload, back;
        ASSERT_GT(a.encode(payload, pattern(50, 1)), 0);
        ASSERT_GT(a.decode(back, payload), 0);
        ASSERT_GT(b.encode(payload, pattern(50, 1)), 0);
        ASSERT_GT(b.decode(back, payload), 0);
        log = cap.finish();
    }
    EXPECT_TRUE(contains(log, "transop_addspec_twofish sa_id=11")) << log;   // the log did run
    EXPECT_FALSE(contains(log, setup_key));
    EXPECT_FALSE(contains(log, file_key));
    EXPECT_FALSE(contains(log, "c0ffee"));
}

TEST(TwofishTransform, ShortKeysAreAcceptedWithAWarning) {
    struct key_case {
        bool from_file;         // a key-file entry (hex) or a -k text (raw bytes)
        std::string key;
        const char* warning;    // null: none expected
    };
    const std::vector<key_case> cases = {
        {false, "", "WARNING: The key given by -k or RYX_KEY is empty: the built-in default key is used"},
        {false, "a", "WARNING: The key given by -k or RYX_KEY is only 1 bytes long: use at least 16"},
        {false, "fifteen bytes!!", "WARNING: The key given by -k or RYX_KEY is only 15 bytes long"},
        {false, "sixteen bytes!!!", nullptr},
        {true, "0011223344556677", "WARNING: The key of SA 7 is only 8 bytes long: use at least 16"},
        {true, KEY16, nullptr},
    };
    for (const key_case& c : cases) {
        SCOPED_TRACE(c.key);
        transop_t op{};
        stdout_log_capture cap(TRACE_NORMAL);
        if (c.from_file) {
            ASSERT_EQ(transop_twofish_init(&op), 0);
            const cipher_spec_t e = entry(0, 2000000000, "7_" + c.key);
            EXPECT_EQ(op.addspec(&op, &e), 0);
        } else {
            EXPECT_EQ(transop_twofish_setup(&op, 0, reinterpret_cast<const uint8_t*>(c.key.data()),
                                            static_cast<uint32_t>(c.key.size())),
                      0);
        }
        const std::string log = cap.finish();
        op.deinit(&op);
        if (c.warning != nullptr) {
            EXPECT_TRUE(contains(log, c.warning)) << log;
        } else {
            EXPECT_FALSE(contains(log, "WARNING")) << log;
        }
    }
}

TEST(TwofishTransform, UnknownSaIsReportedOnceAMinute) {
    tf_record sender;
    tf_record receiver;
    ASSERT_EQ(sender.add(entry(0, 2000000000, "9_" + KEY16)), 0);
    ASSERT_EQ(receiver.add(entry(0, 2000000000, "3_" + KEY16)), 0);
    ASSERT_EQ(sender.op.tick(&sender.op, 100).can_tx, 1);
    std::vector<uint8_t> payload, back;
    ASSERT_GT(sender.encode(payload, pattern(40, 1)), 0);

    constexpr time_t T0 = 1700000000;
    struct arrival {
        time_t at;
        const char* warning;   // null: none expected
    };
    const arrival arrivals[] = {
        {T0, "(1 since the last such line)"},
        {T0 + 1, nullptr},
        {T0 + 59, nullptr},
        {T0 + 60, "(3 since the last such line)"},
        {T0 + 61, nullptr},
    };
    for (const arrival& a : arrivals) {
        SCOPED_TRACE(a.at - T0);
        ryx_clock_pin(a.at);
        stdout_log_capture cap(TRACE_NORMAL);
        EXPECT_EQ(receiver.decode(back, payload), 0);
        const std::string log = cap.finish();
        EXPECT_TRUE(contains(log, "decode_twofish SA number 9 not found.")) << log;   // every frame, as before
        if (a.warning != nullptr) {
            EXPECT_TRUE(contains(log, std::string("WARNING: Frames arrive under SA 9, which this edge does not "
                                                  "hold ") + a.warning))
                << log;
        } else {
            EXPECT_FALSE(contains(log, "WARNING")) << log;
        }
    }
    ryx_clock_pin(0);
}
