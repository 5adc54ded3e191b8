// The AES placeholder: it exists only so that transform identifier 3 has a slot. It refuses every
// key and every packet, and its tick never lets it be chosen for sending. Its private state is one
// word, kept so that init and deinit behave like those of a real transform.
#include <new>

#include "host/trace.h"
#include "transforms/transop.h"

static constexpr char TRACE_UNIT[] = "transform_aes";

static int aes_deinit(transop_t* arg) {
    delete static_cast<uint32_t*>(arg->priv);
    arg->priv = nullptr;
    return 0;
}

static int aes_addspec(transop_t* /*arg*/, const cipher_spec_t* /*cspec*/) {
    TRACE(TRACE_DEBUG, "transop_addspec_aes AES not built into edge.\n");
    return -1;
}

static transop_status_t aes_tick(transop_t* /*arg*/, time_t /*now*/) { return transop_status_t{}; }

static int aes_encode(transop_t* /*arg*/, uint8_t* /*outbuf*/, uint32_t /*out_len*/, const uint8_t* /*inbuf*/,
                      uint32_t /*in_len*/) {
    return -1;
}

static int aes_decode(transop_t* /*arg*/, uint8_t* /*outbuf*/, uint32_t /*out_len*/, const uint8_t* /*inbuf*/,
                      uint32_t /*in_len*/) {
    return -1;
}

int transop_aes_init(transop_t* ttt) {
    if (ttt->priv != nullptr) aes_deinit(ttt);
    *ttt = transop_t{};
    auto* priv = new (std::nothrow) uint32_t(0);
    if (priv == nullptr) {
        TRACE(TRACE_ERROR, "Failed to allocate priv for aes");
        return 1;
    }
    *ttt = transop_t{.priv = priv, .transform_id = TRANSFORM_ID_AESCBC, .tx_cnt = 0, .rx_cnt = 0,
                     .deinit = aes_deinit, .addspec = aes_addspec, .tick = aes_tick,
                     .encode = aes_encode, .decode = aes_decode,
                     .encode_ad = nullptr, .decode_ad = nullptr, .encode_many = nullptr,
                     .any_thread = 0, .decode_open = nullptr, .decode_accept = nullptr};
    return 0;
}
