// The key schedule file: the input becomes the file's contents, read by ryx_read_keyfile and then
// loaded by load_keyschedule into fresh Twofish and AES transforms, as start-up and "reload" do.
// Checked on every input:
// - the reader returns -1..32 entries, each terminated, with data_len its text length, none expired;
// - no log line holds the key text (the part after '_') of any entry;
// - when the load leaves Twofish as the transmit transform, a frame encoded with it decodes back to
//   the same bytes (the SA chosen for sending exists and both its contexts agree).
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "core/edge.h"
#include "fuzz/fuzz_support.h"
#include "host/clock.h"
#include "transforms/ryx_keyfile.h"
#include "transforms/transform_gcm.h"
#include "transforms/transop_select.h"

namespace {

struct harness_t {
    std::unique_ptr<edge_context_t> eee = std::make_unique<edge_context_t>();
    std::string path;
};

harness_t* setup() {
    auto* h = new harness_t;
    fuzz::quiet_logging();
    ryx_clock_pin(fuzz::NOW);
    edge_init(h->eee.get());
    std::string path_text = fuzz::temp_template("keyfile");
    char* path = path_text.data();
    const int fd = mkstemp(path);
    FUZZ_CHECK(fd >= 0);
    close(fd);
    h->path = path;
    snprintf(h->eee->keyfile, sizeof(h->eee->keyfile), "%s", path);
    static std::string cleanup_path = path;
    atexit([] { unlink(cleanup_path.c_str()); });
    return h;
}

void fresh_transforms(edge_context_t* e) {
    for (const int slot : {1, 2}) {
        transop_t* op = &e->transops[slot];
        if (op->deinit != nullptr) op->deinit(op);
    }
    FUZZ_CHECK(transop_twofish_init(&e->transops[1]) == 0);
    FUZZ_CHECK(transop_aes_init(&e->transops[2]) == 0);
    e->tx_transop_idx = 0;
}

void check_no_key_text_logged(const cipher_spec_t& k) {
    // An identity line names a file (the key stays in the file it names), and that path may be
    // logged when the file cannot be read.
    if (k.transform == TRANSFORM_ID_IDENTITY) return;
    const std::string_view data(k.data, k.data_len);
    const size_t sep = data.find('_');
    if (sep == std::string_view::npos) return;
    const std::string_view key = data.substr(sep + 1);
    // Only texts that are keys: hex with at least one letter, and long enough that no log line can
    // hold one by chance (log lines have long decimal numbers, MACs with colons and the file's
    // path). Other texts would let the fuzzer copy a logged word or number into a "key".
    const bool hex = std::all_of(key.begin(), key.end(), [](char c) { return isxdigit(static_cast<unsigned char>(c)); });
    const bool letter = std::any_of(key.begin(), key.end(), [](char c) { return isalpha(static_cast<unsigned char>(c)); });
    if (hex && letter && key.size() >= 16) FUZZ_CHECK(!fuzz::logs_contain(key));
}

// Two Twofish entries with one SA number but different key text make the number ambiguous: the
// receiver takes the first, whatever the sender used. That is a broken schedule, not a broken edge,
// so such inputs skip the round-trip check.
bool sa_numbers_unique(const cipher_spec_t* specs, int n) {
    for (int i = 0; i < n; ++i) {
        for (int j = i + 1; j < n; ++j) {
            const cipher_spec_t& a = specs[i];
            const cipher_spec_t& b = specs[j];
            if (a.transform != TRANSFORM_ID_TWOFISH || b.transform != TRANSFORM_ID_TWOFISH) continue;
            if (strtoul(a.data, nullptr, 10) == strtoul(b.data, nullptr, 10) && strcmp(a.data, b.data) != 0)
                return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static harness_t* h = setup();
    edge_context_t* e = h->eee.get();
    fuzz::log_lines().clear();
    fuzz::put_file(h->path.c_str(), data, size);

    std::array<cipher_spec_t, KEYSCHEDULE_MAX_SPECS> specs{};
    const int n = ryx_read_keyfile(specs.data(), KEYSCHEDULE_MAX_SPECS, h->path.c_str());
    FUZZ_CHECK(n >= -1 && n <= KEYSCHEDULE_MAX_SPECS);
    for (int i = 0; i < n; ++i) {
        const cipher_spec_t& k = specs[static_cast<size_t>(i)];
        FUZZ_CHECK(strnlen(k.data, sizeof(k.data)) < sizeof(k.data));
        FUZZ_CHECK(k.data_len == strlen(k.data));
        FUZZ_CHECK(k.valid_until > static_cast<int32_t>(fuzz::NOW));
    }

    fresh_transforms(e);
    (void)load_keyschedule(e);
    for (int i = 0; i < n; ++i) check_no_key_text_logged(specs[static_cast<size_t>(i)]);

    const bool unique = sa_numbers_unique(specs.data(), n);
    // A later time as well: the choice must stay sound when keys come and go.
    for (const time_t t : {fuzz::NOW, fuzz::NOW + 86400 * 400}) {
        pick_tx_transop(e, t);
        // Any slot that holds a transform: null, Twofish, the placeholder, AES-GCM (keyed) or the
        // identity transform (holding an identity).
        FUZZ_CHECK(e->tx_transop_idx <= TRANSOP_SLOT_IDENTITY);
        FUZZ_CHECK(e->tx_transop_idx != TRANSOP_SLOT_GCM || transop_gcm_keyed(&e->transops[TRANSOP_SLOT_GCM]));
        if (e->tx_transop_idx != 1 || !unique) continue;
        transop_t* tf = &e->transops[1];
        uint8_t frame[100];
        for (size_t i = 0; i < sizeof(frame); ++i) frame[i] = static_cast<uint8_t>(i * 13 + size);
        uint8_t wire[256];
        uint8_t back[sizeof(frame)];
        const int w = tf->encode(tf, wire, sizeof(wire), frame, sizeof(frame));
        FUZZ_CHECK(w > 0 && static_cast<size_t>(w) <= sizeof(wire));
        const int r = tf->decode(tf, back, sizeof(back), wire, static_cast<uint32_t>(w));
        FUZZ_CHECK(r == static_cast<int>(sizeof(frame)) && memcmp(back, frame, sizeof(frame)) == 0);
    }
    explicit_bzero(specs.data(), sizeof(specs));
    return 0;
}
