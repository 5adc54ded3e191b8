// Choosing the transmit transform from what each transform says it can do now, the per-frame
// decision of which slot encodes (or that the frame is dropped), and loading the key schedule file
// into the transforms. Only pick_tx_transop changes tx_transop_idx. Entries pass through here with
// their key text, so every local copy is wiped before returning.
#include <array>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "host/clock.h"
#include "host/sockets.h"
#include "host/trace.h"
#include "transforms/ryx_keyfile.h"
#include "transforms/transform_gcm.h"
#include "transforms/transop_select.h"

static constexpr char TRACE_UNIT[] = "edge";

constexpr uint32_t SLOT_NULL = TRANSOP_SLOT_NULL;
constexpr uint32_t SLOT_TWOFISH = TRANSOP_SLOT_TWOFISH;
constexpr uint32_t SLOT_AESCBC = TRANSOP_SLOT_AESCBC;
constexpr uint32_t SLOT_GCM = TRANSOP_SLOT_GCM;

namespace {

// A tick result carries a copy of the key entry; wipe it once the answer has been read.
struct tick_result {
    transop_status_t st{};
    tick_result() = default;
    tick_result(const tick_result&) = delete;
    tick_result& operator=(const tick_result&) = delete;
    ~tick_result() { explicit_bzero(&st, sizeof(st)); }
};

struct spec_table {
    std::array<cipher_spec_t, KEYSCHEDULE_MAX_SPECS> specs;
    spec_table() = default;
    spec_table(const spec_table&) = delete;
    spec_table& operator=(const spec_table&) = delete;
    ~spec_table() { explicit_bzero(specs.data(), sizeof(specs)); }
};

}  // namespace

// "2027-01-01 00:00:00 UTC"; the buffer must hold 32 bytes.
static const char* utc_text(char (&buf)[32], int64_t t) {
    const time_t tt = static_cast<time_t>(t);
    tm parts{};
    if (gmtime_r(&tt, &parts) == nullptr || strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S UTC", &parts) == 0)
        snprintf(buf, sizeof(buf), "%lld", static_cast<long long>(t));
    return buf;
}

// A record whose init failed has no operations; it can never send.
static bool slot_can_tx(edge_context_t* eee, uint32_t slot, time_t now) {
    transop_t* op = &eee->transops[slot];
    if (op->tick == nullptr) return false;
    tick_result r;
    r.st = op->tick(op, now);
    return r.st.can_tx != 0;
}

int pick_tx_transop(edge_context_t* eee, time_t now) {
    uint32_t idx = eee->tx_transop_idx;

    slot_can_tx(eee, SLOT_NULL, now);   // asked for its own sake; it can always send
    if (slot_can_tx(eee, SLOT_AESCBC, now)) {
        TRACE(TRACE_DEBUG, "can_tx AESCBC (idx=%u)", SLOT_AESCBC);
        idx = SLOT_AESCBC;
    }
    // Asked last, so Twofish wins when both can send.
    if (slot_can_tx(eee, SLOT_TWOFISH, now)) {
        TRACE(TRACE_DEBUG, "can_tx TF (idx=%u)", SLOT_TWOFISH);
        idx = SLOT_TWOFISH;
    }
    // AES-GCM is asked after Twofish, so a community migrates by adding AES-GCM entries that start
    // at an agreed time.
    if (slot_can_tx(eee, SLOT_GCM, now)) {
        TRACE(TRACE_DEBUG, "can_tx GCM (idx=%u)", SLOT_GCM);
        idx = SLOT_GCM;
    }
    // An edge holding a member identity sends with it, except in its migration window.
    if (transop_identity_ready(&eee->transops[TRANSOP_SLOT_IDENTITY]) &&
        now >= transop_identity_migration_until(&eee->transops[TRANSOP_SLOT_IDENTITY]) &&
        slot_can_tx(eee, TRANSOP_SLOT_IDENTITY, now)) {
        TRACE(TRACE_DEBUG, "can_tx identity (idx=%u)", TRANSOP_SLOT_IDENTITY);
        idx = TRANSOP_SLOT_IDENTITY;
    }
    // Never back to the null transform: with every key out of its window the last choice keeps
    // sending with its last key.
    if (idx != eee->tx_transop_idx) {
        eee->tx_transop_idx = idx;
        TRACE(TRACE_NORMAL, "Chose new tx_transop_idx=%u", idx);
    }
    return 0;
}

int transop_tx_slot(edge_context_t* eee, time_t now) {
    const int chosen = transop_tx_choice(eee, now);
    if (chosen < 0) transop_count_no_key(eee, now);
    return chosen;
}

int transop_tx_choice(edge_context_t* eee, time_t now) {
    if (eee->encryption_disabled) return static_cast<int>(SLOT_NULL);

    tx_guard_t* g = &eee->tx_guard;
    if (eee->tx_transop_idx == SLOT_NULL && now != g->last_recheck) {
        // A key whose window has just begun is taken with the next frame, not up to one choice
        // period later.
        g->last_recheck = now;
        pick_tx_transop(eee, now);
    }
    if (eee->tx_transop_idx != SLOT_NULL) return static_cast<int>(eee->tx_transop_idx);

    // Keys were given but none has become valid: the null transform would send the frame in clear.
    return -1;
}

void transop_count_no_key(edge_context_t* eee, time_t now) {
    tx_guard_t* g = &eee->tx_guard;
    ++g->dropped;
    ++g->dropped_since_warning;
    if (g->last_warning == 0 || now - g->last_warning >= WARNING_PERIOD || now < g->last_warning) {
        if (g->first_key_from > now) {
            char when[32];
            TRACE(TRACE_WARNING, "No key is valid yet: %u frames dropped, none sent in clear; the first key "
                  "becomes valid at %s (in %lld s)", g->dropped_since_warning, utc_text(when, g->first_key_from),
                  static_cast<long long>(g->first_key_from - now));
        } else {
            TRACE(TRACE_WARNING, "No key is valid: %u frames dropped, none sent in clear",
                  g->dropped_since_warning);
        }
        g->last_warning = now;
        g->dropped_since_warning = 0;
    }
}

bool frame_looks_sound(const uint8_t* frame, size_t len) {
    constexpr size_t ETH = 14;
    if (len < ETH) return true;
    const uint16_t type = static_cast<uint16_t>(frame[12] << 8 | frame[13]);
    const uint8_t* p = frame + ETH;
    const size_t n = len - ETH;
    switch (type) {
    case 0x0800: {   // IPv4: version 4, a header that fits, and its checksum
        if (n < 20 || p[0] >> 4 != 4) return false;
        const size_t ihl = static_cast<size_t>(p[0] & 0x0f) * 4;
        if (ihl < 20 || ihl > n) return false;
        uint32_t sum = 0;
        for (size_t i = 0; i < ihl; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
        while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
        return sum == 0xffff;
    }
    case 0x86DD:   // IPv6: version 6 and a payload length that fits
        return n >= 40 && p[0] >> 4 == 6 && 40u + static_cast<size_t>(p[4] << 8 | p[5]) <= n;
    case 0x0806: {   // ARP over Ethernet for IPv4: its fixed fields
        static constexpr uint8_t ARP_FIXED[6] = {0x00, 0x01, 0x08, 0x00, 0x06, 0x04};
        return n >= sizeof(ARP_FIXED) && memcmp(p, ARP_FIXED, sizeof(ARP_FIXED)) == 0;
    }
    default: return true;
    }
}

void transop_check_plain(edge_context_t* eee, int slot, const uint8_t* frame, size_t len, const ryx_sock_t* sender,
                         time_t now) {
    if (transop_frame_unsound(slot, frame, len)) transop_count_unsound(eee, sender, now);
}

bool transop_frame_unsound(int slot, const uint8_t* frame, size_t len) {
    // The other transforms either are clear text or refuse what a wrong key produced.
    return slot == static_cast<int>(SLOT_TWOFISH) && !frame_looks_sound(frame, len);
}

void transop_count_unsound(edge_context_t* eee, const ryx_sock_t* sender, time_t now) {
    rx_check_t* c = &eee->rx_check;
    ++c->unsound_since_warning;
    if (c->last_warning != 0 && now >= c->last_warning && now - c->last_warning < WARNING_PERIOD) return;
    sockstr_t from;
    TRACE(TRACE_WARNING, "Twofish frames from %s decrypt to garbage (%u since the last such line): does every "
          "edge use the same key?", sock_to_cstr(from, sender), c->unsound_since_warning);
    c->unsound_since_warning = 0;
    c->last_warning = now;
}

int load_keyschedule(edge_context_t* eee) {
    const time_t now = ryx_now();

    spec_table table;
    std::array<unsigned, KEYSCHEDULE_MAX_SPECS> lines{};
    unsigned dropped = 0;
    const int n =
        ryx_read_keyfile_lines(table.specs.data(), lines.data(), KEYSCHEDULE_MAX_SPECS, eee->keyfile, &dropped);
    if (n <= 0) {
        TRACE(TRACE_ERROR, "Failed to process '%s'", eee->keyfile);
        return -1;
    }
    // Loading what fits would leave the later keys of the schedule unused while it looks loaded;
    // nothing is added, and the keys already held stay as they were.
    if (dropped > 0) {
        TRACE(TRACE_ERROR, "'%s' not loaded: %u of its entries are beyond the %d one load takes; remove "
              "expired or distant entries", eee->keyfile, dropped, KEYSCHEDULE_MAX_SPECS);
        return -1;
    }
    TRACE(TRACE_NORMAL, "keyfile = %s read -> %d specs.\n", eee->keyfile, n);

    for (uint32_t i = 0; i < static_cast<uint32_t>(n); ++i) {
        const int slot = transop_enum_to_index(table.specs[i].transform);
        // An entry of transform 5 names an identity file; its record is made on first use.
        const bool identity = slot == static_cast<int>(TRANSOP_SLOT_IDENTITY);
        if (identity && eee->transops[slot].transform_id == 0 && transop_identity_init(&eee->transops[slot]) != 0)
            return -1;
        // Only Twofish, AES and AES-GCM take keys; the null transform and unknown identifiers never do.
        if (!identity && slot != static_cast<int>(SLOT_TWOFISH) && slot != static_cast<int>(SLOT_AESCBC) &&
            slot != static_cast<int>(SLOT_GCM)) {
            TRACE(TRACE_ERROR, "keyschedule failed to add spec[%u] to transop[%d].\n", i, slot);
            TRACE(TRACE_ERROR, "'%s' line %u refused: %s %u", eee->keyfile, lines[i],
                  slot == static_cast<int>(SLOT_NULL) ? "the null transform takes no keys: transform"
                                                      : "no such transform:",
                  static_cast<unsigned>(table.specs[i].transform));
            return -1;
        }
        transop_t* op = &eee->transops[slot];
        const int rc = op->addspec != nullptr ? op->addspec(op, &table.specs[i]) : -1;
        if (rc != 0) {
            // Entries added before this one stay added.
            TRACE(TRACE_ERROR, "keyschedule failed to add spec[%u] to transop[%d].\n", i, slot);
            TRACE(TRACE_ERROR, "'%s' line %u refused: %s", eee->keyfile, lines[i],
                  slot == static_cast<int>(SLOT_AESCBC)  ? "AES (transform 3) is not built into this edge"
                  : slot == static_cast<int>(SLOT_GCM) ? "the AES-GCM transform refused it (reason above)"
                  : identity                           ? "the identity transform refused it (reason above)"
                                                       : "the Twofish transform refused it (reason above)");
            return rc;
        }
    }

    pick_tx_transop(eee, now);

    int64_t first_from = 0;
    for (uint32_t i = 0; i < static_cast<uint32_t>(n); ++i) {
        const int64_t from = table.specs[i].valid_from;
        if (from > now && (first_from == 0 || from < first_from)) first_from = from;
    }
    eee->tx_guard.first_key_from = first_from;
    if (eee->tx_transop_idx == SLOT_NULL && !eee->encryption_disabled) {
        char when[32];
        if (first_from > now) {
            TRACE(TRACE_WARNING, "No key of '%s' is valid yet: frames are dropped, never sent in clear, "
                  "until the first key becomes valid at %s (in %lld s)", eee->keyfile, utc_text(when, first_from),
                  static_cast<long long>(first_from - now));
        } else {
            TRACE(TRACE_WARNING, "No key of '%s' is valid now: frames are dropped, never sent in clear",
                  eee->keyfile);
        }
    }
    return 0;
}

rx_policy_t transop_accepts(edge_context_t* eee, uint16_t transform_id, time_t now) {
    // With a member identity, frames come only from certified members, and peers are learnt only
    // from datagrams that authenticated; the community-key transforms pass only in the migration
    // window (and then under their own rules below).
    const transop_t* ident = &eee->transops[TRANSOP_SLOT_IDENTITY];
    if (transop_identity_ready(ident)) {
        if (transform_id == TRANSFORM_ID_IDENTITY) return RX_LEARN_VERIFIED;
        if (now >= transop_identity_migration_until(ident)) {
            TRACE(TRACE_INFO, "handle_PACKET transform %u refused by an edge holding a member identity, dropped",
                  static_cast<unsigned>(transform_id));
            return RX_REFUSE;
        }
    }
    transop_t* gcm = &eee->transops[SLOT_GCM];
    if (!transop_gcm_keyed(gcm)) return RX_LEARN_FIRST;
    if (transform_id == TRANSFORM_ID_GCM) return RX_LEARN_VERIFIED;
    if (transform_id == TRANSFORM_ID_TWOFISH && transop_twofish_in_window(&eee->transops[SLOT_TWOFISH], now))
        return RX_NO_LEARN;
    transop_gcm_count_refused(gcm);
    TRACE(TRACE_INFO, "handle_PACKET transform %u refused by an edge holding AES-GCM keys, dropped",
          static_cast<unsigned>(transform_id));
    return RX_REFUSE;
}
