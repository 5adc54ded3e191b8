// Decodes captured datagrams with this build's codec, one hex-encoded datagram per input line, and
// prints one line per datagram:
//   PACKET transform=<id> frame=<hex>          (PACKET: the Ethernet header and what follows it)
//   <type> <length>                            (any other message)
//   bad <why>                                  (not a datagram of this protocol)
// The cross-build interop test runs it natively on datagrams an emulated edge of another
// architecture sent, and compares the frames with the ones that edge read from its TAP device.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "wire/codec.h"

namespace {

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
    std::printf("PACKET transform=%u frame=", pkt.transform);
    for (size_t i = idx; i < d.size(); ++i) std::printf("%02x", d[i]);
    std::putchar('\n');
}

}  // namespace

int main() {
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
