// The AES-GCM slot of an edge built without libcrypto (a target whose distribution has none): it
// refuses every key, so a key schedule that names AES-GCM is refused as a whole at start-up with
// the reason, and it never encodes or decodes a packet. Everything else of the edge works as usual.
#include <new>

#include "host/trace.h"
#include "transforms/transform_gcm.h"

static constexpr char TRACE_UNIT[] = "transform_gcm";

static int gcm_none_deinit(transop_t* arg) {
    delete static_cast<uint32_t*>(arg->priv);
    arg->priv = nullptr;
    return 0;
}

static int gcm_none_addspec(transop_t* /*arg*/, const cipher_spec_t* /*cspec*/) {
    TRACE(TRACE_ERROR, "transop_addspec_gcm : this edge was built without libcrypto, so without AES-GCM.");
    return 1;
}

static transop_status_t gcm_none_tick(transop_t* /*arg*/, time_t /*now*/) { return transop_status_t{}; }

static int gcm_none_code(transop_t* /*arg*/, uint8_t* /*outbuf*/, uint32_t /*out_len*/, const uint8_t* /*inbuf*/,
                         uint32_t /*in_len*/) {
    return -1;
}

int transop_gcm_init(transop_t* ttt) {
    if (ttt->priv != nullptr && ttt->transform_id == TRANSFORM_ID_GCM) gcm_none_deinit(ttt);
    *ttt = transop_t{};
    auto* priv = new (std::nothrow) uint32_t(0);
    if (priv == nullptr) {
        TRACE(TRACE_ERROR, "Failed to allocate priv for gcm");
        return 1;
    }
    *ttt = transop_t{.priv = priv, .transform_id = TRANSFORM_ID_GCM, .tx_cnt = 0, .rx_cnt = 0,
                     .deinit = gcm_none_deinit, .addspec = gcm_none_addspec, .tick = gcm_none_tick,
                     .encode = gcm_none_code, .decode = gcm_none_code,
                     .encode_ad = nullptr, .decode_ad = nullptr, .encode_many = nullptr,
                     .any_thread = 0, .decode_open = nullptr, .decode_accept = nullptr};
    return 0;
}

bool transop_gcm_keyed(const transop_t* /*op*/) { return false; }
gcm_stats_t transop_gcm_stats(const transop_t* /*op*/) { return gcm_stats_t{}; }
void transop_gcm_count_refused(transop_t* /*op*/) {}
void transop_gcm_set_tx_counter(transop_t* /*op*/, uint64_t /*next*/) {}
uint64_t transop_gcm_sender_id(const transop_t* /*op*/) { return 0; }
