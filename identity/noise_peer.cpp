// A test peer: one member's side of a handshake and of data messages, spoken over standard input
// and output so that another implementation can drive it. Each message travels as a two-byte
// big-endian length and its bytes. As responder it answers one initiation, then returns every data
// message's frame reversed; as initiator it sends one, then three frames, and checks the answers.
// Usage: identity_noise_peer initiator|responder chachapoly|aesgcm KEY CERT CA
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "identity/cert.h"
#include "identity/handshake.h"

namespace {

const std::vector<uint8_t> SRC = {'p', 'i', 'p', 'e'};

// False on end of input as well as on a body cut short, which is how the responder's loop learns
// that the other side is done. A length of zero is a valid, empty message.
bool read_msg(std::vector<uint8_t>& m) {
    uint8_t len[2];
    if (fread(len, 1, 2, stdin) != 2) return false;
    // The first byte is the high one: 0x01 0x2c gives 1 << 8 | 44 = 300 bytes.
    m.resize(size_t(len[0]) << 8 | len[1]);
    return fread(m.data(), 1, m.size(), stdin) == m.size();
}

// n must fit in 16 bits, since the prefix keeps only its low two bytes.
void write_msg(const uint8_t* p, size_t n) {
    const uint8_t len[2] = {uint8_t(n >> 8), uint8_t(n)};
    fwrite(len, 1, 2, stdout);
    fwrite(p, 1, n, stdout);
    // Standard output to a pipe is buffered in full; without the flush the message could stay here
    // while both sides wait to read.
    fflush(stdout);
}

bool load(const char* path, const char* label, std::vector<uint8_t>& out) {
    FILE* f = fopen(path, "r");
    if (f == nullptr) return false;
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    fclose(f);
    return armour_decode(label, text, out) == 0;
}

// Writes to stderr because stdout carries the messages, and returns 1 so that main can fail with
// "return die(...)".
int die(const char* what) {
    fprintf(stderr, "noise_peer: %s\n", what);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) return die("usage: identity_noise_peer initiator|responder chachapoly|aesgcm KEY CERT CA");
    const bool initiator = strcmp(argv[1], "initiator") == 0;
    const noise_aead_t aead = strcmp(argv[2], "aesgcm") == 0 ? noise_aead_t::aesgcm : noise_aead_t::chachapoly;
    std::vector<uint8_t> key, cert, ca;
    // The key's length is checked here because the fixed 32-byte span made from it below requires
    // exactly that many bytes.
    if (!load(argv[3], ARMOUR_X25519_KEY, key) || key.size() != 32 || !load(argv[4], ARMOUR_CERT, cert) ||
        !load(argv[5], ARMOUR_CERT, ca))
        return die("cannot load the key, the certificate or the CA");
    static identity_t id;
    const char* why = nullptr;
    const uint64_t now = uint64_t(time(nullptr));
    if (identity_setup(id, aead, std::span<const uint8_t, 32>(key.data(), 32), cert, ca, now, &why) != 0) return die(why);

    hs_result_t res{};
    cert_verdict verdict = cert_verdict::ok;
    std::vector<uint8_t> in, out(HS_MSG_MAX + 2048);
    if (initiator) {
        noise_hs_t hs{};
        // The index chosen here is the one the response and each answer must name as receiver. The
        // null pointer means no cookie is held.
        const int n = hs_write_initiation(id, hs, 0x0a0b0c0d, nullptr, out.data(), out.size());
        if (n < 0) return die("cannot write the initiation");
        write_msg(out.data(), size_t(n));
        if (!read_msg(in)) return die("no response");
        if (hs_check_macs(id, in, SRC, false, now) != hs_macs_t::ok) return die("response fails its MACs");
        if (hs_receiver_index(in) != 0x0a0b0c0d) return die("response names another index");
        if (hs_complete(id, hs, in, now, res, &verdict) != 0) return die(cert_verdict_str(verdict));
        fprintf(stderr, "noise_peer: handshake with \"%s\"\n", res.cert.name.c_str());
        // c is the nonce counter too. The responder counts its own messages from zero and sends
        // one per frame, so the answer to frame c must carry counter c.
        for (uint64_t c = 0; c < 3; ++c) {
            const std::string frame = "frame number " + std::to_string(c);
            const int m = hs_seal_data(res.send, res.remote_index, c, {},
                                       {reinterpret_cast<const uint8_t*>(frame.data()), frame.size()}, out.data(), out.size());
            write_msg(out.data(), size_t(m));
            if (!read_msg(in)) return die("no answer");
            uint64_t counter = 0;
            // The plaintext is shorter than its message, so the message's size is room enough; p
            // tells how much of it was filled.
            std::vector<uint8_t> plain(in.size());
            const int p = hs_open_data(res.recv, in, {}, plain.data(), plain.size(), &counter);
            if (p < 0 || counter != c || hs_receiver_index(in) != 0x0a0b0c0d) return die("answer does not open");
            const std::string got(reinterpret_cast<const char*>(plain.data()), size_t(p));
            if (std::string(got.rbegin(), got.rend()) != frame) return die("answer is not the frame reversed");
        }
        fprintf(stderr, "noise_peer: 3 frames answered\n");
        return 0;
    }
    if (!read_msg(in)) return die("no initiation");
    if (hs_check_macs(id, in, SRC, false, now) != hs_macs_t::ok) return die("initiation fails its MACs");
    const int n = hs_respond(id, in, 0x01020304, now, out.data(), out.size(), res, &verdict);
    if (n < 0) return die(cert_verdict_str(verdict));
    write_msg(out.data(), size_t(n));
    fprintf(stderr, "noise_peer: handshake with \"%s\"\n", res.cert.name.c_str());
    // Each direction has its own key, so this count is independent of the counters received and
    // only has to avoid repeating under res.send.
    uint64_t sent = 0;
    while (read_msg(in)) {
        uint64_t counter = 0;
        std::vector<uint8_t> plain(in.size());
        const int p = hs_open_data(res.recv, in, {}, plain.data(), plain.size(), &counter);
        if (p < 0 || hs_receiver_index(in) != 0x01020304) return die("data message does not open");
        // Only the first p bytes of plain hold the frame, so the reverse walk first skips the
        // unfilled tail: with 10 bytes and p = 4 it skips 6, then copies bytes 3, 2, 1, 0.
        std::vector<uint8_t> rev(plain.rbegin() + long(plain.size() - size_t(p)), plain.rend());
        const int m = hs_seal_data(res.send, res.remote_index, sent++, {}, rev, out.data(), out.size());
        write_msg(out.data(), size_t(m));
    }
    return 0;
}
