// The null transform, the AES placeholder, the identifier-to-slot map and the transmit choice.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "context/edge_context.h"
#include "host/trace.h"
#include "tests/support/test_support.h"
#include "transforms/transop.h"
#include "transforms/transop_select.h"

namespace {

// The search resumes one character after each match starts, so overlapping matches count too. An
// empty `what` would match at each position, so callers pass real text.
size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
    return n;
}

// Builds a Twofish entry whose window includes both `from` and `until`. Keep `data` under 256
// characters: data_len takes the full string length, while the copy stops at 255.
cipher_spec_t twofish_entry(int32_t from, int32_t until, const char* data) {
    cipher_spec_t s{};
    s.transform = TRANSFORM_ID_TWOFISH;
    s.valid_from = from;
    s.valid_until = until;
    s.data_len = static_cast<uint16_t>(strlen(data));
    // The last byte is left out of the copy and stays zero from the value initialisation, so the
    // text ends in a terminator.
    strncpy(s.data, data, sizeof(s.data) - 1);
    return s;
}

using code_op = int (*)(transop_t*, uint8_t*, uint32_t, const uint8_t*, uint32_t);

}  // namespace

TEST(NullTransform, CopiesWithinRoomAndRefusesOneByteMore) {
    struct limit_case {
        uint32_t in_len;
        uint32_t room;
        int expected;
    };
    constexpr std::array<limit_case, 5> cases = {{
        {0, 16, 0},       // a frame that is only its header produces nothing
        {16, 16, 16},     // exactly the room
        {17, 16, -1},     // one byte more
        {1, 0, -1},
        {1500, 2034, 1500},
    }};
    transop_t op{};
    ASSERT_EQ(transop_null_init(&op), 0);

    std::array<uint8_t, 2048> in;
    // Neighbouring bytes differ and the pattern repeats only after 256 bytes, so a copy shifted by
    // a few bytes fails the memcmp below.
    for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(i * 7 + 1);

    // Encode and decode share one signature and, for this transform, one expected result per case,
    // so the same table drives both.
    for (const code_op fn : {op.encode, op.decode}) {
        for (const limit_case& c : cases) {
            SCOPED_TRACE(testing::Message() << "in_len=" << c.in_len << " room=" << c.room);
            std::array<uint8_t, 2048> out;
            // The fill marks bytes the transform must leave alone. The loop at the end of the case
            // looks for it in everything past the copied part.
            out.fill(0xEE);
            EXPECT_EQ(fn(&op, out.data(), c.room, in.data(), c.in_len), c.expected);
            // A refusal (-1) maps to 0 copied bytes, so the whole output must then still hold the
            // fill: a refused call may not write a partial frame.
            const size_t copied = c.expected > 0 ? static_cast<size_t>(c.expected) : 0;
            EXPECT_EQ(memcmp(out.data(), in.data(), copied), 0);
            // ASSERT ends the test at the first stray byte instead of reporting up to 2048 of
            // them.
            for (size_t i = copied; i < out.size(); ++i) ASSERT_EQ(out[i], 0xEE) << "byte " << i << " written";
        }
    }
}

TEST(NullTransform, TooBigLineAtDebugLevel) {
    transop_t op{};
    ASSERT_EQ(transop_null_init(&op), 0);
    std::array<uint8_t, 32> buf{};
    stdout_log_capture cap(TRACE_DEBUG);
    // The input starts at offset 16 and ends at 25, inside the 32-byte buffer and clear of the
    // output. Only the room is wrong: 9 bytes for 8.
    EXPECT_EQ(op.encode(&op, buf.data(), 8, buf.data() + 16, 9), -1);
    EXPECT_EQ(op.decode(&op, buf.data(), 8, buf.data() + 16, 9), -1);
    const std::string out = cap.finish();
    EXPECT_NE(out.find("[transform_null:"), std::string::npos);
    EXPECT_NE(out.find("encode_null 9 too big for packet buffer"), std::string::npos);
    EXPECT_NE(out.find("decode_null 9 too big for packet buffer"), std::string::npos);
}

TEST(NullTransform, InitClearsTheRecordAndTickAlwaysSends) {
    transop_t op{};
    // The counters start non-zero so that the zero checks after init prove a reset and not just
    // the initial state.
    op.tx_cnt = 5;
    op.rx_cnt = 9;
    ASSERT_EQ(transop_null_init(&op), 0);
    EXPECT_EQ(op.transform_id, TRANSFORM_ID_NULL);
    EXPECT_EQ(op.priv, nullptr);
    EXPECT_EQ(op.tx_cnt, 0u);
    EXPECT_EQ(op.rx_cnt, 0u);

    // The null transform accepts an entry meant for another transform and ignores its window: the
    // ticks at 1000 and later lie past 100 and still allow sending.
    const cipher_spec_t entry = twofish_entry(0, 100, "1_00");
    EXPECT_EQ(op.addspec(&op, &entry), 0);
    for (const time_t now : {time_t{0}, time_t{1000}, time_t{2147483647}}) {
        const transop_status_t st = op.tick(&op, now);
        EXPECT_EQ(st.can_tx, 1);
        EXPECT_EQ(st.tx_spec.transform, TRANSFORM_ID_NULL);
        EXPECT_EQ(st.tx_spec.valid_from, 0);
        // valid_until is a signed 32-bit field, so this expects all bits set, a stored -1. The
        // cast makes the comparison unsigned on both sides.
        EXPECT_EQ(static_cast<uint32_t>(st.tx_spec.valid_until), UINT32_MAX);
        EXPECT_EQ(st.tx_spec.data_len, 0);
    }
    EXPECT_EQ(op.deinit(&op), 0);
}

TEST(AesPlaceholder, RefusesEveryKeyAndEveryPacket) {
    transop_t op{};
    ASSERT_EQ(transop_aes_init(&op), 0);
    EXPECT_EQ(op.transform_id, TRANSFORM_ID_AESCBC);
    EXPECT_NE(op.priv, nullptr);

    cipher_spec_t aes{};
    aes.transform = TRANSFORM_ID_AESCBC;
    aes.valid_until = 2000000000;
    const std::array<cipher_spec_t, 2> entries = {aes, twofish_entry(0, 2000000000, "1_0011")};
    {
        // The enclosing block ends this capture before the next one starts further down.
        stdout_log_capture cap(TRACE_DEBUG);
        for (const cipher_spec_t& e : entries) EXPECT_EQ(op.addspec(&op, &e), -1);
        // One line per refused entry, hence two, whichever transform the entry names.
        EXPECT_EQ(count_of(cap.finish(), "transop_addspec_aes AES not built into edge."), 2u);
    }
    for (const time_t now : {time_t{0}, time_t{1000000000}}) EXPECT_EQ(op.tick(&op, now).can_tx, 0);

    std::array<uint8_t, 64> in{};
    std::array<uint8_t, 64> out{};
    stdout_log_capture cap(TRACE_DEBUG);
    // There is room for 64 bytes and only 16 go in, so the -1 comes from the transform itself and
    // not from a size check.
    EXPECT_EQ(op.encode(&op, out.data(), out.size(), in.data(), 16), -1);
    EXPECT_EQ(op.decode(&op, out.data(), out.size(), in.data(), 16), -1);
    EXPECT_EQ(cap.finish(), "");   // refused silently

    // A second init replaces the first cleanly (the sanitizer build catches a leaked word).
    op.tx_cnt = 3;
    ASSERT_EQ(transop_aes_init(&op), 0);
    EXPECT_EQ(op.tx_cnt, 0u);
    EXPECT_EQ(op.deinit(&op), 0);
    EXPECT_EQ(op.priv, nullptr);
    EXPECT_EQ(op.transform_id, TRANSFORM_ID_AESCBC);   // deinit only releases priv
}

TEST(TransformSlots, IdentifierToSlot) {
    struct slot_case {
        uint16_t id;
        int slot;
    };
    // Identifier 0 is the edge case: minus one wraps to 65535 in 16 bits, which lies outside the
    // map like any other unknown identifier.
    constexpr std::array<slot_case, 9> cases = {{
        {0, -1}, {1, 0}, {2, 1}, {3, 2}, {4, 3}, {5, 4}, {6, -1}, {65535, -1}, {256, -1},
    }};
    for (const slot_case& c : cases) EXPECT_EQ(transop_enum_to_index(c.id), c.slot) << "id " << c.id;
}

// Gives each test a fresh context with its transforms initialised and deinitialises them
// afterwards. A test that empties a slot must therefore fill it again before it ends. pick() runs
// one transmit choice and returns what it logged, so tests can check both the chosen index and the
// messages.
class PickTxTransop : public testing::Test {
protected:
    void SetUp() override {
        eee_ = std::make_unique<edge_context_t>();   // value-initialised: all zero
        // A fatal failure inside the helper stops SetUp here, and the test body is then skipped.
        // TearDown still runs.
        ASSERT_NO_FATAL_FAILURE(init_transops(eee_.get()));
    }
    void TearDown() override {
        deinit_transops(eee_.get());
    }
    std::string pick(time_t now) {
        stdout_log_capture cap(TRACE_DEBUG);
        // EXPECT is needed here because ASSERT only works in functions that return void.
        EXPECT_EQ(pick_tx_transop(eee_.get(), now), 0);
        return cap.finish();
    }
    std::unique_ptr<edge_context_t> eee_;
};

TEST_F(PickTxTransop, SingleKeyMovesToTwofishOnce) {
    const std::string key = "some shared key";
    ASSERT_EQ(transop_twofish_setup(&eee_->transops[1], 0, reinterpret_cast<const uint8_t*>(key.data()),
                                    static_cast<uint32_t>(key.size())),
              0);
    // Loading a key does not move the index by itself; the next choice does.
    EXPECT_EQ(eee_->tx_transop_idx, 0u);

    const std::string first = pick(1700000000);
    EXPECT_EQ(eee_->tx_transop_idx, 1u);
    EXPECT_EQ(count_of(first, "Chose new tx_transop_idx=1"), 1u);
    EXPECT_NE(first.find("[       edge:"), std::string::npos);

    const std::string second = pick(1700000011);
    EXPECT_EQ(eee_->tx_transop_idx, 1u);
    // The text leaves out "=1" so that a move to any slot would be counted, not just a repeated
    // move to slot 1.
    EXPECT_EQ(count_of(second, "Chose new tx_transop_idx"), 0u);
    EXPECT_EQ(count_of(second, "can_tx TF (idx=1)"), 1u);
    EXPECT_EQ(count_of(second, "can_tx AESCBC"), 0u);
}

TEST_F(PickTxTransop, NoKeyNeverMoves) {
    for (const time_t now : {time_t{0}, time_t{1700000000}, time_t{2147483647}}) {
        const std::string out = pick(now);
        EXPECT_EQ(eee_->tx_transop_idx, 0u);
        EXPECT_EQ(out.find("Chose new"), std::string::npos);
        // The null transform's tick reports can_tx as 1, yet no such line is expected: the log
        // mentions only the keyed transforms.
        EXPECT_EQ(out.find("can_tx"), std::string::npos);
    }
}

TEST_F(PickTxTransop, FutureKeysWaitThenStayChosenAfterExpiry) {
    const cipher_spec_t e = twofish_entry(1000, 2000, "4_00112233445566778899aabbccddeeff");
    ASSERT_EQ(eee_->transops[1].addspec(&eee_->transops[1], &e), 0);

    struct step {
        time_t now;
        uint32_t idx;
        size_t chose_lines;
    };
    // The steps share one context and must run in time order. The index set at 1000 has to survive
    // the later steps, and the "Chose" line appears only on the step where it changes.
    constexpr std::array<step, 5> steps = {{
        {999, 0, 0},    // not valid yet: frames still go out through the null transform
        {1000, 1, 1},   // first second of the window
        {2000, 1, 0},   // last second
        {2001, 1, 0},   // expired: never back to the null transform
        {5000, 1, 0},
    }};
    for (const step& s : steps) {
        const std::string out = pick(s.now);
        EXPECT_EQ(eee_->tx_transop_idx, s.idx) << "at " << s.now;
        EXPECT_EQ(count_of(out, "Chose new tx_transop_idx=1"), s.chose_lines) << "at " << s.now;
    }
}

TEST_F(PickTxTransop, RecordWithoutOperationsIsSkipped) {
    // An init that ran out of memory leaves the record all zero; the choice must not call into it.
    eee_->transops[1].deinit(&eee_->transops[1]);
    // Deinit comes first because it releases priv; overwriting the record before that would lose
    // the pointer.
    eee_->transops[1] = transop_t{};
    pick(1700000000);
    EXPECT_EQ(eee_->tx_transop_idx, 0u);
    ASSERT_EQ(transop_twofish_init(&eee_->transops[1]), 0);   // TearDown deinits it
}

namespace {

// An Ethernet frame of the given type whose payload is `body`.
std::vector<uint8_t> eth_frame(uint16_t type, std::vector<uint8_t> body) {
    // Two 6-byte MACs, then the type with its high byte first, so 0x86DD becomes 0x86, 0xDD. The
    // body starts at offset 14.
    std::vector<uint8_t> f = {2, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0, 2, static_cast<uint8_t>(type >> 8),
                              static_cast<uint8_t>(type)};
    for (const uint8_t b : body) f.push_back(b);   // insert() trips a false GCC 12 array-bounds warning
    return f;
}

// A 20-byte IPv4 header (UDP, 10.0.0.1 -> 10.0.0.2) with its checksum, then 8 bytes of payload.
std::vector<uint8_t> ipv4_packet() {
    // The total length, 28, covers header and payload. Bytes 10 and 11, the checksum field, must
    // be zero while the sum is taken.
    std::vector<uint8_t> p = {0x45, 0, 0, 28, 0x12, 0x34, 0x40, 0, 64, 17, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2,
                              1, 2, 3, 4, 5, 6, 7, 8};
    uint32_t sum = 0;
    // Adds the header as ten 16-bit words, high byte first. For these bytes the sum is 0xEB64, so
    // there is no carry to fold.
    for (size_t i = 0; i < 20; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    // The complement of 0xEB64 is 0x149B, stored as 0x14 and 0x9B. The casts drop the upper bits
    // that ~ sets in the 32-bit value.
    p[10] = static_cast<uint8_t>(~sum >> 8);
    p[11] = static_cast<uint8_t>(~sum);
    return p;
}

}  // namespace

TEST(PlainCheck, FramesThatDecryptToGarbage) {
    std::vector<uint8_t> bad_sum = ipv4_packet();
    bad_sum[15] ^= 1;   // one bit of the source address: the checksum no longer holds
    std::vector<uint8_t> v6(48, 0);
    v6[0] = 0x60;
    v6[5] = 8;   // payload length 8: exactly what follows the 40-byte header
    std::vector<uint8_t> v6_long = v6;
    // Claims one payload byte more than the 8 that are present.
    v6_long[5] = 9;
    const std::vector<uint8_t> arp = {0x00, 0x01, 0x08, 0x00, 0x06, 0x04, 0x00, 0x01};
    std::vector<uint8_t> arp_bad = arp;
    arp_bad[4] = 0x07;
    struct sound_case {
        const char* name;
        std::vector<uint8_t> frame;
        bool sound;
    };
    // The type field decides which check applies, so an IPv6 body under the IPv4 type is unsound
    // although the same body passes under its own type.
    const std::vector<sound_case> cases = {
        {"IPv4 with its checksum", eth_frame(0x0800, ipv4_packet()), true},
        {"IPv4, one bit off", eth_frame(0x0800, bad_sum), false},
        {"IPv4 shorter than a header", eth_frame(0x0800, std::vector<uint8_t>(19, 0x45)), false},
        {"IPv4 version 6 inside", eth_frame(0x0800, v6), false},
        {"IPv6", eth_frame(0x86DD, v6), true},
        {"IPv6 longer than the frame", eth_frame(0x86DD, v6_long), false},
        {"ARP", eth_frame(0x0806, arp), true},
        {"ARP with a wrong field", eth_frame(0x0806, arp_bad), false},
        {"other types are not judged", eth_frame(0x88B5, std::vector<uint8_t>(30, 0xEE)), true},
        {"header only", eth_frame(0x0800, {}), false},
    };
    for (const sound_case& c : cases) {
        EXPECT_EQ(frame_looks_sound(c.frame.data(), c.frame.size()), c.sound) << c.name;
    }

    // Reported for Twofish only, at most once a minute, with the count since the last report.
    auto eee = std::make_unique<edge_context_t>();
    const ryx_sock_t from = v4_sock(192, 0, 2, 7, 7000);
    const std::vector<uint8_t> garbage = eth_frame(0x0800, bad_sum);
    const std::vector<uint8_t> fine = eth_frame(0x0800, ipv4_packet());
    struct rx_step {
        int slot;
        const std::vector<uint8_t>* frame;
        time_t at;
        const char* warning;   // null: none expected
    };
    constexpr time_t T0 = 1700000000;
    // Order matters, since the context keeps the count and the time of the last warning. The
    // report at T0 clears the count; the frames at 30 and 59 seconds add two silently, and the one
    // at exactly 60 makes three and is reported. Had the null-transform frame been counted, the
    // first warning would say 2.
    const rx_step steps[] = {
        {0, &garbage, T0, nullptr},   // the null transform is clear text: nothing to tell
        {1, &fine, T0, nullptr},
        {1, &garbage, T0, "Twofish frames from 192.0.2.7:7000 decrypt to garbage (1 since the last such line)"},
        {1, &garbage, T0 + 30, nullptr},
        {1, &garbage, T0 + 59, nullptr},
        {1, &garbage, T0 + 60, "Twofish frames from 192.0.2.7:7000 decrypt to garbage (3 since the last such line)"},
    };
    for (const rx_step& s : steps) {
        // Labels a failure with the seconds since T0 instead of the full timestamp.
        SCOPED_TRACE(s.at - T0);
        stdout_log_capture cap(TRACE_NORMAL);
        transop_check_plain(eee.get(), s.slot, s.frame->data(), s.frame->size(), &from, s.at);
        const std::string out = cap.finish();
        if (s.warning != nullptr) {
            EXPECT_NE(out.find(std::string("WARNING: ") + s.warning), std::string::npos) << out;
        } else {
            EXPECT_EQ(out, "");
        }
    }
}
