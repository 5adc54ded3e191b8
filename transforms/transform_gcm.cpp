// The AES-256-GCM transform. The cipher, GHASH and HKDF are libcrypto's; this file only lays out
// the payload, derives keys and keeps the replay state. Layout and associated data are in
// transform_gcm.h.
//
// Threads: both halves of encode and decode_open touch no shared mutable state besides atomics (the
// transmit counter, taken in encode_reserve in the frames' order, and the statistics). Their
// cipher contexts live in small per-thread caches: the sending ones keyed by a process-unique key
// serial, the receiving ones by the SA's serial and the sender identifier, so a worker derives a
// sender's key once and never looks at the sender table. The sender table and its replay windows
// change only in decode_accept (sender_accept), after a tag has verified, on the one thread that
// drains the frames in arrival order. Key bytes are wiped when dropped and never logged.
#include <algorithm>
#include <atomic>
#include <mutex>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <sys/random.h>

#include "host/trace.h"
#include "transforms/transform_gcm.h"

static constexpr char TRACE_UNIT[] = "transform_gcm";

constexpr uint32_t GCM_KEY_SIZE = 32;
constexpr uint32_t GCM_NONCE_SIZE = 12;
constexpr size_t GCM_KEY_HEX = 2 * GCM_KEY_SIZE;
constexpr size_t GCM_SA_DIGITS_MAX = 5;
constexpr uint32_t GCM_SA_MAX = UINT16_MAX;   // two bytes on the wire
constexpr char HKDF_LABEL[] = "ryx-gcm sender";   // HKDF info: these 14 bytes, then the sender id
constexpr size_t HKDF_LABEL_SIZE = sizeof(HKDF_LABEL) - 1;
constexpr uint32_t CTX_CACHE_SLOTS = 32;
constexpr uint32_t RX_CACHE_SLOTS = 64;
constexpr uint32_t GCM_SENDERS = GCM_SENDER_SETS * GCM_SENDER_WAYS;
static_assert(GCM_AD_SIZE == 52);
static_assert(GCM_OVERHEAD == 35);
static_assert((GCM_SENDER_SETS & (GCM_SENDER_SETS - 1)) == 0);
static_assert(GCM_REPLAY_WORDS * 64 >= 2 * GCM_REPLAY_WINDOW);

namespace {

using gcm_key_t = std::array<uint8_t, GCM_KEY_SIZE>;

struct gcm_sa_t {
    uint32_t sa_id;
    int32_t valid_from;
    int32_t valid_until;
    gcm_key_t key;         // the schedule's key
    gcm_key_t tx_key;      // derived for our own sender identifier
    uint64_t tx_serial;
};

struct gcm_sender_t {
    uint64_t serial;   // 0: the place is free
    uint64_t sender_id;
    uint32_t sa_id;
    uint64_t last_use;
    gcm_replay_t window;
};

// What an evicted sender leaves behind: a returning sender is taken only for counters above top,
// so frames recorded before its eviction cannot be played back by flooding the table. top 0: free.
struct gcm_gone_t {
    uint64_t sender_id;
    uint64_t top;
    uint32_t sa_id;
};

struct gcm_priv_t {
    uint64_t sender_id;
    EVP_KDF* hkdf;                       // owned; fetched with the first key, so an edge that
                                         // never holds one leaves libcrypto untouched
    std::atomic<uint64_t> tx_counter;
    std::atomic<int32_t> tx_sa;          // index into sa, -1 before a key was ever valid
    // sa only grows; entries below num_sa never change key. The control thread fills an entry and
    // then stores the count (release), so a data-path thread that sees the count sees the entry.
    std::atomic<uint32_t> num_sa;
    std::array<gcm_sa_t, GCM_MAX_SA> sa;
    std::array<gcm_sender_t, GCM_SENDERS> senders;
    std::array<gcm_gone_t, GCM_GONE_SLOTS> gone;
    uint64_t use_clock;
    // The sender table and use_clock change only under it: each lane drains its own datagrams in
    // order, and two lanes may accept for different senders at once.
    std::mutex accept_lock;
    std::atomic<uint64_t> auth_failed;
    std::atomic<uint64_t> replayed;
    std::atomic<uint64_t> refused;
    std::atomic<uint64_t> evicted;
};

// Each derived key gets a serial that no other key of the process ever had, so a per-thread cipher
// context can tell whether it already holds that key.
std::atomic<uint64_t> next_serial{1};
uint64_t new_serial() { return next_serial.fetch_add(1, std::memory_order_relaxed); }

struct ctx_slot {
    uint64_t serial = 0;
    EVP_CIPHER_CTX* ctx = nullptr;
};

struct ctx_cache {
    std::array<ctx_slot, CTX_CACHE_SLOTS> slot{};
    ctx_cache() = default;
    ctx_cache(const ctx_cache&) = delete;
    ctx_cache& operator=(const ctx_cache&) = delete;
    ~ctx_cache() { clear(); }
    void clear() {
        for (ctx_slot& s : slot) {
            EVP_CIPHER_CTX_free(s.ctx);   // cleanses the key schedule
            s = ctx_slot{};
        }
    }
};

thread_local ctx_cache tl_ctx;

// A receiving context per sender and SA, on each thread that opens datagrams.
struct rx_slot {
    uint64_t sa_serial = 0;   // 0: empty
    uint64_t sender_id = 0;
    EVP_CIPHER_CTX* ctx = nullptr;
};

struct rx_cache {
    std::array<rx_slot, RX_CACHE_SLOTS> slot{};
    rx_cache() = default;
    rx_cache(const rx_cache&) = delete;
    rx_cache& operator=(const rx_cache&) = delete;
    ~rx_cache() { clear(); }
    void clear() {
        for (rx_slot& s : slot) {
            EVP_CIPHER_CTX_free(s.ctx);
            s = rx_slot{};
        }
    }
};

thread_local rx_cache tl_rx;

void put_be16(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
void put_be64(uint8_t* p, uint64_t v) {
    for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}
uint32_t get_be16(const uint8_t* p) { return uint32_t{p[0]} << 8 | p[1]; }
uint64_t get_be64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
    return v;
}

// A context of this thread holding the key, ready for a nonce; null when libcrypto fails.
EVP_CIPHER_CTX* keyed_ctx(uint64_t serial, const uint8_t* key, int enc) {
    ctx_slot& s = tl_ctx.slot[serial % CTX_CACHE_SLOTS];
    if (s.serial == serial && s.ctx != nullptr) return s.ctx;
    if (s.ctx == nullptr) s.ctx = EVP_CIPHER_CTX_new();
    s.serial = 0;
    if (s.ctx == nullptr || EVP_CipherInit_ex(s.ctx, EVP_aes_256_gcm(), nullptr, key, nullptr, enc) != 1) return nullptr;
    s.serial = serial;
    return s.ctx;
}

bool in_window(int32_t from, int32_t until, time_t now) {
    // Signed 32-bit seconds, compared the way the Twofish windows are.
    const auto t = static_cast<int32_t>(now);
    return from <= until && from <= t && t <= until;
}

}  // namespace

static gcm_priv_t* priv_of(transop_t* arg) {
    return arg->transform_id == TRANSFORM_ID_GCM ? static_cast<gcm_priv_t*>(arg->priv) : nullptr;
}
static const gcm_priv_t* priv_of(const transop_t* arg) {
    return arg->transform_id == TRANSFORM_ID_GCM ? static_cast<const gcm_priv_t*>(arg->priv) : nullptr;
}

bool gcm_replay_fresh(const gcm_replay_t* w, uint64_t counter) {
    if (counter == UINT64_MAX) return false;
    const uint64_t n = counter + 1;
    if (n > w->top) return true;
    if (w->top - n >= GCM_REPLAY_WINDOW) return false;
    return (w->ring[(n / 64) % GCM_REPLAY_WORDS] >> (n % 64) & 1) == 0;
}

int gcm_replay_update(gcm_replay_t* w, uint64_t counter) {
    if (counter == UINT64_MAX) return -1;
    const uint64_t n = counter + 1;
    if (n > w->top) {
        // Clear the words the window slides into; bits above the old top in its own word were
        // never set, so that word is kept.
        const uint64_t from = w->top / 64;
        const uint64_t steps = std::min<uint64_t>(n / 64 - from, GCM_REPLAY_WORDS);
        for (uint64_t i = 1; i <= steps; ++i) w->ring[(from + i) % GCM_REPLAY_WORDS] = 0;
        w->top = n;
    } else if (w->top - n >= GCM_REPLAY_WINDOW) {
        return -1;
    }
    uint64_t& word = w->ring[(n / 64) % GCM_REPLAY_WORDS];
    const uint64_t bit = uint64_t{1} << (n % 64);
    if ((word & bit) != 0) return -1;
    word |= bit;
    return 0;
}

static int derive_key(const gcm_priv_t* priv, const uint8_t* sa_key, uint64_t sender_id, uint8_t* out) {
    std::array<uint8_t, HKDF_LABEL_SIZE + 8> info;
    memcpy(info.data(), HKDF_LABEL, HKDF_LABEL_SIZE);
    put_be64(info.data() + HKDF_LABEL_SIZE, sender_id);
    EVP_KDF_CTX* kctx = EVP_KDF_CTX_new(priv->hkdf);
    if (kctx == nullptr) return -1;
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(sa_key), GCM_KEY_SIZE),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()),
        OSSL_PARAM_construct_end(),
    };
    const int rc = EVP_KDF_derive(kctx, out, GCM_KEY_SIZE, params);
    EVP_KDF_CTX_free(kctx);
    return rc == 1 ? 0 : -1;
}

static void fill_ad(uint8_t* ad_buf, const transop_ad_t* ad, const uint8_t* hdr) {
    memcpy(ad_buf, ad->community, 16);                  //  0: community
    ad_buf[16] = ad->msg_type;                          // 16: message type
    ad_buf[17] = static_cast<uint8_t>(ad->transform_id >> 8);   // 17: transform identifier
    ad_buf[18] = static_cast<uint8_t>(ad->transform_id);
    memcpy(ad_buf + 19, ad->eth_hdr, 14);               // 19: clear Ethernet header
    memcpy(ad_buf + 33, hdr, GCM_HDR_SIZE);             // 33: version, SA, sender, counter
}

static void set_nonce(uint8_t* nonce, uint64_t counter) {
    memset(nonce, 0, 4);
    put_be64(nonce + 4, counter);
}

static int gcm_deinit(transop_t* arg) {
    auto* priv = static_cast<gcm_priv_t*>(arg->priv);
    if (priv != nullptr) {
        EVP_KDF_free(priv->hkdf);
        explicit_bzero(priv->sa.data(), sizeof(priv->sa));
        explicit_bzero(priv->senders.data(), sizeof(priv->senders));
        priv->~gcm_priv_t();
        ::operator delete(priv);
    }
    tl_ctx.clear();   // this thread's contexts; others drop theirs when they end
    tl_rx.clear();
    arg->priv = nullptr;
    return 0;
}

// "SA_hexkey": a decimal SA number, '_' and exactly 64 hex digits. Returns -1 on anything else.
static int parse_entry(const cipher_spec_t* cspec, uint32_t* sa_id, gcm_key_t* key) {
    const size_t len = strnlen(cspec->data, sizeof(cspec->data));
    const auto* sep = static_cast<const char*>(memchr(cspec->data, '_', len));
    if (sep == nullptr) {
        TRACE(TRACE_ERROR, "transop_addspec_gcm : bad key data - missing '_'.");
        return -1;
    }
    const size_t digits = static_cast<size_t>(sep - cspec->data);
    uint64_t id = 0;
    bool ok = digits > 0 && digits <= GCM_SA_DIGITS_MAX;
    for (size_t i = 0; ok && i < digits; ++i) {
        ok = cspec->data[i] >= '0' && cspec->data[i] <= '9';
        id = id * 10 + static_cast<uint64_t>(cspec->data[i] - '0');
    }
    if (!ok || id > GCM_SA_MAX) {
        TRACE(TRACE_ERROR, "transop_addspec_gcm : bad key data - SA number is not a decimal from 0 to 65535.");
        return -1;
    }
    const char* hex = sep + 1;
    if (len - digits - 1 != GCM_KEY_HEX) {
        TRACE(TRACE_ERROR, "transop_addspec_gcm : bad key data - the key must be %zu hex digits.", GCM_KEY_HEX);
        return -1;
    }
    for (size_t i = 0; i < GCM_KEY_SIZE; ++i) {
        uint8_t v = 0;
        for (size_t j = 0; j < 2; ++j) {
            const char c = hex[2 * i + j];
            uint8_t d;
            if (c >= '0' && c <= '9') d = static_cast<uint8_t>(c - '0');
            else if (c >= 'a' && c <= 'f') d = static_cast<uint8_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') d = static_cast<uint8_t>(c - 'A' + 10);
            else {
                TRACE(TRACE_ERROR, "transop_addspec_gcm : bad key data - not a hex digit.");
                return -1;
            }
            v = static_cast<uint8_t>(v << 4 | d);
        }
        (*key)[i] = v;
    }
    *sa_id = static_cast<uint32_t>(id);
    return 0;
}

static int gcm_addspec(transop_t* arg, const cipher_spec_t* cspec) {
    gcm_priv_t* priv = priv_of(arg);
    if (priv == nullptr) return 1;

    uint32_t sa_id = 0;
    gcm_key_t key;
    wipe_on_exit wipe_key{key.data(), key.size()};
    if (parse_entry(cspec, &sa_id, &key) != 0) return 1;

    for (uint32_t i = 0; i < priv->num_sa; ++i) {
        gcm_sa_t& sa = priv->sa[i];
        if (sa.sa_id != sa_id) continue;
        // A reload hands us every entry again: the same SA with the same key is the one we hold,
        // its window taken from the file. The same number with another key could not be told apart
        // on the wire.
        if (memcmp(sa.key.data(), key.data(), key.size()) != 0) {
            TRACE(TRACE_ERROR, "transop_addspec_gcm : SA %u is already held with another key.", sa_id);
            return 1;
        }
        sa.valid_from = cspec->valid_from;
        sa.valid_until = cspec->valid_until;
        return 0;
    }
    if (priv->num_sa >= GCM_MAX_SA) {
        TRACE(TRACE_ERROR, "transop_addspec_gcm : full.");
        return 1;
    }
    gcm_sa_t& sa = priv->sa[priv->num_sa];
    sa.sa_id = sa_id;
    sa.valid_from = cspec->valid_from;
    sa.valid_until = cspec->valid_until;
    sa.key = key;
    if (priv->hkdf == nullptr) priv->hkdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    if (priv->hkdf == nullptr) {
        explicit_bzero(&sa, sizeof(sa));
        TRACE(TRACE_ERROR, "gcm: libcrypto has no HKDF");
        return 1;
    }
    if (derive_key(priv, key.data(), priv->sender_id, sa.tx_key.data()) != 0) {
        explicit_bzero(&sa, sizeof(sa));
        TRACE(TRACE_ERROR, "transop_addspec_gcm : key derivation failed.");
        return 1;
    }
    sa.tx_serial = new_serial();
    TRACE(TRACE_DEBUG, "transop_addspec_gcm sa_id=%u", sa_id);
    priv->num_sa.store(priv->num_sa.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    return 0;
}

static transop_status_t gcm_tick(transop_t* arg, time_t now) {
    transop_status_t st{};
    gcm_priv_t* priv = priv_of(arg);
    if (priv == nullptr) return st;
    // The first valid SA in table order wins, so with overlapping windows the older key is kept.
    for (uint32_t i = 0; i < priv->num_sa; ++i) {
        const gcm_sa_t& sa = priv->sa[i];
        if (!in_window(sa.valid_from, sa.valid_until, now)) continue;
        if (priv->tx_sa.load(std::memory_order_relaxed) != static_cast<int32_t>(i))
            TRACE(TRACE_INFO, "transop_gcm choosing tx_sa=%u", sa.sa_id);
        priv->tx_sa.store(static_cast<int32_t>(i), std::memory_order_relaxed);
        st.can_tx = 1;
        st.tx_spec.transform = TRANSFORM_ID_GCM;
        st.tx_spec.valid_from = sa.valid_from;
        st.tx_spec.valid_until = sa.valid_until;
        // The SA number alone, as the head of a schedule entry's data; the key stays here.
        st.tx_spec.data_len = static_cast<uint16_t>(snprintf(st.tx_spec.data, sizeof(st.tx_spec.data), "%u", sa.sa_id));
        return st;
    }
    // tx_sa stays: sending goes on with the last key chosen until another becomes valid.
    return st;
}

// The first half of encode, on the thread that fills the batch: the SA and the counter, in the
// frames' order.
static int gcm_encode_reserve(transop_t* arg, uint32_t out_len, uint32_t in_len, transop_tx_note_t* note) {
    if (in_len == 0) return 0;   // nothing to carry, and no counter spent on it
    gcm_priv_t* priv = priv_of(arg);
    if (priv == nullptr || in_len > INT_MAX - GCM_OVERHEAD || out_len < in_len + GCM_OVERHEAD) {
        TRACE(TRACE_ERROR, "encode_gcm cannot encode %u bytes into %u.", in_len, out_len);
        return -1;
    }
    const int32_t tx = priv->tx_sa.load(std::memory_order_relaxed);
    if (tx < 0) {
        TRACE(TRACE_ERROR, "encode_gcm no key has been valid yet.");
        return -1;
    }
    // Several threads may reserve at once (one per lane): each takes a counter no other took, and
    // the last one is never passed, so the counter cannot wrap back to a nonce already used.
    uint64_t counter = priv->tx_counter.load(std::memory_order_relaxed);
    do {
        if (counter == UINT64_MAX) {
            TRACE(TRACE_ERROR, "encode_gcm counter exhausted; restart the edge for a new sender identifier.");
            return -1;
        }
    } while (!priv->tx_counter.compare_exchange_weak(counter, counter + 1, std::memory_order_relaxed));
    *note = transop_tx_note_t{.counter = counter, .sa = static_cast<uint32_t>(tx), .flags = 0};
    return 1;
}

// The second half, on any thread: seals the payload with what the first half took.
static int gcm_encode_reserved(transop_t* arg, const transop_ad_t* ad, const transop_tx_note_t* note,
                               uint8_t* outbuf, uint32_t out_len, const uint8_t* inbuf, uint32_t in_len) {
    gcm_priv_t* priv = priv_of(arg);
    if (priv == nullptr || ad == nullptr || note->sa >= priv->num_sa || in_len > INT_MAX - GCM_OVERHEAD ||
        out_len < in_len + GCM_OVERHEAD) {
        TRACE(TRACE_ERROR, "encode_gcm cannot encode %u bytes into %u.", in_len, out_len);
        return -1;
    }
    const gcm_sa_t& sa = priv->sa[note->sa];
    const uint64_t counter = note->counter;

    outbuf[0] = GCM_VERSION;                       //  0: version
    put_be16(outbuf + 1, sa.sa_id);                //  1: SA number
    put_be64(outbuf + 3, priv->sender_id);         //  3: sender identifier
    put_be64(outbuf + 11, counter);                // 11: counter
    std::array<uint8_t, GCM_AD_SIZE> ad_buf;
    fill_ad(ad_buf.data(), ad, outbuf);
    std::array<uint8_t, GCM_NONCE_SIZE> nonce;
    set_nonce(nonce.data(), counter);

    EVP_CIPHER_CTX* c = keyed_ctx(sa.tx_serial, sa.tx_key.data(), 1);
    int n = 0;
    int fin = 0;
    if (c == nullptr || EVP_CipherInit_ex(c, nullptr, nullptr, nullptr, nonce.data(), 1) != 1 ||
        EVP_EncryptUpdate(c, nullptr, &n, ad_buf.data(), static_cast<int>(ad_buf.size())) != 1 ||
        EVP_EncryptUpdate(c, outbuf + GCM_HDR_SIZE, &n, inbuf, static_cast<int>(in_len)) != 1 ||   // 19: ciphertext
        EVP_EncryptFinal_ex(c, outbuf + GCM_HDR_SIZE + n, &fin) != 1 ||
        EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, GCM_TAG_SIZE, outbuf + GCM_HDR_SIZE + in_len) != 1) {   // tag
        TRACE(TRACE_ERROR, "encode_gcm encryption failed.");
        return -1;
    }
    return static_cast<int>(in_len + GCM_OVERHEAD);
}

static int gcm_encode_ad(transop_t* arg, const transop_ad_t* ad, uint8_t* outbuf, uint32_t out_len,
                         const uint8_t* inbuf, uint32_t in_len) {
    if (ad == nullptr) {
        TRACE(TRACE_ERROR, "encode_gcm cannot encode %u bytes into %u.", in_len, out_len);
        return -1;
    }
    transop_tx_note_t note{};
    const int go = gcm_encode_reserve(arg, out_len, in_len, &note);
    return go <= 0 ? go : gcm_encode_reserved(arg, ad, &note, outbuf, out_len, inbuf, in_len);
}

static const gcm_sa_t* find_sa(const gcm_priv_t* priv, uint32_t sa_id) {
    for (uint32_t i = 0; i < priv->num_sa; ++i)
        if (priv->sa[i].sa_id == sa_id) return &priv->sa[i];
    return nullptr;
}

static uint32_t sender_set(uint64_t sender_id, uint32_t sa_id) {
    const uint64_t h = (sender_id ^ (uint64_t{sa_id} << 32 | sa_id)) * 0x9E3779B97F4A7C15ull;
    return static_cast<uint32_t>(h >> 58) & (GCM_SENDER_SETS - 1);
}

static gcm_gone_t* gone_slot(gcm_priv_t* priv, uint64_t sender_id, uint32_t sa_id) {
    const uint64_t h = (sender_id + sa_id) * 0xC2B2AE3D27D4EB4Full;
    return &priv->gone[(h >> 40) % GCM_GONE_SLOTS];
}

// A window in which every counter up to top - 1 counts as seen.
static void window_above(gcm_replay_t* w, uint64_t top) {
    w->top = top;
    w->ring.fill(~uint64_t{0});
    // Bits above top in its own word must stay clear for the window to slide correctly.
    const uint32_t bit = static_cast<uint32_t>(top % 64);
    w->ring[(top / 64) % GCM_REPLAY_WORDS] = bit == 63 ? ~uint64_t{0} : (uint64_t{1} << (bit + 1)) - 1;
}

static gcm_sender_t* find_sender(gcm_priv_t* priv, uint64_t sender_id, uint32_t sa_id) {
    gcm_sender_t* set = &priv->senders[sender_set(sender_id, sa_id) * GCM_SENDER_WAYS];
    for (uint32_t w = 0; w < GCM_SENDER_WAYS; ++w)
        if (set[w].serial != 0 && set[w].sender_id == sender_id && set[w].sa_id == sa_id) return &set[w];
    return nullptr;
}

// The one place the sender table and the replay windows change: records an authenticated counter
// for its sender, making room for a new sender if needed. Returns -1 for a replay or a counter
// older than the window.
static int sender_accept(gcm_priv_t* priv, gcm_sender_t* known, uint64_t sender_id, uint32_t sa_id,
                         uint64_t counter) {
    gcm_sender_t* e = known;
    if (e == nullptr) {
        // A sender seen before and evicted starts from the top it left; its replays take no place.
        gcm_replay_t window{};
        gcm_gone_t* g = gone_slot(priv, sender_id, sa_id);
        const bool returning = g->top != 0 && g->sender_id == sender_id && g->sa_id == sa_id;
        if (returning) window_above(&window, g->top);
        if (gcm_replay_update(&window, counter) != 0) return -1;
        if (returning) *g = gcm_gone_t{};
        gcm_sender_t* set = &priv->senders[sender_set(sender_id, sa_id) * GCM_SENDER_WAYS];
        e = &set[0];
        for (uint32_t w = 0; w < GCM_SENDER_WAYS; ++w) {
            if (set[w].serial == 0) {
                e = &set[w];
                break;
            }
            if (set[w].last_use < e->last_use) e = &set[w];
        }
        if (e->serial != 0) {
            priv->evicted.fetch_add(1, std::memory_order_relaxed);
            TRACE(TRACE_INFO, "decode_gcm sender table full, forgetting sender %016" PRIx64, e->sender_id);
            *gone_slot(priv, e->sender_id, e->sa_id) =
                gcm_gone_t{.sender_id = e->sender_id, .top = e->window.top, .sa_id = e->sa_id};
        }
        explicit_bzero(e, sizeof(*e));
        e->serial = new_serial();
        e->sender_id = sender_id;
        e->sa_id = sa_id;
        e->window = window;
    } else if (gcm_replay_update(&e->window, counter) != 0) {
        return -1;
    }
    e->last_use = ++priv->use_clock;
    return 0;
}

static int drop_unauthenticated(gcm_priv_t* priv) {
    priv->auth_failed.fetch_add(1, std::memory_order_relaxed);
    return -1;
}

// This thread's receiving context for a sender under an SA, keyed and ready for a nonce. Returns
// 0, -1 when libcrypto fails, -2 when the key derivation does.
static int sender_ctx(const gcm_priv_t* priv, const gcm_sa_t* sa, uint64_t sender_id, EVP_CIPHER_CTX** out) {
    const uint64_t h = (sender_id ^ sa->tx_serial * 0xD6E8FEB86659FD93ull) * 0x9E3779B97F4A7C15ull;
    rx_slot& s = tl_rx.slot[(h >> 40) % RX_CACHE_SLOTS];
    if (s.ctx != nullptr && s.sa_serial == sa->tx_serial && s.sender_id == sender_id) {
        *out = s.ctx;
        return 0;
    }
    if (s.ctx == nullptr) s.ctx = EVP_CIPHER_CTX_new();
    s.sa_serial = 0;
    if (s.ctx == nullptr) return -1;
    gcm_key_t key;
    wipe_on_exit wipe_key{key.data(), key.size()};
    if (derive_key(priv, sa->key.data(), sender_id, key.data()) != 0) return -2;
    if (EVP_CipherInit_ex(s.ctx, EVP_aes_256_gcm(), nullptr, key.data(), nullptr, 0) != 1) return -1;
    s.sa_serial = sa->tx_serial;
    s.sender_id = sender_id;
    *out = s.ctx;
    return 0;
}

// The first half of decode, on any thread: checks the layout, authenticates and decrypts, and
// notes the sender, SA and counter for decode_accept. Changes nothing but the statistics.
static int gcm_decode_open(transop_t* arg, const transop_ad_t* ad, uint8_t* outbuf, uint32_t out_len,
                           const uint8_t* inbuf, uint32_t in_len, transop_rx_note_t* note) {
    gcm_priv_t* priv = priv_of(arg);
    if (priv == nullptr || ad == nullptr) return -1;
    if (in_len < GCM_OVERHEAD) {
        TRACE(TRACE_INFO, "decode_gcm payload too short (%u bytes), dropped.", in_len);
        return drop_unauthenticated(priv);
    }
    if (inbuf[0] != GCM_VERSION) {   // 0: version
        TRACE(TRACE_INFO, "decode_gcm unsupported version %u, dropped.", static_cast<unsigned>(inbuf[0]));
        return drop_unauthenticated(priv);
    }
    const uint32_t sa_id = get_be16(inbuf + 1);       //  1: SA number
    const uint64_t sender_id = get_be64(inbuf + 3);   //  3: sender identifier
    const uint64_t counter = get_be64(inbuf + 11);    // 11: counter
    const uint32_t ct_len = in_len - GCM_OVERHEAD;
    if (ct_len > out_len) {
        TRACE(TRACE_ERROR, "decode_gcm outbuf too small (%u) for %u bytes.", out_len, ct_len);
        return -1;
    }
    // Any SA still held decrypts, so frames sealed with a key that has just left its window arrive.
    const gcm_sa_t* sa = find_sa(priv, sa_id);
    if (sa == nullptr) {
        TRACE(TRACE_INFO, "decode_gcm SA number %u not found, dropped.", sa_id);
        return drop_unauthenticated(priv);
    }
    EVP_CIPHER_CTX* c = nullptr;
    const int keyed = sender_ctx(priv, sa, sender_id, &c);
    if (keyed == -2) {
        TRACE(TRACE_ERROR, "decode_gcm key derivation failed.");
        return -1;
    }

    std::array<uint8_t, GCM_AD_SIZE> ad_buf;
    fill_ad(ad_buf.data(), ad, inbuf);
    std::array<uint8_t, GCM_NONCE_SIZE> nonce;
    set_nonce(nonce.data(), counter);
    std::array<uint8_t, GCM_TAG_SIZE> tag;
    memcpy(tag.data(), inbuf + GCM_HDR_SIZE + ct_len, GCM_TAG_SIZE);

    int n = 0;
    int fin = 0;
    const bool ok = keyed == 0 && EVP_CipherInit_ex(c, nullptr, nullptr, nullptr, nonce.data(), 0) == 1 &&
                    EVP_DecryptUpdate(c, nullptr, &n, ad_buf.data(), static_cast<int>(ad_buf.size())) == 1 &&
                    EVP_DecryptUpdate(c, outbuf, &n, inbuf + GCM_HDR_SIZE, static_cast<int>(ct_len)) == 1 &&
                    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, GCM_TAG_SIZE, tag.data()) == 1 &&
                    EVP_DecryptFinal_ex(c, outbuf + n, &fin) == 1;
    if (!ok) {
        TRACE(TRACE_INFO, "decode_gcm authentication failed (SA %u, sender %016" PRIx64 "), dropped.", sa_id,
              sender_id);
        return drop_unauthenticated(priv);
    }
    // A frame of our own, sent back to us: it verifies, since we hold the key that sealed it, but
    // it is a replay and must neither reach the TAP device nor take a place in the sender table.
    if (sender_id == priv->sender_id) {
        priv->replayed.fetch_add(1, std::memory_order_relaxed);
        TRACE(TRACE_INFO, "decode_gcm own frame (counter %" PRIu64 ") sent back to us, dropped.", counter);
        return -1;
    }
    *note = transop_rx_note_t{.sender = sender_id, .counter = counter, .sa = sa_id, .flags = 0};
    return static_cast<int>(ct_len);
}

// The second half, in arrival order on the draining thread: only now, with the tag verified, may
// the counter move the sender's window.
static int gcm_decode_accept(transop_t* arg, const transop_rx_note_t* note) {
    gcm_priv_t* priv = priv_of(arg);
    if (priv == nullptr) return -1;
    int taken;
    {
        std::lock_guard<std::mutex> hold(priv->accept_lock);
        gcm_sender_t* known = find_sender(priv, note->sender, note->sa);
        taken = sender_accept(priv, known, note->sender, note->sa, note->counter);
    }
    if (taken != 0) {
        priv->replayed.fetch_add(1, std::memory_order_relaxed);
        TRACE(TRACE_INFO, "decode_gcm replayed or too old counter %" PRIu64 " from sender %016" PRIx64 ", dropped.",
              note->counter, note->sender);
        return -1;
    }
    return 0;
}

static int gcm_decode_ad(transop_t* arg, const transop_ad_t* ad, uint8_t* outbuf, uint32_t out_len,
                         const uint8_t* inbuf, uint32_t in_len) {
    transop_rx_note_t note{};
    const int n = gcm_decode_open(arg, ad, outbuf, out_len, inbuf, in_len, &note);
    return n < 0 || gcm_decode_accept(arg, &note) != 0 ? -1 : n;
}

// Without the clear header there is nothing to authenticate against: the plain forms refuse.
static int gcm_encode(transop_t* /*arg*/, uint8_t* /*outbuf*/, uint32_t /*out_len*/, const uint8_t* /*inbuf*/,
                      uint32_t /*in_len*/) {
    TRACE(TRACE_ERROR, "encode_gcm called without associated data.");
    return -1;
}
static int gcm_decode(transop_t* /*arg*/, uint8_t* /*outbuf*/, uint32_t /*out_len*/, const uint8_t* /*inbuf*/,
                      uint32_t /*in_len*/) {
    TRACE(TRACE_ERROR, "decode_gcm called without associated data.");
    return -1;
}

static int draw_sender_id(uint64_t* out) {
    uint8_t b[8];
    size_t got = 0;
    while (got < sizeof(b)) {
        const ssize_t r = getrandom(b + got, sizeof(b) - got, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return -1;
        got += static_cast<size_t>(r);
    }
    *out = get_be64(b);
    return 0;
}

int transop_gcm_init(transop_t* ttt) {
    if (ttt->priv != nullptr && ttt->transform_id == TRANSFORM_ID_GCM) gcm_deinit(ttt);
    *ttt = transop_t{};
    void* mem = ::operator new(sizeof(gcm_priv_t), std::nothrow);
    if (mem == nullptr) {
        TRACE(TRACE_ERROR, "Failed to allocate priv for gcm");
        return 1;
    }
    auto* priv = new (mem) gcm_priv_t{};
    priv->tx_sa.store(-1);
    if (draw_sender_id(&priv->sender_id) != 0) {
        TRACE(TRACE_ERROR, "gcm: getrandom failed");
        ttt->priv = priv;
        ttt->transform_id = TRANSFORM_ID_GCM;
        gcm_deinit(ttt);
        *ttt = transop_t{};
        return 1;
    }
    *ttt = transop_t{.priv = priv, .transform_id = TRANSFORM_ID_GCM, .tx_cnt = 0, .rx_cnt = 0,
                     .deinit = gcm_deinit, .addspec = gcm_addspec, .tick = gcm_tick,
                     .encode = gcm_encode, .decode = gcm_decode,
                     .encode_ad = gcm_encode_ad, .decode_ad = gcm_decode_ad, .encode_many = nullptr,
                     .any_thread = TRANSOP_ANY_THREAD_ENCODE | TRANSOP_ANY_THREAD_DECODE | TRANSOP_CHEAP,
                     .decode_open = gcm_decode_open, .decode_accept = gcm_decode_accept,
                     .encode_reserve = gcm_encode_reserve, .encode_reserved = gcm_encode_reserved};
    return 0;
}

bool transop_gcm_keyed(const transop_t* op) {
    const gcm_priv_t* priv = priv_of(op);
    return priv != nullptr && priv->num_sa > 0;
}

gcm_stats_t transop_gcm_stats(const transop_t* op) {
    const gcm_priv_t* priv = priv_of(op);
    if (priv == nullptr) return gcm_stats_t{};
    return gcm_stats_t{.auth_failed = priv->auth_failed.load(std::memory_order_relaxed),
                       .replayed = priv->replayed.load(std::memory_order_relaxed),
                       .refused = priv->refused.load(std::memory_order_relaxed),
                       .evicted = priv->evicted.load(std::memory_order_relaxed)};
}

void transop_gcm_set_tx_counter(transop_t* op, uint64_t next) {
    if (gcm_priv_t* priv = priv_of(op)) priv->tx_counter.store(next, std::memory_order_relaxed);
}

void transop_gcm_count_refused(transop_t* op) {
    if (gcm_priv_t* priv = priv_of(op)) priv->refused.fetch_add(1, std::memory_order_relaxed);
}

uint64_t transop_gcm_sender_id(const transop_t* op) {
    const gcm_priv_t* priv = priv_of(op);
    return priv != nullptr ? priv->sender_id : 0;
}
