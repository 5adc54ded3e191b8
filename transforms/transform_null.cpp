// The null transform: frames travel as they are. It holds no state and no key, accepts and ignores
// every key-schedule entry, and can always send. Used whenever encryption is off, and until a key
// first becomes valid.
#include <cstring>

#include "host/trace.h"
#include "transforms/transop.h"

static constexpr char TRACE_UNIT[] = "transform_null";

static int null_deinit(transop_t* /*arg*/) { return 0; }

static int null_addspec(transop_t* /*arg*/, const cipher_spec_t* /*cspec*/) { return 0; }

static transop_status_t null_tick(transop_t* /*arg*/, time_t /*now*/) {
    transop_status_t st{};
    st.can_tx = 1;
    st.tx_spec.transform = TRANSFORM_ID_NULL;
    st.tx_spec.valid_from = 0;
    // The all-ones 32-bit value; the null transform never has its window checked.
    st.tx_spec.valid_until = static_cast<int32_t>(UINT32_MAX);
    st.tx_spec.data_len = 0;
    return st;
}

// A bare copy: the null transform adds no header, so a null PACKET carries the frame bytes as is.
static int null_copy(const char* dir, uint8_t* outbuf, uint32_t out_len, const uint8_t* inbuf, uint32_t in_len) {
    TRACE(TRACE_DEBUG, "%s_null %lu", dir, static_cast<unsigned long>(in_len));
    if (out_len < in_len) {
        TRACE(TRACE_DEBUG, "%s_null %lu too big for packet buffer", dir, static_cast<unsigned long>(in_len));
        return -1;
    }
    if (in_len > 0) memcpy(outbuf, inbuf, in_len);
    return static_cast<int>(in_len);
}

static int null_encode(transop_t* /*arg*/, uint8_t* outbuf, uint32_t out_len, const uint8_t* inbuf,
                       uint32_t in_len) {
    return null_copy("encode", outbuf, out_len, inbuf, in_len);
}

static int null_decode(transop_t* /*arg*/, uint8_t* outbuf, uint32_t out_len, const uint8_t* inbuf,
                       uint32_t in_len) {
    return null_copy("decode", outbuf, out_len, inbuf, in_len);
}

int transop_null_init(transop_t* ttt) {
    *ttt = transop_t{.priv = nullptr, .transform_id = TRANSFORM_ID_NULL, .tx_cnt = 0, .rx_cnt = 0,
                     .deinit = null_deinit, .addspec = null_addspec, .tick = null_tick,
                     .encode = null_encode, .decode = null_decode,
                     .encode_ad = nullptr, .decode_ad = nullptr, .encode_many = nullptr,
                     .any_thread = TRANSOP_ANY_THREAD_ENCODE | TRANSOP_ANY_THREAD_DECODE,
                     .decode_open = nullptr, .decode_accept = nullptr};
    return 0;
}
