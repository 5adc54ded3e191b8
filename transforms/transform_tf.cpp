// The Twofish transform. Keys are held as security associations (SAs): each SA is one key with a
// number and a validity window, and owns two cipher contexts made from that key, one per direction.
// The sender writes the number of the SA it used into every payload and the receiver looks it up, so
// edges sharing a key schedule agree on keys without ever sending one. The SA table only grows.
// Key text and cipher contexts are wiped when they are dropped; no key material is ever logged.
//
// Payload: 0 version (1) | 1 SA number, big-endian | 5 ciphertext of (random word, frame payload).
#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <sys/random.h>
#include <pthread.h>
#include <ctime>

#include "context/limits.h"
#include "host/clock.h"
#include "host/trace.h"
#include "transforms/transop.h"
#include "transforms/twofish.h"
#include "wire/codec.h"

static constexpr char TRACE_UNIT[] = "transform_tf";

constexpr uint8_t TWOFISH_VERSION = 1;
constexpr uint32_t TWOFISH_MAX_SA = KEYSCHEDULE_MAX_SPECS;
constexpr uint32_t TWOFISH_HDR_SIZE = 5;        // version and SA number
constexpr uint32_t TWOFISH_RAND_SIZE = 4;       // the random word leading every plaintext
constexpr uint32_t TWOFISH_BLOCK_SIZE = 16;     // the cipher writes at least one block
constexpr uint32_t TWOFISH_MAX_PLAIN = 2048;    // random word plus frame payload
constexpr uint32_t TWOFISH_MIN_PAYLOAD = TWOFISH_HDR_SIZE + TWOFISH_RAND_SIZE;
constexpr uint32_t TWOFISH_MAX_PAYLOAD = TWOFISH_HDR_SIZE + TWOFISH_MAX_PLAIN;
constexpr int32_t TWOFISH_SETUP_UNTIL = INT32_MAX;
constexpr int HEX_KEY_SIZE = 256;
constexpr uint32_t SHORT_KEY_BYTES = 16;        // below this a key is guessable; said, not refused

namespace {

// The random word in front of every plaintext comes from a generator of the calling thread, seeded
// from the kernel on its first use: frames are encoded on several threads at once, and a shared
// generator would need a lock per frame. The receiver discards the word.
uint32_t random_word() {
    thread_local uint64_t state = 0;
    thread_local bool seeded = false;
    if (!seeded) {
        if (getrandom(&state, sizeof(state), 0) != static_cast<ssize_t>(sizeof(state))) {
            timespec ts{};
            clock_gettime(CLOCK_MONOTONIC, &ts);
            state = static_cast<uint64_t>(ts.tv_nsec) ^ (static_cast<uint64_t>(ts.tv_sec) << 32) ^
                    static_cast<uint64_t>(pthread_self());
        }
        seeded = true;
    }
    // splitmix64
    uint64_t z = (state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return static_cast<uint32_t>((z ^ (z >> 31)) >> 32);
}

// Decoding runs on several threads; the count of frames under an unknown SA is the one thing it
// changes in the transform's state.
std::mutex unknown_sa_lock;

struct twofish_sa_t {
    cipher_spec_t spec;   // copy of the entry the SA was made from, key text included
    uint32_t sa_id;
    TWOFISH* enc_ctx;     // owned by the SA
    TWOFISH* dec_ctx;     // owned by the SA; same key as enc_ctx
};

struct twofish_priv_t {
    int32_t tx_sa;        // index into sa of the SA used for sending
    uint32_t num_sa;      // the first num_sa places of sa are in use
    std::array<twofish_sa_t, TWOFISH_MAX_SA> sa;
    uint32_t unknown_sa_frames;       // payloads under an SA number not held, since the last warning
    time_t last_unknown_sa_warning;   // 0: none yet
};

}  // namespace

int validCipherSpec(const cipher_spec_t* k, time_t now) {
    // Times are signed 32-bit seconds on the wire and in the key file; compare them that way.
    const auto t = static_cast<int32_t>(now);
    if (k->valid_until < k->valid_from) return -1;
    if (t < k->valid_from) return -1;
    if (k->valid_until < t) return -1;
    return 0;
}

int ryx_parse_hex(uint8_t* out, int max_len, const char* text, uint32_t text_len) {
    int count = 0;
    for (uint32_t pos = 0; pos + 1 < text_len && count < max_len; pos += 2) {
        // The pair is scanned on its own, so the conversion can never look past it.
        const char pair[3] = {text[pos], text[pos + 1], '\0'};
        unsigned int v = 0;
        if (sscanf(pair, "%02x", &v) != 1) return -1;
        out[count++] = static_cast<uint8_t>(v);
    }
    return count;
}

// A short key still works (the cipher repeats it to 32 bytes), so it is accepted with a warning.
// `whose` names the key: "of SA 5", "given by -k or RYX_KEY".
static void warn_short_key(const char* whose, uint32_t key_len) {
    if (key_len == 0) {
        TRACE(TRACE_WARNING, "The key %s is empty: the built-in default key is used, which is no secret", whose);
    } else if (key_len < SHORT_KEY_BYTES) {
        TRACE(TRACE_WARNING, "The key %s is only %u bytes long: use at least %u", whose, key_len, SHORT_KEY_BYTES);
    }
}

static twofish_priv_t* priv_of(transop_t* arg) { return static_cast<twofish_priv_t*>(arg->priv); }

static void sa_clear(twofish_sa_t* sa) {
    TwoFishDestroy(sa->enc_ctx);
    TwoFishDestroy(sa->dec_ctx);
    explicit_bzero(sa, sizeof(*sa));
}

static int tf_deinit(transop_t* arg) {
    twofish_priv_t* priv = priv_of(arg);
    if (priv != nullptr) {
        for (twofish_sa_t& sa : priv->sa) sa_clear(&sa);
        priv->num_sa = 0;
        priv->tx_sa = -1;
        explicit_bzero(priv, sizeof(*priv));
        delete priv;
    }
    arg->priv = nullptr;
    return 0;
}

static bool same_entry(const cipher_spec_t& a, const cipher_spec_t& b) {
    return a.transform == b.transform && a.valid_from == b.valid_from && a.valid_until == b.valid_until &&
           a.data_len == b.data_len && strncmp(a.data, b.data, sizeof(a.data)) == 0;
}

static int tf_addspec(transop_t* arg, const cipher_spec_t* cspec) {
    twofish_priv_t* priv = priv_of(arg);
    if (priv == nullptr) return 1;

    // A reload hands us every entry of the file again. One we already hold is accepted without
    // taking a place, so an unchanged file can be reloaded for ever, even with a full table.
    for (uint32_t i = 0; i < priv->num_sa; ++i) {
        if (same_entry(priv->sa[i].spec, *cspec)) {
            TRACE(TRACE_DEBUG, "transop_addspec_twofish sa_id=%u already held", priv->sa[i].sa_id);
            return 0;
        }
    }

    if (priv->num_sa >= TWOFISH_MAX_SA) {
        TRACE(TRACE_ERROR, "transop_addspec_twofish : full.\n");
        return 1;
    }

    const size_t text_len = strnlen(cspec->data, sizeof(cspec->data));
    const auto* sep = static_cast<const char*>(memchr(cspec->data, '_', text_len));
    if (sep == nullptr) {
        TRACE(TRACE_ERROR, "transop_addspec_twofish : bad key data - missing '_'.\n");
        return 1;
    }
    const char* key_text = sep + 1;
    const auto key_text_len = static_cast<uint32_t>(text_len - static_cast<size_t>(key_text - cspec->data));

    twofish_sa_t* sa = &priv->sa[priv->num_sa];
    sa->spec = *cspec;
    // strtoul stops at the '_', which is known to be there.
    sa->sa_id = static_cast<uint32_t>(strtoul(cspec->data, nullptr, 10));

    std::array<uint8_t, HEX_KEY_SIZE> key;
    wipe_on_exit wipe_key{key.data(), key.size()};
    const int key_len = ryx_parse_hex(key.data(), HEX_KEY_SIZE, key_text, key_text_len);
    if (key_len <= 0) {
        TRACE(TRACE_ERROR, "transop_addspec_twofish : bad key data - no hexadecimal key after '_'.");
        sa_clear(sa);   // the place stays free; leave no key text in it
        return 1;
    }
    char whose[24];
    snprintf(whose, sizeof(whose), "of SA %u", sa->sa_id);
    warn_short_key(whose, static_cast<uint32_t>(key_len));

    sa->enc_ctx = TwoFishInit(key.data(), key_len);
    sa->dec_ctx = TwoFishInit(key.data(), key_len);
    if (sa->enc_ctx == nullptr || sa->dec_ctx == nullptr) {
        // An SA without both contexts could not run the cipher: refuse the entry instead.
        sa_clear(sa);
        TRACE(TRACE_ERROR, "TwoFishInit failed");
        return 1;
    }

    TRACE(TRACE_DEBUG, "transop_addspec_twofish sa_id=%u", sa->sa_id);
    ++priv->num_sa;
    return 0;
}

static transop_status_t tf_tick(transop_t* arg, time_t now) {
    transop_status_t st{};
    twofish_priv_t* priv = priv_of(arg);
    if (priv == nullptr) return st;

    TRACE(TRACE_DEBUG, "transop_tf tick num_sa=%u", priv->num_sa);
    // The first valid SA in table order wins, so with overlapping windows the older key is kept.
    for (uint32_t i = 0; i < priv->num_sa; ++i) {
        const twofish_sa_t& sa = priv->sa[i];
        if (validCipherSpec(&sa.spec, now) == 0) {
            TRACE(TRACE_INFO, "transop_tf choosing tx_sa=%u (valid for %lu sec)", sa.sa_id,
                  static_cast<unsigned long>(int64_t{sa.spec.valid_until} - now));
            priv->tx_sa = static_cast<int32_t>(i);
            st.can_tx = 1;
            st.tx_spec = sa.spec;
            return st;
        }
        TRACE(TRACE_DEBUG, "transop_tf tick rejecting sa=%u  %lu -> %lu", sa.sa_id,
              static_cast<unsigned long>(sa.spec.valid_from), static_cast<unsigned long>(sa.spec.valid_until));
    }
    // tx_sa stays: encoding goes on with the last key chosen until another becomes valid.
    TRACE(TRACE_INFO, "transop_tf no keys are currently valid. Keeping tx_sa=%u",
          static_cast<unsigned>(priv->tx_sa));
    return st;
}

bool transop_twofish_in_window(const transop_t* ttt, time_t now) {
    if (ttt->transform_id != TRANSFORM_ID_TWOFISH || ttt->priv == nullptr) return false;
    const auto* priv = static_cast<const twofish_priv_t*>(ttt->priv);
    for (uint32_t i = 0; i < priv->num_sa; ++i)
        if (validCipherSpec(&priv->sa[i].spec, now) == 0) return true;
    return false;
}

static int tf_encode(transop_t* arg, uint8_t* outbuf, uint32_t out_len, const uint8_t* inbuf, uint32_t in_len) {
    const uint64_t plain_len = uint64_t{in_len} + TWOFISH_RAND_SIZE;
    if (plain_len > TWOFISH_MAX_PLAIN) {
        TRACE(TRACE_ERROR, "encode_twofish inbuf too big to encrypt.");
        return -1;
    }
    // The cipher writes a whole block for short plaintexts, so short frames need 21 bytes of room,
    // not p + 9.
    if (out_len < TWOFISH_HDR_SIZE + std::max<uint64_t>(plain_len, TWOFISH_BLOCK_SIZE)) {
        TRACE(TRACE_ERROR, "encode_twofish outbuf too small.");
        return -1;
    }
    twofish_priv_t* priv = priv_of(arg);
    if (priv == nullptr || priv->tx_sa < 0 || static_cast<uint32_t>(priv->tx_sa) >= TWOFISH_MAX_SA) {
        TRACE(TRACE_ERROR, "encode_twofish encryption failed.");
        return -1;
    }
    const twofish_sa_t& sa = priv->sa[static_cast<uint32_t>(priv->tx_sa)];
    TRACE(TRACE_DEBUG, "encode_twofish %lu with SA %lu.", static_cast<unsigned long>(in_len),
          static_cast<unsigned long>(sa.sa_id));

    size_t idx = 0;
    encode_uint8(outbuf, idx, TWOFISH_VERSION);   // 0: version
    encode_uint32(outbuf, idx, sa.sa_id);         // 1: SA number

    std::array<uint8_t, TWOFISH_MAX_PLAIN> plain;
    const uint32_t r = random_word();   // discarded by the receiver, so its byte order does not matter
    memcpy(plain.data(), &r, TWOFISH_RAND_SIZE);
    if (in_len > 0) memcpy(plain.data() + TWOFISH_RAND_SIZE, inbuf, in_len);

    // A missing context (no SA ever added) makes the cipher refuse, which lands here as well.
    const int len = TwoFishEncryptRaw(plain.data(), outbuf + TWOFISH_HDR_SIZE, static_cast<int>(plain_len), sa.enc_ctx);
    if (len <= 0) {
        TRACE(TRACE_ERROR, "encode_twofish encryption failed.");
        return len;
    }
    return len + static_cast<int>(TWOFISH_HDR_SIZE);   // 5: ciphertext
}

// tf_encode for several payloads, three at a time through the cipher's side-by-side chains.
static void tf_encode_many(transop_t* arg, uint8_t* const* outbuf, uint32_t out_len, const uint8_t* const* inbuf,
                           const uint32_t* in_len, int* result, int n) {
    constexpr int LANES = 3;
    twofish_priv_t* priv = priv_of(arg);
    const bool have_sa = priv != nullptr && priv->tx_sa >= 0 && static_cast<uint32_t>(priv->tx_sa) < TWOFISH_MAX_SA;
    for (int base = 0; base < n; base += LANES) {
        const int m = n - base < LANES ? n - base : LANES;
        std::array<std::array<uint8_t, TWOFISH_MAX_PLAIN>, LANES> plain;
        const uint8_t* in[LANES];
        uint8_t* out[LANES];
        int len[LANES];
        int lanes = 0;
        int lane_of[LANES];
        for (int k = 0; k < m; ++k) {
            const int i = base + k;
            lane_of[k] = -1;
            const uint64_t plain_len = uint64_t{in_len[i]} + TWOFISH_RAND_SIZE;
            // Whatever tf_encode would refuse goes through it, for its result and its log line.
            if (!have_sa || plain_len > TWOFISH_MAX_PLAIN ||
                out_len < TWOFISH_HDR_SIZE + std::max<uint64_t>(plain_len, TWOFISH_BLOCK_SIZE)) {
                result[i] = tf_encode(arg, outbuf[i], out_len, inbuf[i], in_len[i]);
                continue;
            }
            const twofish_sa_t& sa = priv->sa[static_cast<uint32_t>(priv->tx_sa)];
            TRACE(TRACE_DEBUG, "encode_twofish %lu with SA %lu.", static_cast<unsigned long>(in_len[i]),
                  static_cast<unsigned long>(sa.sa_id));
            size_t idx = 0;
            encode_uint8(outbuf[i], idx, TWOFISH_VERSION);   // 0: version
            encode_uint32(outbuf[i], idx, sa.sa_id);         // 1: SA number
            const uint32_t r = random_word();
            memcpy(plain[static_cast<size_t>(lanes)].data(), &r, TWOFISH_RAND_SIZE);
            if (in_len[i] > 0) memcpy(plain[static_cast<size_t>(lanes)].data() + TWOFISH_RAND_SIZE, inbuf[i], in_len[i]);
            in[lanes] = plain[static_cast<size_t>(lanes)].data();
            out[lanes] = outbuf[i] + TWOFISH_HDR_SIZE;
            len[lanes] = static_cast<int>(plain_len);
            lane_of[k] = lanes++;
        }
        if (lanes == 0) continue;
        const twofish_sa_t& sa = priv->sa[static_cast<uint32_t>(priv->tx_sa)];
        const bool ok = TwoFishEncryptRawMany(in, out, len, lanes, sa.enc_ctx) == 0;
        for (int k = 0; k < m; ++k) {
            if (lane_of[k] < 0) continue;
            const int l = len[lane_of[k]];
            const int ct = l < static_cast<int>(TWOFISH_BLOCK_SIZE) ? static_cast<int>(TWOFISH_BLOCK_SIZE) : l;
            if (!ok) TRACE(TRACE_ERROR, "encode_twofish encryption failed.");
            result[base + k] = ok ? ct + static_cast<int>(TWOFISH_HDR_SIZE) : -1;
        }
    }
}

// Peers sending under an SA this edge lacks almost always mean key schedules that differ; say so
// at the default level, at most once a minute, however many frames arrive.
static void note_unknown_sa(twofish_priv_t* priv, uint32_t sa_id, time_t now) {
    const std::lock_guard<std::mutex> hold(unknown_sa_lock);
    ++priv->unknown_sa_frames;
    const time_t last = priv->last_unknown_sa_warning;
    if (last != 0 && now >= last && now - last < WARNING_PERIOD) return;
    char sa_text[12];
    snprintf(sa_text, sizeof(sa_text), "%u", sa_id);
    const trace_fields fields{.sa = sa_text};
    TRACE_FIELDS(TRACE_WARNING, LOG_WARNING, &fields, "Frames arrive under SA %u, which this edge does not hold (%u "
                 "since the last such line): do all edges share the same key schedule?", sa_id, priv->unknown_sa_frames);
    priv->unknown_sa_frames = 0;
    priv->last_unknown_sa_warning = now;
}

static int tf_decode(transop_t* arg, uint8_t* outbuf, uint32_t out_len, const uint8_t* inbuf, uint32_t in_len) {
    if (in_len < TWOFISH_MIN_PAYLOAD || in_len > TWOFISH_MAX_PAYLOAD) {
        TRACE(TRACE_ERROR, "decode_twofish inbuf wrong size (%ul) to decrypt.", in_len);
        return 0;
    }
    twofish_priv_t* priv = priv_of(arg);
    if (priv == nullptr) return 0;

    size_t rem = in_len;
    size_t idx = 0;
    uint8_t version = 0;
    uint32_t sa_id = 0;
    decode_uint8(&version, inbuf, rem, idx);   // 0: version
    if (version != TWOFISH_VERSION) {
        TRACE(TRACE_ERROR, "decode_twofish unsupported twofish version %u.", static_cast<unsigned>(version));
        return 0;
    }
    decode_uint32(&sa_id, inbuf, rem, idx);    // 1: SA number

    // The window is not consulted: any SA still held decrypts, so frames sent with a key that has
    // just expired still arrive.
    const twofish_sa_t* sa = nullptr;
    for (uint32_t i = 0; i < priv->num_sa && sa == nullptr; ++i) {
        if (priv->sa[i].sa_id == sa_id) sa = &priv->sa[i];
    }
    if (sa == nullptr) {
        TRACE(TRACE_ERROR, "decode_twofish SA number %lu not found.", static_cast<unsigned long>(sa_id));
        note_unknown_sa(priv, sa_id, ryx_now());
        return 0;
    }
    TRACE(TRACE_DEBUG, "decode_twofish %lu with SA %lu.", static_cast<unsigned long>(in_len),
          static_cast<unsigned long>(sa_id));

    std::array<uint8_t, TWOFISH_MAX_PLAIN> plain;
    const int len = TwoFishDecryptRaw(inbuf + TWOFISH_HDR_SIZE, plain.data(),   // 5: ciphertext
                                      static_cast<int>(in_len - TWOFISH_HDR_SIZE), sa->dec_ctx);
    if (len < static_cast<int>(TWOFISH_RAND_SIZE)) {   // the cipher gives at least a block or nothing
        TRACE(TRACE_ERROR, "decode_twofish decryption failed.");
        return len <= 0 ? len : -1;
    }
    const uint32_t frame_len = static_cast<uint32_t>(len) - TWOFISH_RAND_SIZE;
    if (frame_len > out_len) {
        TRACE(TRACE_ERROR, "decode_twofish outbuf too small (%lu) for %lu bytes.", static_cast<unsigned long>(out_len),
              static_cast<unsigned long>(frame_len));
        return -1;
    }
    memcpy(outbuf, plain.data() + TWOFISH_RAND_SIZE, frame_len);
    return static_cast<int>(frame_len);
}

// Releases what the record holds and leaves it cleared with a fresh, empty SA table installed as
// priv (no operations yet). Returns null when the table cannot be allocated.
static twofish_priv_t* tf_reset(transop_t* ttt) {
    if (ttt->priv != nullptr) tf_deinit(ttt);
    *ttt = transop_t{};
    auto* priv = new (std::nothrow) twofish_priv_t{};
    if (priv == nullptr) {
        TRACE(TRACE_ERROR, "Failed to allocate priv for twofish");
        return nullptr;
    }
    priv->tx_sa = 0;
    priv->num_sa = 0;
    ttt->priv = priv;
    return priv;
}

static void tf_install(transop_t* ttt) {
    *ttt = transop_t{.priv = ttt->priv, .transform_id = TRANSFORM_ID_TWOFISH, .tx_cnt = 0, .rx_cnt = 0,
                     .deinit = tf_deinit, .addspec = tf_addspec, .tick = tf_tick,
                     .encode = tf_encode, .decode = tf_decode,
                     .encode_ad = nullptr, .decode_ad = nullptr, .encode_many = tf_encode_many,
                     .any_thread = TRANSOP_ANY_THREAD_ENCODE | TRANSOP_ANY_THREAD_DECODE,
                     .decode_open = nullptr, .decode_accept = nullptr};
}

int transop_twofish_init(transop_t* ttt) {
    if (tf_reset(ttt) == nullptr) return 1;
    tf_install(ttt);
    return 0;
}

int transop_twofish_setup(transop_t* ttt, uint32_t sa_num, const uint8_t* encrypt_key, uint32_t encrypt_key_len) {
    twofish_priv_t* priv = tf_reset(ttt);
    if (priv == nullptr) return 1;

    priv->num_sa = 1;
    priv->tx_sa = 0;
    twofish_sa_t& sa = priv->sa[0];
    sa.sa_id = sa_num;
    sa.spec.valid_until = TWOFISH_SETUP_UNTIL;

    // The key text is the key material as it is; the cipher only uses its first 32 bytes, so
    // capping an absurd length changes nothing.
    const int key_len = static_cast<int>(std::min<uint32_t>(encrypt_key_len, INT_MAX));
    sa.enc_ctx = TwoFishInit(encrypt_key, key_len);
    sa.dec_ctx = TwoFishInit(encrypt_key, key_len);
    if (sa.enc_ctx == nullptr || sa.dec_ctx == nullptr) {
        TRACE(TRACE_ERROR, "TwoFishInit failed");
        // Nothing may call through this record, so nothing would ever release the half-made
        // contexts: release them here and leave the record empty.
        tf_deinit(ttt);
        *ttt = transop_t{};
        return 1;
    }
    warn_short_key("given by -k or RYX_KEY", encrypt_key_len);
    tf_install(ttt);
    return 0;
}
