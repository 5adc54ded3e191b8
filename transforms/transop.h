// Transforms: the table of operations each transform fills in, the key-schedule entry they are fed
// and the identifier-to-slot map. Nothing outside transforms/ names a transform's operations; all
// calls go through the record.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string.h>

constexpr uint16_t TRANSFORM_ID_NULL = 1;
constexpr uint16_t TRANSFORM_ID_TWOFISH = 2;
constexpr uint16_t TRANSFORM_ID_AESCBC = 3;
constexpr uint16_t TRANSFORM_ID_GCM = 4;   // AES-256-GCM, authenticated; opt-in through the key schedule
constexpr uint16_t TRANSFORM_ID_IDENTITY = 5;   // member identities: Noise sessions per pair; opt-in
constexpr uint16_t TRANSFORM_ID_MAX = 5;

constexpr int TRANSOP_SLOTS = 16;
// Entries one load takes (those not yet expired). A rotation kept a year ahead, or several
// transforms side by side, passes 32; the transforms hold as many SAs each.
constexpr int KEYSCHEDULE_MAX_SPECS = 128;
constexpr size_t CIPHER_SPEC_DATA_SIZE = 256;

// One key-schedule entry: valid from valid_from through valid_until, both included.
struct cipher_spec_t {
    uint16_t transform;
    int32_t valid_from;
    int32_t valid_until;
    uint16_t data_len;
    char data[CIPHER_SPEC_DATA_SIZE];
};

// An edge given keys never sends through the null transform: while none of its keys is valid yet,
// frames are dropped and counted here, and a warning says so at most once a minute.
struct tx_guard_t {
    uint32_t dropped;                 // since start
    uint32_t dropped_since_warning;
    time_t last_warning;              // 0: none yet
    time_t last_recheck;              // the frame path re-runs the choice at most once a second
    int64_t first_key_from;           // start of the earliest loaded key not yet begun; 0: none
};

// Twofish carries no integrity check: a peer with another key delivers garbage. Decrypted frames
// that claim to be IPv4, IPv6 or ARP but are not sound ones are counted here and reported at most
// once a minute.
struct rx_check_t {
    uint32_t unsound_since_warning;
    time_t last_warning;   // 0: none yet
};

struct transop_status_t {
    uint8_t can_tx;
    cipher_spec_t tx_spec;
};

struct transop_t;
using transop_deinit_f = int (*)(transop_t* arg);
using transop_addspec_f = int (*)(transop_t* arg, const cipher_spec_t* cspec);
using transop_tick_f = transop_status_t (*)(transop_t* arg, time_t now);
using transop_code_f = int (*)(transop_t* arg, uint8_t* outbuf, uint32_t out_len, const uint8_t* inbuf,
                               uint32_t in_len);

// The clear parts of a PACKET that an authenticating transform binds to its payload, so a datagram
// cannot be relabelled to another community, type or pair of MACs. Transforms without
// authentication never see it.
struct ryx_sock_t;
struct transop_ad_t {
    const uint8_t* community;   // the 16 bytes of the common header
    uint8_t msg_type;
    uint16_t transform_id;      // as the PACKET names it
    const uint8_t* eth_hdr;     // the 14 bytes that travel in clear before the payload
    // Received datagrams: the socket it came from, where the path knows it (null otherwise). It
    // stays in place until decode_accept has run.
    const ryx_sock_t* from = nullptr;
};
using transop_ad_code_f = int (*)(transop_t* arg, const transop_ad_t* ad, uint8_t* outbuf, uint32_t out_len,
                                  const uint8_t* inbuf, uint32_t in_len);

// Optional: n payloads encoded at once, each exactly as encode would (result[i] is what encode
// would have returned for it). A transform that can interleave several payloads' work sets it;
// the batched data path then hands it a few frames per call.
using transop_code_many_f = void (*)(transop_t* arg, uint8_t* const* outbuf, uint32_t out_len,
                                     const uint8_t* const* inbuf, const uint32_t* in_len, int* result, int n);

// The thread contract. The control thread alone calls deinit, addspec and tick. A transform sets
// a flag below only when that operation touches nothing but its caller's buffers, state that stays
// fixed between two addspec or tick calls, atomics and caches of the calling thread; the batched
// path then runs it on any worker. The data path asks these flags, never a transform's identifier.
constexpr uint8_t TRANSOP_ANY_THREAD_ENCODE = 1;   // encode, encode_ad, encode_many
constexpr uint8_t TRANSOP_ANY_THREAD_DECODE = 2;   // decode, decode_ad when no decode_open is set;
                                                   // decode_open when it is
// A hint beside the flags: the transform's work per frame costs less than handing the frame to
// another thread and back (a cipher the CPU runs in hardware), so the batched path keeps it on the
// thread that carries the frames unless its settings ask for workers even then.
constexpr uint8_t TRANSOP_CHEAP = 4;

// What decode_open saw of a datagram it authenticated, for decode_accept to act on: the
// transform's own name for the sender (a sender identifier, a session index), the counter and
// the key (SA) it was sealed under.
struct transop_rx_note_t {
    uint64_t sender;
    uint64_t counter;
    uint32_t sa;
    uint32_t flags;   // the transform's own
};
// Decode in two halves, for transforms with receive state (replay windows, sessions). decode_open
// authenticates and decrypts without changing the record and fills the note; decode_accept then
// makes the record's changes in arrival order, on the thread that drains the frames, and may still
// refuse (-1: a replay, a session gone). A transform with one sets both. decode_accept returns 0 or
// TRANSOP_ACCEPT_PROVEN when it takes the datagram; the latter says the datagram proved who sent it
// under a key of that member's own, even one that carries no frame (a keepalive), so the path may
// learn the sender's socket from it.
using transop_open_f = int (*)(transop_t* arg, const transop_ad_t* ad, uint8_t* outbuf, uint32_t out_len,
                               const uint8_t* inbuf, uint32_t in_len, transop_rx_note_t* note);
using transop_accept_f = int (*)(transop_t* arg, const transop_rx_note_t* note);
constexpr int TRANSOP_ACCEPT_PROVEN = 1;

// What encode_reserve took for one payload, for encode_reserved to seal it with: the counter (the
// nonce) and the key (an index of the transform's own).
struct transop_tx_note_t {
    uint64_t counter;
    uint32_t sa;
    uint32_t flags;   // the transform's own
};
// Encode in two halves, for transforms whose output depends on the order of the calls (a counter
// that is the nonce), so that a batch coded on several threads gives the very datagrams the
// frames would give one by one. encode_reserve runs on the thread that fills the batch, in the
// frames' order, and takes what the payload is to be sealed with: 1 to go on, else the value
// encode returns (0: nothing to send, -1: refused). encode_reserved then seals on any thread
// (TRANSOP_ANY_THREAD_ENCODE covers it, not encode_reserve). A transform with one sets both.
using transop_reserve_f = int (*)(transop_t* arg, uint32_t out_len, uint32_t in_len, transop_tx_note_t* note);
using transop_reserved_f = int (*)(transop_t* arg, const transop_ad_t* ad, const transop_tx_note_t* note,
                                   uint8_t* outbuf, uint32_t out_len, const uint8_t* inbuf, uint32_t in_len);

// encode_reserve for a transform whose choice depends on the frame itself (a session per
// destination): the same contract, and it also sees the associated data and the payload. A
// transform sets this one or encode_reserve, with encode_reserved beside it.
using transop_reserve_ad_f = int (*)(transop_t* arg, const transop_ad_t* ad, uint32_t out_len, const uint8_t* inbuf,
                                     uint32_t in_len, transop_tx_note_t* note);

struct transop_t {
    void* priv;              // owned by the transform: made by its init, released by its deinit
    uint16_t transform_id;   // 0 in a record that holds no transform
    uint32_t tx_cnt;
    uint32_t rx_cnt;
    transop_deinit_f deinit;
    transop_addspec_f addspec;
    transop_tick_f tick;
    transop_code_f encode;
    transop_code_f decode;
    transop_ad_code_f encode_ad;   // set only by transforms that authenticate; the paths then call
    transop_ad_code_f decode_ad;   // these instead of encode/decode (transop_encode, transop_decode)
    transop_code_many_f encode_many;   // null unless the transform has it (no associated data)
    uint8_t any_thread;                // TRANSOP_ANY_THREAD_* flags; 0: control thread only
    transop_open_f decode_open;        // null unless the transform decodes in two halves
    transop_accept_f decode_accept;
    // Later additions: default members, so a transform that predates them needs no change.
    transop_reserve_f encode_reserve = nullptr;    // null unless the transform encodes in two halves
    transop_reserved_f encode_reserved = nullptr;
    transop_reserve_ad_f encode_reserve_ad = nullptr;
};

// The first half of a two-half encode, whichever form the transform has: 1 to go on (always, for a
// transform without one), else what encode would return.
inline int transop_reserve(transop_t* op, const transop_ad_t* ad, uint32_t out_len, const uint8_t* inbuf,
                           uint32_t in_len, transop_tx_note_t* note) {
    if (op->encode_reserve_ad != nullptr) return op->encode_reserve_ad(op, ad, out_len, inbuf, in_len, note);
    return op->encode_reserve != nullptr ? op->encode_reserve(op, out_len, in_len, note) : 1;
}
inline bool transop_two_half_encode(const transop_t* op) {
    return op->encode_reserve != nullptr || op->encode_reserve_ad != nullptr;
}

// The paths' entry to a transform: the associated-data form when the transform has one.
inline int transop_encode(transop_t* op, const transop_ad_t* ad, uint8_t* outbuf, uint32_t out_len,
                          const uint8_t* inbuf, uint32_t in_len) {
    if (op->encode_reserve != nullptr || op->encode_reserve_ad != nullptr) {
        transop_tx_note_t note{};
        const int go = op->encode_reserve_ad != nullptr ? op->encode_reserve_ad(op, ad, out_len, inbuf, in_len, &note)
                                                        : op->encode_reserve(op, out_len, in_len, &note);
        return go <= 0 ? go : op->encode_reserved(op, ad, &note, outbuf, out_len, inbuf, in_len);
    }
    return op->encode_ad != nullptr ? op->encode_ad(op, ad, outbuf, out_len, inbuf, in_len)
                                    : op->encode(op, outbuf, out_len, inbuf, in_len);
}
inline int transop_decode(transop_t* op, const transop_ad_t* ad, uint8_t* outbuf, uint32_t out_len,
                          const uint8_t* inbuf, uint32_t in_len) {
    if (op->decode_open != nullptr) {
        transop_rx_note_t note{};
        const int n = op->decode_open(op, ad, outbuf, out_len, inbuf, in_len, &note);
        return n < 0 || op->decode_accept(op, &note) < 0 ? -1 : n;
    }
    return op->decode_ad != nullptr ? op->decode_ad(op, ad, outbuf, out_len, inbuf, in_len)
                                    : op->decode(op, outbuf, out_len, inbuf, in_len);
}

// Identifier minus one indexes this map; anything outside it has no slot.
constexpr std::array<int8_t, 5> TRANSFORM_SLOTS = {0, 1, 2, 3, 4};
constexpr uint32_t TRANSOP_SLOT_NULL = 0;
constexpr uint32_t TRANSOP_SLOT_TWOFISH = 1;
constexpr uint32_t TRANSOP_SLOT_AESCBC = 2;
constexpr uint32_t TRANSOP_SLOT_GCM = 3;
constexpr uint32_t TRANSOP_SLOT_IDENTITY = 4;   // initialised only on an edge given an identity

// The slot for a transform identifier, or -1 when it has none (0 and anything above 5).
constexpr int transop_enum_to_index(uint16_t id) {
    const uint16_t i = static_cast<uint16_t>(id - 1);
    return i < TRANSFORM_SLOTS.size() ? TRANSFORM_SLOTS[i] : -1;
}

int transop_null_init(transop_t* ttt);
int transop_aes_init(transop_t* ttt);
int transop_twofish_init(transop_t* ttt);
int transop_twofish_setup(transop_t* ttt, uint32_t sa_num, const uint8_t* encrypt_key, uint32_t encrypt_key_len);
// True when the Twofish record holds an entry whose window contains now; no side effects.
bool transop_twofish_in_window(const transop_t* ttt, time_t now);
int transop_gcm_init(transop_t* ttt);
// The member-identity transform (transform_identity.h has the rest): whether it holds an identity,
// and until when the community-key transforms are still taken beside it (0: never).
int transop_identity_init(transop_t* op);
bool transop_identity_ready(const transop_t* op);
int64_t transop_identity_migration_until(const transop_t* op);

// Used by the Twofish transform and the key-schedule loader.
int validCipherSpec(const cipher_spec_t* k, time_t now);
int ryx_parse_hex(uint8_t* out, int max_len, const char* text, uint32_t text_len);

// Wipes a local buffer that held key text or key bytes, on every way out of the scope.
struct wipe_on_exit {
    void* p;
    size_t n;
    wipe_on_exit(void* ptr, size_t len) : p(ptr), n(len) {}
    wipe_on_exit(const wipe_on_exit&) = delete;
    wipe_on_exit& operator=(const wipe_on_exit&) = delete;
    ~wipe_on_exit() { explicit_bzero(p, n); }
};
