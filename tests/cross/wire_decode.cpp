// Decodes captured datagrams with this build's codec and transforms, one hex-encoded datagram per
// input line, and prints one line per datagram:
//   PACKET transform=<id> frame=<hex>          (the frame it carries, decrypted)
//   PACKET transform=<id> undecodable          (no key for it, or it did not decrypt)
//   <type> <length>                            (any other message)
//   bad <why>                                  (not a datagram of this protocol)
//   wire_decode [-k KEY_TEXT] [-K KEY_FILE]    the keys of the edge that sent them, as edge takes them
// The cross-build interop test runs it natively on datagrams an emulated edge of another
// architecture sent, and compares the frames with the ones that edge read from its TAP device.
#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "transforms/ryx_keyfile.h"
#include "transforms/transop.h"
#include "wire/codec.h"

namespace {

// One record per transform slot, set up as the edge sets up its own.
std::array<transop_t, 4> ops{};

int set_up(int argc, char** argv) {
    if (transop_null_init(&ops[TRANSOP_SLOT_NULL]) != 0 || transop_twofish_init(&ops[TRANSOP_SLOT_TWOFISH]) != 0 ||
        transop_aes_init(&ops[TRANSOP_SLOT_AESCBC]) != 0 || transop_gcm_init(&ops[TRANSOP_SLOT_GCM]) != 0)
        return -1;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "-k") == 0) {
            const auto* key = reinterpret_cast<const uint8_t*>(argv[i + 1]);
            if (transop_twofish_setup(&ops[TRANSOP_SLOT_TWOFISH], 0, key, static_cast<uint32_t>(std::strlen(argv[i + 1]))) != 0)
                return -1;
        } else if (std::strcmp(argv[i], "-K") == 0) {
            std::array<cipher_spec_t, 32> specs{};
            const int n = ryx_read_keyfile(specs.data(), specs.size(), argv[i + 1]);
            if (n < 0) return -1;
            for (int j = 0; j < n; ++j) {
                const int slot = transop_enum_to_index(specs[j].transform);
                if (slot < 0 || ops[slot].addspec(&ops[slot], &specs[j]) != 0) return -1;
            }
        } else {
            return -1;
        }
    }
    return 0;
}

bool from_hex(const std::string& text, std::vector<uint8_t>* out) {
    out->clear();
    if (text.size() % 2 != 0) return false;
    for (size_t i = 0; i < text.size(); i += 2) {
        unsigned v = 0;
        if (std::sscanf(text.c_str() + i, "%2x", &v) != 1) return false;
        out->push_back(static_cast<uint8_t>(v));
    }
    return true;
}

void decode_line(const std::vector<uint8_t>& d) {
    ryx_common_t cmn{};
    size_t rem = d.size(), idx = 0;
    if (decode_common(&cmn, d.data(), rem, idx) != static_cast<int>(RYX_COMMON_SIZE)) {
        std::puts("bad header");
        return;
    }
    if (cmn.msg_type != MSG_TYPE_PACKET) {
        std::printf("%u %zu\n", cmn.msg_type, d.size());
        return;
    }
    ryx_PACKET_t pkt{};
    if (decode_PACKET(&pkt, &cmn, d.data(), rem, idx) == 0 || rem < RYX_ETH_HDR_SIZE) {
        std::puts("bad PACKET");
        return;
    }
    // The Ethernet header travels in clear; the transform made the rest.
    const int slot = transop_enum_to_index(pkt.transform);
    const uint8_t* eth = d.data() + idx;
    const transop_ad_t ad{.community = cmn.community, .msg_type = cmn.msg_type, .transform_id = pkt.transform,
                          .eth_hdr = eth};
    std::vector<uint8_t> out(65536);
    const int n = slot < 0 ? -1
                           : transop_decode(&ops[slot], &ad, out.data(), static_cast<uint32_t>(out.size()),
                                            eth + RYX_ETH_HDR_SIZE, static_cast<uint32_t>(rem - RYX_ETH_HDR_SIZE));
    if (n <= 0) {
        std::printf("PACKET transform=%u undecodable\n", pkt.transform);
        return;
    }
    std::printf("PACKET transform=%u frame=", pkt.transform);
    for (size_t i = 0; i < RYX_ETH_HDR_SIZE; ++i) std::printf("%02x", eth[i]);
    for (int i = 0; i < n; ++i) std::printf("%02x", out[static_cast<size_t>(i)]);
    std::putchar('\n');
}

}  // namespace

int main(int argc, char** argv) {
    if (set_up(argc, argv) != 0) {
        std::fputs("usage: wire_decode [-k KEY_TEXT] [-K KEY_FILE] < hex datagrams (the keys refused)\n", stderr);
        return 2;
    }
    char line[2 * 65536 + 2];
    std::vector<uint8_t> d;
    while (std::fgets(line, sizeof(line), stdin) != nullptr) {
        std::string text(line);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        if (text.empty()) continue;
        if (!from_hex(text, &d)) {
            std::puts("bad hex");
            continue;
        }
        decode_line(d);
    }
    return 0;
}
