// The Twofish transform's decode with a known key (SA 0, set up by transop_twofish_setup as -k
// does), on short, long and damaged payloads, into an output buffer of exactly the room given.
//
// Input: byte 0 picks the output room (0xff: the receive path's 2034 bytes, else byte * 8); the rest
// is used twice: decoded as it is, and, when it fits, encoded as a frame payload, decoded back (it
// must come out unchanged) and decoded again after one byte of the ciphertext was flipped.
// Every decode must return at most the room and never write past it.
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "transforms/transop.h"

namespace {

constexpr uint32_t RX_ROOM = 2048 - 14;   // what handle_PACKET gives the transform
constexpr uint32_t MAX_FRAME_PAYLOAD = RX_ROOM;   // a frame read from the TAP device is at most 2048 bytes

transop_t* setup() {
    fuzz::quiet_logging();
    static transop_t tf{};
    const auto* key = reinterpret_cast<const uint8_t*>(fuzz::TF_KEY);
    FUZZ_CHECK(transop_twofish_setup(&tf, 0, key, sizeof(fuzz::TF_KEY) - 1) == 0);
    return &tf;
}

// Exactly the room, on the heap (new[0] included): a write beyond it is a sanitizer report.
int decode_into(transop_t* tf, uint32_t room, const uint8_t* in, size_t len, std::unique_ptr<uint8_t[]>& out) {
    out.reset(new uint8_t[room]);
    const int r = tf->decode(tf, out.get(), room, in, static_cast<uint32_t>(len));
    FUZZ_CHECK(r <= static_cast<int>(room));
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static transop_t* tf = setup();
    fuzz::log_lines().clear();
    if (size < 1) return 0;
    const uint32_t room = data[0] == 0xff ? RX_ROOM : data[0] * 8u;
    const std::vector<uint8_t> payload(data + 1, data + size);
    std::unique_ptr<uint8_t[]> out;

    // As it arrived.
    const int r = decode_into(tf, room, payload.data(), payload.size(), out);
    if (r > 0) {
        // Only a version-1 payload for SA 0 can decode at all.
        FUZZ_CHECK(payload.size() >= 9 && payload[0] == 1);
        FUZZ_CHECK(payload[1] == 0 && payload[2] == 0 && payload[3] == 0 && payload[4] == 0);
    }

    // As a frame payload of ours: it must round-trip, and a damaged copy must stay in bounds.
    if (payload.size() > MAX_FRAME_PAYLOAD) return 0;
    std::vector<uint8_t> wire(5 + 2048);
    const int w = tf->encode(tf, wire.data(), static_cast<uint32_t>(wire.size()), payload.data(),
                             static_cast<uint32_t>(payload.size()));
    FUZZ_CHECK(w >= 5 + 16 && static_cast<size_t>(w) <= wire.size());
    wire.resize(static_cast<size_t>(w));
    const int back = decode_into(tf, RX_ROOM, wire.data(), wire.size(), out);
    // Payloads of under 12 bytes travel in one padded block and come back padded to 12.
    const size_t expect = std::max<size_t>(payload.size(), 12);
    FUZZ_CHECK(back == static_cast<int>(expect));
    FUZZ_CHECK(payload.empty() || memcmp(out.get(), payload.data(), payload.size()) == 0);

    if (!payload.empty()) {
        const size_t at = 5 + payload[0] % (wire.size() - 5);
        wire[at] ^= static_cast<uint8_t>(payload.back() | 1);
        (void)decode_into(tf, room, wire.data(), wire.size(), out);
    }
    return 0;
}
