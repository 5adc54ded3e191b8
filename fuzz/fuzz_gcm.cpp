// The AES-GCM transform's decode with a known key (SA 5), on whatever arrives, into an output
// buffer of exactly the room given; then the input's body sealed by a sender of the same key.
//
// Input: byte 0 picks the output room (0xff: the receive path's 2034 bytes, else byte * 8); bytes
// 1-33 are the clear parts the tag covers (community, message type, transform identifier, Ethernet
// header); the rest is the payload. It is decoded as it is (nothing forged may verify, so only a
// payload sealed with SA 5 can pass), then sealed as a frame body and decoded back (it must come out
// unchanged), replayed (must be dropped as a replay), and decoded once more with one byte flipped
// (must be dropped as unauthenticated). The drop counters only move forward, by one per drop.
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "transforms/transform_gcm.h"

namespace {

constexpr uint32_t RX_ROOM = 2048 - 14;
constexpr size_t CLEAR_SIZE = 16 + 1 + 2 + 14;

transop_t* keyed(transop_t* op) {
    FUZZ_CHECK(transop_gcm_init(op) == 0);
    cipher_spec_t e{};
    e.transform = TRANSFORM_ID_GCM;
    e.valid_until = 2'000'000'000;
    e.data_len = sizeof(fuzz::GCM_ENTRY) - 1;
    memcpy(e.data, fuzz::GCM_ENTRY, sizeof(fuzz::GCM_ENTRY));
    FUZZ_CHECK(op->addspec(op, &e) == 0);
    FUZZ_CHECK(op->tick(op, fuzz::NOW).can_tx == 1);
    return op;
}

int decode_into(transop_t* op, const transop_ad_t* ad, uint32_t room, const uint8_t* in, size_t len,
                std::unique_ptr<uint8_t[]>& out) {
    out.reset(new uint8_t[room]);
    const int r = transop_decode(op, ad, out.get(), room, in, static_cast<uint32_t>(len));
    FUZZ_CHECK(r <= static_cast<int>(room));
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static transop_t rx_op{};
    static transop_t tx_op{};
    static transop_t* rx = (fuzz::quiet_logging(), keyed(&rx_op));
    static transop_t* tx = keyed(&tx_op);
    fuzz::log_lines().clear();
    if (size < 1 + CLEAR_SIZE) return 0;
    const uint32_t room = data[0] == 0xff ? RX_ROOM : data[0] * 8u;
    const uint8_t* clear = data + 1;
    uint16_t transform = 0;
    memcpy(&transform, clear + 17, 2);
    const transop_ad_t ad{.community = clear, .msg_type = clear[16], .transform_id = transform, .eth_hdr = clear + 19};
    const std::vector<uint8_t> payload(data + 1 + CLEAR_SIZE, data + size);
    std::unique_ptr<uint8_t[]> out;

    // As it arrived.
    const gcm_stats_t before = transop_gcm_stats(rx);
    const int r = decode_into(rx, &ad, room, payload.data(), payload.size(), out);
    const gcm_stats_t after = transop_gcm_stats(rx);
    if (r > 0) {
        FUZZ_CHECK(payload.size() == r + GCM_OVERHEAD && payload[0] == GCM_VERSION);
        FUZZ_CHECK(payload[1] == 0 && payload[2] == 5);
    } else {
        FUZZ_CHECK(after.auth_failed + after.replayed <= before.auth_failed + before.replayed + 1);
    }

    // As a frame body of ours: round trip, replay, damage.
    if (payload.empty() || payload.size() + GCM_OVERHEAD > RX_ROOM) return 0;
    std::vector<uint8_t> wire(payload.size() + GCM_OVERHEAD);
    const int w = transop_encode(tx, &ad, wire.data(), static_cast<uint32_t>(wire.size()), payload.data(),
                                 static_cast<uint32_t>(payload.size()));
    FUZZ_CHECK(w == static_cast<int>(wire.size()));
    FUZZ_CHECK(decode_into(rx, &ad, RX_ROOM, wire.data(), wire.size(), out) == static_cast<int>(payload.size()));
    FUZZ_CHECK(memcmp(out.get(), payload.data(), payload.size()) == 0);

    const gcm_stats_t s0 = transop_gcm_stats(rx);
    FUZZ_CHECK(decode_into(rx, &ad, RX_ROOM, wire.data(), wire.size(), out) == -1);
    const gcm_stats_t s1 = transop_gcm_stats(rx);
    FUZZ_CHECK(s1.replayed == s0.replayed + 1 && s1.auth_failed == s0.auth_failed);

    const size_t at = payload[0] % wire.size();
    wire[at] ^= static_cast<uint8_t>(payload.back() | 1);
    FUZZ_CHECK(decode_into(rx, &ad, RX_ROOM, wire.data(), wire.size(), out) == -1);
    const gcm_stats_t s2 = transop_gcm_stats(rx);
    FUZZ_CHECK(s2.auth_failed == s1.auth_failed + 1 && s2.replayed == s1.replayed);
    return 0;
}
