// The null transform, the AES placeholder, the identifier-to-slot map and the transmit choice.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>

#include "core/edge_context.h"
#include "host/trace.h"
#include "tests/support/test_support.h"
#include "transforms/transop.h"
#include "transforms/transop_select.h"

namespace {

size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
    return n;
}

cipher_spec_t twofish_entry(int32_t from, int32_t until, const char* data) {
    cipher_spec_t s{};
    s.transform = TRANSFORM_ID_TWOFISH;
    s.valid_from = from;
    s.valid_until = until;
    s.data_len = static_cast<uint16_t>(strlen(data));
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
    for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(i * 7 + 1);

    for (const code_op fn : {op.encode, op.decode}) {
        for (const limit_case& c : cases) {
            SCOPED_TRACE(testing::Message() << "in_len=" << c.in_len << " room=" << c.room);
            std::array<uint8_t, 2048> out;
            out.fill(0xEE);
            EXPECT_EQ(fn(&op, out.data(), c.room, in.data(), c.in_len), c.expected);
            const size_t copied = c.expected > 0 ? static_cast<size_t>(c.expected) : 0;
            EXPECT_EQ(memcmp(out.data(), in.data(), copied), 0);
            for (size_t i = copied; i < out.size(); ++i) ASSERT_EQ(out[i], 0xEE) << "byte " << i << " written";
        }
    }
}

TEST(NullTransform, TooBigLineAtDebugLevel) {
    transop_t op{};
    ASSERT_EQ(transop_null_init(&op), 0);
    std::array<uint8_t, 32> buf{};
    stdout_log_capture cap(TRACE_DEBUG);
    EXPECT_EQ(op.encode(&op, buf.data(), 8, buf.data() + 16, 9), -1);
    EXPECT_EQ(op.decode(&op, buf.data(), 8, buf.data() + 16, 9), -1);
    const std::string out = cap.finish();
    EXPECT_NE(out.find("[transform_null:"), std::string::npos);
    EXPECT_NE(out.find("encode_null 9 too big for packet buffer"), std::string::npos);
    EXPECT_NE(out.find("decode_null 9 too big for packet buffer"), std::string::npos);
}

TEST(NullTransform, InitClearsTheRecordAndTickAlwaysSends) {
    transop_t op{};
    op.tx_cnt = 5;
    op.rx_cnt = 9;
    ASSERT_EQ(transop_null_init(&op), 0);
    EXPECT_EQ(op.transform_id, TRANSFORM_ID_NULL);
    EXPECT_EQ(op.priv, nullptr);
    EXPECT_EQ(op.tx_cnt, 0u);
    EXPECT_EQ(op.rx_cnt, 0u);

    const cipher_spec_t entry = twofish_entry(0, 100, "1_00");
    EXPECT_EQ(op.addspec(&op, &entry), 0);
    for (const time_t now : {time_t{0}, time_t{1000}, time_t{2147483647}}) {
        const transop_status_t st = op.tick(&op, now);
        EXPECT_EQ(st.can_tx, 1);
        EXPECT_EQ(st.tx_spec.transform, TRANSFORM_ID_NULL);
        EXPECT_EQ(st.tx_spec.valid_from, 0);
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
        stdout_log_capture cap(TRACE_DEBUG);
        for (const cipher_spec_t& e : entries) EXPECT_EQ(op.addspec(&op, &e), -1);
        EXPECT_EQ(count_of(cap.finish(), "transop_addspec_aes AES not built into edge."), 2u);
    }
    for (const time_t now : {time_t{0}, time_t{1000000000}}) EXPECT_EQ(op.tick(&op, now).can_tx, 0);

    std::array<uint8_t, 64> in{};
    std::array<uint8_t, 64> out{};
    stdout_log_capture cap(TRACE_DEBUG);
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
    constexpr std::array<slot_case, 8> cases = {{
        {0, -1}, {1, 0}, {2, 1}, {3, 2}, {4, 3}, {5, -1}, {65535, -1}, {256, -1},
    }};
    for (const slot_case& c : cases) EXPECT_EQ(transop_enum_to_index(c.id), c.slot) << "id " << c.id;
}

class PickTxTransop : public testing::Test {
protected:
    void SetUp() override {
        eee_ = std::make_unique<edge_context_t>();   // value-initialised: all zero
        ASSERT_NO_FATAL_FAILURE(init_transops(eee_.get()));
    }
    void TearDown() override {
        deinit_transops(eee_.get());
    }
    std::string pick(time_t now) {
        stdout_log_capture cap(TRACE_DEBUG);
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
    EXPECT_EQ(eee_->tx_transop_idx, 0u);

    const std::string first = pick(1700000000);
    EXPECT_EQ(eee_->tx_transop_idx, 1u);
    EXPECT_EQ(count_of(first, "Chose new tx_transop_idx=1"), 1u);
    EXPECT_NE(first.find("[       edge:"), std::string::npos);

    const std::string second = pick(1700000011);
    EXPECT_EQ(eee_->tx_transop_idx, 1u);
    EXPECT_EQ(count_of(second, "Chose new tx_transop_idx"), 0u);
    EXPECT_EQ(count_of(second, "can_tx TF (idx=1)"), 1u);
    EXPECT_EQ(count_of(second, "can_tx AESCBC"), 0u);
}

TEST_F(PickTxTransop, NoKeyNeverMoves) {
    for (const time_t now : {time_t{0}, time_t{1700000000}, time_t{2147483647}}) {
        const std::string out = pick(now);
        EXPECT_EQ(eee_->tx_transop_idx, 0u);
        EXPECT_EQ(out.find("Chose new"), std::string::npos);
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
    eee_->transops[1] = transop_t{};
    pick(1700000000);
    EXPECT_EQ(eee_->tx_transop_idx, 0u);
    ASSERT_EQ(transop_twofish_init(&eee_->transops[1]), 0);   // TearDown deinits it
}
